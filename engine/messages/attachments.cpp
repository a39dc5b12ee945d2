/*
 * Loads attachment rows and separately stored deleted parts for a chosen set of chats into maps
 * that the message builder looks up by row id. Both loaders return an empty map when the store
 * lacks their table, and a failed query, step or column read ends them early through TRY. Each
 * attachment gets its display name before its kind, because the kind also depends on the name's
 * ending. Placeholder ordering happens later, per message, and matches on the guid stored here.
 */
#include "engine/messages/attachments.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/core/utf8.hpp"
#include "engine/messages/contacts.hpp"
#include "engine/messages/image.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters in a file
// name pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Matches substrings, so "com.apple.quicktime-movie" is found by "movie". An empty text, which
// stands for a missing type, matches none of the needles used here.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

// A column the table lacks becomes the literal NULL, which keeps the SELECT's column positions
// fixed. The name goes into the SQL unescaped, so pass only fixed column names.
std::string attachment_column(const Store& store, std::string_view name) {
  return has_column(store.attachment_columns, name) ? fmt::format("a.\"{}\"", name) : "NULL";
}

std::string attachment_display_name(const std::optional<std::string>& transfer_name,
                                    const std::optional<std::string>& filename) {
  // A blank transfer name counts as missing and the path's last component is used:
  // "a/b/IMG_1.HEIC" gives "IMG_1.HEIC". A path ending in a slash leaves nothing and so ends as
  // "unnamed file".
  std::string name;
  if (transfer_name && !trim_space(*transfer_name).empty()) {
    name = single_line(*transfer_name);
  } else if (filename) {
    std::size_t slash = filename->find_last_of("/\\");
    name = single_line(slash == std::string::npos ? *filename : filename->substr(slash + 1));
  }
  return name.empty() ? "unnamed file" : name;
}

AttachmentKind attachment_kind(bool is_sticker, const std::optional<std::string>& mime_type,
                               const std::optional<std::string>& uti, std::string_view display_name) {
  // Missing types become "", which matches no test below. The first match wins, so the order of
  // the tests is part of the result.
  const std::string mime = ascii_lower(mime_type.value_or("")), type = ascii_lower(uti.value_or(""));
  const std::string name = ascii_lower(display_name);
  if (is_sticker) return AttachmentKind::Sticker;
  if (mime.starts_with("image/") || contains_any(type, {"image", "jpeg", "heic", "png"})) return AttachmentKind::Photo;
  // A type that says audio is never a film, "public.mpeg-4-audio" included.
  const bool says_audio = mime.starts_with("audio/") || type.find("audio") != std::string::npos;
  if (!says_audio && (mime.starts_with("video/") || contains_any(type, {"movie", "video", "mpeg-4"})))
    return AttachmentKind::Video;
  // Must precede the contact card test, since "here.loc.vcf" also ends in ".vcf".
  if (name.ends_with(".loc.vcf") || mime == "text/x-vlocation") return AttachmentKind::Location;
  if (mime.find("vcard") != std::string::npos || type.find("vcard") != std::string::npos || name.ends_with(".vcf"))
    return AttachmentKind::ContactCard;
  // The voice message tests stand before the general audio one, or "audio/x-caf" with a ".caf"
  // name would end as Audio.
  if (type == "com.apple.coreaudio-format") return AttachmentKind::AudioMessage;
  if (name.ends_with(".caf") || name.ends_with(".amr")) return AttachmentKind::AudioMessage;
  if (says_audio) return AttachmentKind::Audio;
  return AttachmentKind::File;
}

// The result points into the given set, so it must not outlive it; null means the key is absent.
const AttributeValue* find_attachment_guid(const AttributeSet& attributes) {
  for (const auto& entry : attributes)
    if (entry.key == "__kIMFileTransferGUIDAttributeName") return &entry.value;
  return nullptr;
}

