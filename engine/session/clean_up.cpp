#include "engine/session/clean_up.hpp"

namespace tarnik::session {

Task<Expected<CleanUpPlan, SessionError>> plan_clean_up(std::shared_ptr<SessionShared>, CleanUpLimits) {
  co_return CleanUpPlan{};
}

Task<Expected<std::vector<std::string>, SessionError>> clean_up_step(std::shared_ptr<SessionShared>, CleanUpRequest,
                                                                    ItemSender, CleanUpLimits) {
  co_return std::vector<std::string>{};
}

}  // namespace tarnik::session
