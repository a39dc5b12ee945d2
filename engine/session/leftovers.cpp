#include "engine/session/leftovers.hpp"

namespace tarnik::session {

Task<Expected<Leftovers, SessionError>> sweep_leftovers(std::shared_ptr<SessionShared>) { co_return Leftovers{}; }

Task<Expected<void, SessionError>> shut_down(std::shared_ptr<SessionShared>, core::async::Duration) {
  co_return Expected<void, SessionError>();
}

void sweep_work_area(SessionShared&) {}

void forget_kept_key(SessionShared& shared) {
  std::optional<KeptKey> dropped;
  auto key = shared.kept_key.lock();
  dropped = std::exchange(*key, std::nullopt);
}

}  // namespace tarnik::session