Expected<AttachmentMap, MessagesError> read_attachment_map(const Store& store, const std::string& id_list) {
  AttachmentMap map;
  if (!store.has_attachments) return map;
  // The id list is spliced into the SQL as it is, so it must hold only digits and commas. SQLite
  // accepts an empty IN list, which selects no rows.
  std::string filter = fmt::format("SELECT message_id FROM chat_message_join WHERE chat_id IN ({})", id_list);
  // Without this branch, messages tied to a chat only through the recoverable join would lose
  // their attachments.
  if (store.has_recently_deleted)
    filter += fmt::format(" UNION SELECT message_id FROM chat_recoverable_message_join WHERE chat_id IN ({})", id_list);
  // The column_int and column_text calls below use these positions: 0 is the message id, 1 the
  // guid and 8 the hide flag. Reordering the list means renumbering them.
  auto query = TRY(Statement::prepare(
      store.image.connection(),
      fmt::format("SELECT maj.message_id, {}, {}, {}, {}, {}, {}, {}, {} FROM message_attachment_join maj JOIN "
                  "attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id IN ({}) ORDER BY maj.message_id, "
                  "maj.ROWID",
                  attachment_column(store, "guid"), attachment_column(store, "filename"),
                  attachment_column(store, "transfer_name"), attachment_column(store, "mime_type"),
                  attachment_column(store, "uti"), attachment_column(store, "total_bytes"),
                  attachment_column(store, "is_sticker"), attachment_column(store, "hide_attachment"), filter)));
  while (TRY(query.step())) {
    auto hidden = TRY(column_int(query, 8));
    // NULL, also what a missing column yields, counts as visible.
    if (hidden && *hidden != 0) continue;
    std::int64_t message_id = TRY(required_int(query, 0));
    auto filename = TRY(column_text(query, 2));
    auto transfer_name = TRY(column_text(query, 3));
    auto mime_type = TRY(column_text(query, 4));
    auto uti = TRY(column_text(query, 5));
    auto sticker = TRY(column_int(query, 7));
    auto guid = TRY(column_text(query, 1));
    Attachment attachment;
    attachment.guid = guid.value_or("");
    attachment.name = attachment_display_name(transfer_name, filename);
    attachment.kind = attachment_kind(sticker && *sticker != 0, mime_type, uti, attachment.name);
    attachment.total_bytes = TRY(column_int(query, 6));
    // Moved only now, because attachment_kind has to read both types first.
    attachment.mime_type = std::move(mime_type);
    attachment.uti = std::move(uti);
    // The entry is created by the first visible attachment, so a message without one has no key in
    // the map.
    map[message_id].push_back(std::move(attachment));
  }
  return map;
}

std::optional<std::string> deleted_part_of_blob(std::span<const std::uint8_t> blob) {
  if (auto decoded = decode_attributed_body(blob)) return std::move(decoded->text);
  std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  // "streamtyped" marks a typedstream archive. A blob containing it that failed to decode above is
  // a broken archive, not plain text.
  if (text.empty() || !core::is_valid_utf8(text) || text.find("streamtyped") != std::string_view::npos)
    return std::nullopt;
  // Checked as UTF-16 so that the control characters U+0080 to U+009F, two bytes each in UTF-8,
  // show up as single units. The dereference relies on the validity test above.
  std::u16string units = *core::utf8_to_utf16(text);
  for (char16_t c : units) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    if (c >= 0x7F && c <= 0x9F) return std::nullopt;
  }
  return std::string(text);
}

Expected<DeletedPartMap, MessagesError> read_deleted_part_map(const Store& store, const std::string& id_list) {
  DeletedPartMap map;
  if (!store.has_recoverable_parts) return map;
  auto query = TRY(Statement::prepare(
      store.image.connection(),
      fmt::format("SELECT chat_id, message_id, part_text FROM recoverable_message_part WHERE chat_id IN ({}) "
                  "ORDER BY chat_id, message_id, part_index",
                  id_list)));
  // Rows arrive in part order. A readable part followed by an unreadable blob gives {"text",
  // nullopt}; the empty slot is kept so that build_message can count it.
  while (TRY(query.step())) {
    std::int64_t chat_id = TRY(required_int(query, 0));
    std::int64_t message_id = TRY(required_int(query, 1));
    sqlite3_stmt* s = query.handle();
    std::optional<std::string> part;
    // SQLite types each value, not the column, so one table can hold both text and blob parts. The
    // type is read before any column call that could convert the value.
    switch (sqlite3_column_type(s, 2)) {
      case SQLITE_TEXT: {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        part = core::utf8_lossy({bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 2))});
        break;
      }
      case SQLITE_BLOB: {
        // SQLite returns a null pointer for a zero-length blob; with length 0 it makes an empty
        // span, which counts as unreadable.
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
        part = deleted_part_of_blob({bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, 2))});
        break;
      }
      default:
        // This continues the row loop and skips the push below, so such a row adds no slot and is
        // not counted as unreadable.
        continue;  // NULL, integer or real: no part
    }
    map[{chat_id, message_id}].push_back(std::move(part));
  }
  return map;
}

std::vector<Attachment> in_placeholder_order(const std::vector<AttributeRun>& runs, std::vector<Attachment> remaining) {
  std::vector<Attachment> ordered;
  ordered.reserve(remaining.size());
  for (const auto& run : runs) {
    if (!run.attributes) continue;
    const AttributeValue* guid = find_attachment_guid(*run.attributes);
    if (!guid || guid->kind != AttributeValue::Kind::Text) continue;
    // A matched attachment leaves the list, so a repeated placeholder cannot place it twice. With
    // attachments A, B, C and placeholders C, A the result is C, A, B.
    auto match = std::find_if(remaining.begin(), remaining.end(), [&](const Attachment& a) { return a.guid == guid->text; });
    if (match == remaining.end()) continue;
    ordered.push_back(std::move(*match));
    remaining.erase(match);
  }
  // Attachments that no placeholder names follow in their former order, so none is dropped.
  for (auto& a : remaining) ordered.push_back(std::move(a));
  return ordered;
}

}  // namespace tarnik::messages
