#include "engine/session/kept_copies.hpp"

namespace tarnik::session {

Task<Expected<bool, SessionError>> open_kept(std::shared_ptr<SessionShared>, std::string, UnlockKeptFn) {
  co_return unexpected(SessionError::busy());
}

Task<Expected<bool, SessionError>> remove_kept(std::shared_ptr<SessionShared>) {
  co_return unexpected(SessionError::busy());
}

Task<Expected<KeptCopy, SessionError>> kept_copy_status(std::shared_ptr<SessionShared>) { co_return KeptCopy{}; }

}  // namespace tarnik::session
