#include "app/close_guard.hpp"

#include <variant>

namespace tarnik::app {

bool should_ask_before_close(AppState& state) {
  if (!state.session) return false;
  auto slot = state.session->shared()->reading.lock();
  using State = session::CopyState;
  return std::visit(
      [](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, State::Reading> || std::is_same_v<T, State::CheckingPassword> ||
                      std::is_same_v<T, State::Read>)
          return true;
        else if constexpr (std::is_same_v<T, State::Opened>)
          return !held.copy.kept;
        else
          return false;  // Idle, OpeningKept
      },
      slot->state.value);
}

bool hold_close(AppState& state) { return state.close_guard.load() && should_ask_before_close(state); }

void on_page_load_started(AppState& state) { state.close_guard.store(false); }

}  // namespace tarnik::app
