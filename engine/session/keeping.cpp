#include "engine/session/keeping.hpp"

#include <stdexcept>

namespace tarnik::session {

Task<Expected<void, SessionError>> keep_open_copy(std::shared_ptr<SessionShared>, std::string, bool, WriteKeptFn) {
  co_return unexpected(SessionError::not_ready());
}

KeptWrite write_kept_copy(KeptWriteInput) { throw std::logic_error("keeping is not built yet"); }

Task<Expected<void, SessionError>> unkeep_open_copy(std::shared_ptr<SessionShared>) {
  co_return unexpected(SessionError::not_ready());
}

}  // namespace tarnik::session
