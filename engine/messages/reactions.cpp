/*
 * Turns raw column values of a message row into a reaction, a sentence about a group event, a
 * reply target or an invisible-ink flag. The functions keep no state and touch no database; the
 * caller passes in what it has read. Values that are not recognised still give a result, such as
 * index 9 or a sentence with the raw numbers.
 */
#include "engine/messages/reactions.hpp"

#include <charconv>

#include <fmt/format.h>

#include "engine/messages/contacts.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
// std::from_chars accepts a minus sign but not a plus, so a leading plus is cut off first.
std::optional<std::int64_t> parse_part_index(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows in ec, trailing text in end: for "12x" parsing stops at the x and the value 12
  // is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ReactionInfo parse_reaction(std::int64_t type, std::string_view guid, const std::optional<std::string>& emoji) {
  ReactionInfo info;
  info.removed = type >= 3000 && type <= 3999;
  // A removal is folded onto the code it undoes: 3001 gives 2001 and index 1, while 3500 gives
  // 2500 and index 9.
  info.code = info.removed ? type - 1000 : type;
  if (info.code >= 2000 && info.code <= 2007) info.reaction_index = static_cast<std::uint8_t>(info.code - 2000);
  else if (info.code == 1000) info.reaction_index = 8;
  else info.reaction_index = 9;

  if (guid.starts_with("p:")) {
    std::string_view rest = guid.substr(2);
    // The first slash splits, so "p:12/A/B" is part 12 of "A/B". A part that is not a number
    // leaves part_index empty but keeps the target.
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      info.target_guid = std::string(rest.substr(slash + 1));
      info.part_index = parse_part_index(rest.substr(0, slash));
    } else {
      info.target_guid = std::string(rest);
    }
  } else if (guid.starts_with("bp:")) {
    info.target_guid = std::string(guid.substr(3));
  } else {
    info.target_guid = std::string(guid);
  }
  if (emoji && !emoji->empty()) info.emoji = emoji;
  return info;
}

std::string describe_group_event(std::int64_t item_type, std::int64_t action, const std::optional<std::string>& title,
                                 const std::optional<Participant>& other) {
  std::string name = "someone";
  if (other) name = other->contact_name.value_or(other->display);
  if (item_type == 1 && action == 0) return fmt::format("Added {} to the conversation", name);
  if (item_type == 1 && action == 1) return fmt::format("Removed {} from the conversation", name);
  // The action is ignored here; an absent title and one that is blank after single_line both count
  // as a removed name.
  if (item_type == 2) {
    std::string line = title ? single_line(*title) : std::string();
    if (!line.empty()) return fmt::format("Named the conversation \u201c{}\u201d", line);
    return "Removed the conversation's name";
  }
  if (item_type == 3 && action == 0) return "Left the conversation";
  if (item_type == 3 && action == 1) return "Changed the group photo";
  return fmt::format("A change to the conversation (type {}, action {})", item_type, action);
}

// A part without a guid is dropped. The guid is not checked for being empty, so the caller must
// pass std::nullopt in that case.
std::optional<ReplyTarget> thread_originator_part(const std::optional<std::string>& guid,
                                                  std::optional<std::string> part) {
  if (!guid) return std::nullopt;
  return ReplyTarget{*guid, std::move(part)};
}

bool is_invisible_ink(const std::optional<std::string>& style) {
  return style && lowercase(*style).find("invisibleink") != std::string::npos;
}

}  // namespace tarnik::messages
