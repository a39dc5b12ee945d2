// The chat layer of an opened store: chats with their members, the per-chat index of messages,
// counts over chats, handles shown as people, the merge keys of person chats, the check of the
// chats chosen for one export, and Apple dates as UTC times.
//
// A chat is a group chat when its style is 43 or it has two or more members; every other chat is a
// person chat. This one test serves the whole reader.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/phone.hpp"
#include "engine/messages/store.hpp"

namespace tarnik::messages {

struct Chat {
  std::int64_t rowid = 0;
  std::string guid;             // NULL reads as ""
  std::string chat_identifier;  // NULL reads as ""
  std::optional<std::string> service_name;
  std::optional<std::string> display_name;  // on one line; absent when nothing of it shows
  std::optional<std::int64_t> style;
  std::vector<std::int64_t> members;  // handle row ids, ascending, each once
};

bool is_group_chat(const Chat& chat);

struct Participant {
  std::optional<HandleKind> kind;
  std::string raw;
  std::string display;
  std::optional<std::string> contact_name;
  std::optional<std::string> given_name;
  bool ambiguous = false;
  bool is_person = true;
  bool operator==(const Participant&) const = default;
};

enum class EntryKind : std::uint8_t { Message = 0, Reaction = 1, Event = 2 };
// A reaction for associated-message type 1000 or 2000-3999; else an event for a non-zero item type.
EntryKind entry_kind(std::int64_t associated_message_type, std::int64_t item_type);

struct IndexEntry {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> date;
  bool deleted = false;  // listed for this chat only as Recently Deleted
  EntryKind kind = EntryKind::Message;
  bool operator==(const IndexEntry&) const = default;
};

// Chat row id to its messages in ascending message id, one entry each.
using MessageIndex = std::unordered_map<std::int64_t, std::vector<IndexEntry>>;

struct ChatStats {
  std::optional<std::int64_t> first;  // smallest positive Apple date of a counted message
  std::optional<std::int64_t> last;
  std::uint64_t messages = 0;
  std::uint64_t deleted = 0;
  std::uint64_t reactions = 0;
  bool operator==(const ChatStats&) const = default;
};

// A moment in UTC with its nanoseconds; seconds count from the Unix epoch.
struct UtcTime {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const UtcTime&) const = default;
};

Expected<std::vector<Chat>, MessagesError> list_chats(const Store& store);
Expected<MessageIndex, MessagesError> index_chat_messages(const Store& store,
                                                          const std::optional<std::vector<std::int64_t>>& chat_ids);
ChatStats chat_stats(const std::vector<std::int64_t>& chat_ids, const MessageIndex& index);
Expected<std::vector<const Chat*>, MessagesError> resolve_export_chats(const Store& store,
                                                                       const std::vector<std::int64_t>& chat_ids,
                                                                       const std::vector<Chat>& chats);
// Seconds up to 1,000,000,000,000, nanoseconds above, from 2001-01-01 UTC; 0 or less is no time.
std::optional<UtcTime> apple_time_to_utc(std::int64_t value);

std::string chat_column(const Store& store, std::string_view name);
std::string chat_id_filter(const std::optional<std::vector<std::int64_t>>& chat_ids, std::string_view alias);

Participant participant_for_handle(const Store& store, std::string_view handle);
std::optional<Participant> participant_for_handle_id(const Store& store, std::int64_t handle_rowid);
std::optional<std::string> person_handle(const Store& store, const Chat& chat);
std::optional<std::int64_t> contact_of_chat(const Store& store, const Chat& chat);
std::optional<std::string> person_key(const Store& store, const Chat& chat, bool use_contacts);
std::vector<std::optional<std::string>> handle_keys_of_chats(const Store& store, const std::vector<const Chat*>& chats);
std::vector<std::optional<std::int64_t>> contacts_of_chats(const Store& store, const std::vector<const Chat*>& chats);

}  // namespace tarnik::messages
