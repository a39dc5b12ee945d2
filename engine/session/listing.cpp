#include "engine/session/listing.hpp"

namespace tarnik::session {

Task<Expected<ConversationList, SessionError>> list_step(std::shared_ptr<SessionShared>, std::string, bool) {
  co_return unexpected(SessionError::not_ready());
}

Task<Expected<CopyRows, SessionError>> conversation_rows(std::shared_ptr<SessionShared>) {
  co_return unexpected(SessionError::not_ready());
}

ConversationList list_rows(const std::vector<messages::ConversationRow>&, bool, std::string_view, bool) { return {}; }

bool handle_matches(const messages::Participant&, std::string_view, bool) { return false; }

std::string page_id(std::span<const std::int64_t>) { return {}; }

bool group_has_handle(const messages::ConversationRow&, const messages::Participant&) { return false; }

std::vector<std::string> groups_of_handle(const std::vector<messages::ConversationRow>&, const messages::Participant&) {
  return {};
}

std::vector<std::string> groups_in_list(const std::vector<messages::ConversationRow>&, const std::vector<std::string>&) {
  return {};
}

std::string time_text(const std::optional<messages::UtcTime>&) { return {}; }

}  // namespace tarnik::session
