// The conversation the transcript, PDF and export benchmarks share: one person chat of `count`
// messages as a phone of today holds them. Texts cycle through Latin, Arabic, Chinese, Hebrew,
// Devanagari and emoji, a few with dates that need escaping. Seven bodies in ten are only in their
// attributedBody archive (the text column empty), the rest only in text; every 40th message
// carries a photo behind a placeholder with a caption, every 60th was edited twice, every 90th had
// one of its two parts unsent, every 50th is a reaction (of the six kinds in turn) to the message
// before it, and every 30th replies to the message five before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/plist/plist.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/store.hpp"
#include "engine/messages/test_typedstream.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::bench {

namespace mixed {

using namespace messages::testing;

inline const char* const kTexts[] = {
    "See you on 12 Jan 2024 at the café ☕",
    "مرحبا، كيف حالك اليوم؟",
    "今天晚上一起吃饭吗？\nsecond line",
    "שלום! 5 Jan 2024 at 10:15 to Sam",
    "[bracketed] नमस्ते दोस्त",
    "ok 👍🏽",
    "A longer message about nothing in particular, just to take up some room on the line, and then some more "
    "words so that it wraps onto a second line of the page.",
};

inline std::vector<std::uint8_t> body(const std::string& text) { return typedstream(attributed_string(ns_string(text), {})); }

// A photo's placeholder (U+FFFC, one UTF-16 unit) naming its attachment, then a caption.
inline std::vector<std::uint8_t> body_with_photo(const std::string& guid, const std::string& caption) {
  std::int64_t caption_units = 0;
  for (unsigned char c : caption) caption_units += (c & 0xC0) != 0x80 ? ((c >= 0xF0) ? 2 : 1) : 0;
  return typedstream(attributed_string(
      ns_string("\uFFFC" + caption),
      {{1, 1, ns_dictionary({{ns_string("__kIMFileTransferGUIDAttributeName"), ns_string(guid)},
                             {ns_string("__kIMMessagePartAttributeName"), ns_number(0)}})},
       {2, caption_units, ns_dictionary({{ns_string("__kIMMessagePartAttributeName"), ns_number(1)}})}}));
}

// Two earlier texts of part 0, as the phone keeps an edit.
inline std::vector<std::uint8_t> edits(std::int64_t date) {
  core::plist::Array versions;
  for (int k = 0; k < 2; ++k) {
    core::plist::Dictionary version;
    version.insert("d", static_cast<std::int64_t>(date - 60'000'000'000 * (2 - k)));
    version.insert("t", core::plist::Data(body(k == 0 ? "first try" : "second try")));
    versions.push_back(std::move(version));
  }
  core::plist::Dictionary parts;
  parts.insert("0", std::move(versions));
  core::plist::Dictionary top;
  top.insert("ec", std::move(parts));
  return *core::plist::write_binary(core::plist::Value(std::move(top)));
}

inline std::vector<std::uint8_t> unsent_part(std::int64_t part) {
  core::plist::Dictionary top;
  top.insert("rp", core::plist::Array{core::plist::Value(part)});
  return *core::plist::write_binary(core::plist::Value(std::move(top)));
}

}  // namespace mixed

inline messages::Store mixed_conversation_store(int count) {
  using namespace mixed;
  test_support::MessagesDbBuilder db;
  db.exec("BEGIN");
  auto sam = db.add_handle({.rowid = 1, .id = "+447700900123", .service = "iMessage"});
  auto chat = db.add_chat({.rowid = 1, .guid = "chat", .chat_identifier = "+447700900123", .style = 45, .members = {sam}});
  for (int i = 1; i <= count; ++i) {
    const std::string guid = "m-" + std::to_string(i);
    const std::string text = kTexts[i % 7];
    test_support::MessageRow row{.rowid = i, .guid = guid, .in_chat = chat, .handle_id = sam, .is_from_me = i % 2,
                                 .date = 700000000000000000 + std::int64_t{i} * 1000000000, .service = "iMessage",
                                 .is_read = 1, .associated_message_type = 0};
    if (i % 50 == 0) {
      row.associated_message_guid = "p:0/m-" + std::to_string(i - 1);
      row.associated_message_type = test_support::kLoveReaction + (i / 50) % 6;
      row.text = "Loved “" + std::string(kTexts[(i - 1) % 7]).substr(0, 10) + "”";
    } else if (i % 40 == 0) {
      row.attributed_body = body_with_photo("at-" + std::to_string(i), text);
    } else if (i % 90 == 0) {
      row.attributed_body = body(text);
      row.date_edited = *row.date + 30'000'000'000;
      row.message_summary_info = unsent_part(1);
    } else if (i % 10 < 7) {
      row.attributed_body = body(text);
    } else {
      row.text = text;
    }
    if (i % 60 == 0 && i % 50 != 0) {
      row.date_edited = *row.date + 120'000'000'000;
      row.message_summary_info = edits(*row.date + 120'000'000'000);
    }
    if (i % 30 == 0 && i % 50 != 0) row.thread_originator_guid = "m-" + std::to_string(i - 5);
    auto message = db.add_message(row);
    if (i % 40 == 0 && i % 50 != 0)
      db.add_attachment({.guid = "at-" + std::to_string(i), .of_message = message,
                         .filename = "~/Library/SMS/Attachments/ab/12/IMG_" + std::to_string(i) + ".HEIC",
                         .transfer_name = "IMG_" + std::to_string(i) + ".HEIC", .mime_type = "image/heic",
                         .uti = "public.heic", .total_bytes = 1843200});
  }
  db.exec("COMMIT");
  messages::StoreSources sources;
  sources.sms_db_bytes = db.bytes();
  auto store = messages::open_store(std::move(sources), 44);
  return store ? std::move(*store) : messages::Store{};
}

// The options the export benchmarks make their files with.
inline messages::ExportOptions export_options() {
  messages::ExportOptions options;
  options.time_zone = "Europe/London";
  options.their_name = "Sam";
  options.your_name = "Alex";
  options.tool = "Tarnik Import bench";
  options.model = "iPhone";
  return options;
}

}  // namespace tarnik::bench
