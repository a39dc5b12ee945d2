// Rows of the message table that are not messages of their own (reactions and group events), and
// the reply and invisible-ink marks of those that are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/messages/chats.hpp"

namespace tarnik::messages {

struct ReactionInfo {
  std::optional<std::int64_t> part_index;
  // 0-5 the six tapbacks (love, like, dislike, laugh, emphasis, question), 6 an emoji, 7 a sticker
  // reaction, 8 a sticker placed on a message, 9 any other code.
  std::uint8_t reaction_index = 9;
  std::int64_t code = 0;  // the type, less 1000 for a removal
  std::string target_guid;
  std::optional<std::string> emoji;
  bool removed = false;
  bool operator==(const ReactionInfo&) const = default;
};

struct GroupEvent {
  std::string sentence;
  std::int64_t item_type = 0;
  bool operator==(const GroupEvent&) const = default;
};

struct ReplyTarget {
  std::string thread_originator_guid;  // never empty
  std::optional<std::string> thread_originator_part;
  bool operator==(const ReplyTarget&) const = default;
};

ReactionInfo parse_reaction(std::int64_t associated_message_type, std::string_view associated_message_guid,
                            const std::optional<std::string>& associated_message_emoji);
std::string describe_group_event(std::int64_t item_type, std::int64_t group_action_type,
                                 const std::optional<std::string>& group_title, const std::optional<Participant>& other);
// `guid` is already absent when empty; `part` is the row's thread_originator_part read as text.
std::optional<ReplyTarget> thread_originator_part(const std::optional<std::string>& guid,
                                                  std::optional<std::string> part);
bool is_invisible_ink(const std::optional<std::string>& expressive_send_style_id);
// A decimal signed 64-bit number with an optional leading sign; nothing for anything else.
std::optional<std::int64_t> parse_part_index(std::string_view text);

}  // namespace tarnik::messages
