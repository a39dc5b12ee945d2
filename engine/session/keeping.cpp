#include "engine/session/keeping.hpp"

namespace tarnik::session {

Task<Expected<void, SessionError>> keep_open_copy(std::shared_ptr<SessionShared>, std::string, bool, WriteKeptFn) {
  co_return unexpected(SessionError::not_ready());
}

Task<Expected<void, SessionError>> unkeep_open_copy(std::shared_ptr<SessionShared>) {
  co_return unexpected(SessionError::not_ready());
}

}  // namespace tarnik::session
