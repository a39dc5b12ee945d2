// The conversation list: one row per group chat and one per person, a person's chats merged by
// their single contact card or else by their normalised handle, each person's row with one handle
// row per number or address. Rows come back in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/chats.hpp"

namespace tarnik::messages {

struct HandleRow {
  Participant participant;
  std::vector<std::int64_t> chat_rowids;
  std::vector<std::string> services;
  std::uint64_t messages = 0;
  std::uint64_t deleted = 0;
  std::uint64_t reactions = 0;
  std::optional<UtcTime> first;
  std::optional<UtcTime> last;
  bool operator==(const HandleRow&) const = default;
};

struct ConversationRow {
  std::vector<std::int64_t> chat_rowids;
  std::vector<std::string> chat_guids;
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<Participant> participants;
  std::vector<std::string> services;
  std::vector<HandleRow> handle_rows;  // person rows only
  std::uint64_t messages = 0;
  std::uint64_t deleted = 0;
  std::uint64_t reactions = 0;
  std::optional<UtcTime> first;
  std::optional<UtcTime> last;
  bool is_group = false;
  bool has_person = false;
  bool operator==(const ConversationRow&) const = default;
};

Expected<std::vector<ConversationRow>, MessagesError> list_conversation_rows(const Store& store);
// The sorted rows of `chats` (the store's list_chats) over `index` (the index of all of them).
std::vector<ConversationRow> conversation_rows(const Store& store, const std::vector<Chat>& chats,
                                               const MessageIndex& index);
std::vector<std::vector<const Chat*>> group_chats_by_handle(const Store& store, const std::vector<const Chat*>& chats);
std::optional<HandleRow> build_handle_row(const Store& store, const MessageIndex& index,
                                          const std::vector<const Chat*>& chats);
ConversationRow build_conversation_row(const Store& store, const std::vector<const Chat*>& chats,
                                       const MessageIndex& index);
std::string group_names_text(const std::vector<std::string>& names);
bool contains_text(const std::vector<std::string>& list, std::string_view text);

}  // namespace tarnik::messages
