/*
 * Decides whether a close is held: with the guard off, hold_close answers false without asking the
 * Session at all.
 */
#include "app/close_guard.hpp"

namespace tarnik::app {

bool should_ask_before_close(AppState& state) {
  return state.session && session::closing_would_lose_work(*state.session->shared());
}

bool hold_close(AppState& state) { return state.close_guard.load() && should_ask_before_close(state); }

void on_page_load_started(AppState& state) { state.close_guard.store(false); }

}  // namespace tarnik::app
