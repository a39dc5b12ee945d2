// The side tables the conversation loader reads before the messages: attachments, named and
// classified, and the parts of Recently Deleted messages the phone keeps as separate rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/store.hpp"
#include "engine/messages/typedstream.hpp"

namespace tarnik::messages {

enum class AttachmentKind { Photo, Video, AudioMessage, Audio, Sticker, ContactCard, Location, File };

struct Attachment {
  std::string guid;  // NULL reads as ""
  std::string name;  // never empty
  AttachmentKind kind = AttachmentKind::File;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::string> mime_type;
  std::optional<std::string> uti;
  bool operator==(const Attachment&) const = default;
};

// Message row id to its attachments, in query order.
using AttachmentMap = std::unordered_map<std::int64_t, std::vector<Attachment>>;

struct ChatMessageKey {
  std::int64_t chat_id;
  std::int64_t message_id;
  bool operator==(const ChatMessageKey&) const = default;
};
struct ChatMessageKeyHash {
  std::size_t operator()(const ChatMessageKey& k) const noexcept {
    return std::hash<std::int64_t>()(k.chat_id) * 1000003u ^ std::hash<std::int64_t>()(k.message_id);
  }
};
// (chat, message) to the message's parts in part order; an absent part could not be read.
using DeletedPartMap = std::unordered_map<ChatMessageKey, std::vector<std::optional<std::string>>, ChatMessageKeyHash>;

std::string attachment_column(const Store& store, std::string_view name);
std::string attachment_display_name(const std::optional<std::string>& transfer_name,
                                    const std::optional<std::string>& filename);
AttachmentKind attachment_kind(bool is_sticker, const std::optional<std::string>& mime_type,
                               const std::optional<std::string>& uti, std::string_view name);
const AttributeValue* find_attachment_guid(const AttributeSet& attributes);

// `id_list` is the chosen chat row ids in decimal joined by ",".
Expected<AttachmentMap, MessagesError> read_attachment_map(const Store& store, const std::string& id_list);
Expected<DeletedPartMap, MessagesError> read_deleted_part_map(const Store& store, const std::string& id_list);
// A deleted part held as a blob: its decoded text, else its own bytes when they read as plain text.
std::optional<std::string> deleted_part_of_blob(std::span<const std::uint8_t> blob);
// Orders a message's attachments by the placeholders of its decoded attributed body.
std::vector<Attachment> in_placeholder_order(const std::vector<AttributeRun>& runs, std::vector<Attachment> attachments);

}  // namespace tarnik::messages
