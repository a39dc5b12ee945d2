#include "engine/transcript/manifest.hpp"

#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/transcript/engine_name.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json utc_or_null(const std::optional<UtcTime>& moment) {
  return moment ? Json(format_utc_timestamp(*moment)) : Json(nullptr);
}

Json source_file(const SourceFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  j["recorded_size"] = f.recorded_size ? Json(*f.recorded_size) : Json(nullptr);
  j["size_differs"] = f.size_differs;
  return j;
}

Json source_file_or_null(const std::optional<SourceFile>& f) { return f ? source_file(*f) : Json(nullptr); }

Json wal_replay(const std::optional<WalReplay>& r) {
  if (!r) return nullptr;
  Json j = Json::object();
  j["wal_bytes"] = r->wal_bytes;
  j["header_valid"] = r->header_valid;
  j["note"] = optional_text(r->note);
  j["page_size"] = r->page_size;
  j["frames_in_file"] = r->frames_in_file;
  j["frames_valid"] = r->frames_valid;
  j["frames_applied"] = r->frames_applied;
  j["frames_uncommitted"] = r->frames_uncommitted;
  j["commits"] = r->commits;
  j["main_padded_bytes"] = r->main_padded_bytes;
  j["database_pages"] = r->database_pages;
  return j;
}

Json apple_date_record(const std::optional<std::int64_t>& date) {
  if (!date) return nullptr;
  Json j = Json::object();
  j["apple"] = *date;
  j["utc"] = utc_or_null(apple_time_to_utc(*date));
  return j;
}

Json message_time(const std::optional<UtcTime>& moment, TimeZone zone) {
  if (!moment) return nullptr;
  Json j = Json::object();
  j["utc"] = format_utc_timestamp(*moment);
  j["local"] = format_local_iso(*moment, zone);
  return j;
}

Json handle_shares(const std::vector<HandleShare>& shares) {
  Json list = Json::array();
  for (const auto& share : shares) {
    Json j = Json::object();
    j["handle"] = share.participant.raw;
    j["chats"] = share.chat_rowids;
    j["message_count"] = share.message_count;
    list.push_back(std::move(j));
  }
  return list;
}

Json output_file(const OutputFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["bytes"] = f.bytes;
  j["sha256"] = f.sha256;
  return j;
}

const char* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Message: return "message";
    case EntryKind::Reaction: return "reaction";
    case EntryKind::Event: return "event";
  }
  return "message";
}

const char* text_source_name(TextSource source) {
  switch (source) {
    case TextSource::TextColumn: return "TextColumn";
    case TextSource::AttributedBody: return "AttributedBody";
    case TextSource::RecentlyDeletedParts: return "RecentlyDeletedParts";
    case TextSource::None: return "None";
  }
  return "None";
}

const char* merge_name(MergeKind merge) {
  switch (merge) {
    case MergeKind::SameContact: return "same-contact";
    case MergeKind::SameHandle: return "same-handle";
    case MergeKind::None: return "none";
  }
  return "none";
}

Json manifest_message(const LoadedMessage& m, bool group, TimeZone zone) {
  Json j = Json::object();
  j["guid"] = m.guid;
  j["kind"] = kind_name(m.kind);
  j["from_me"] = m.from_me;
  j["handle"] = (m.from_me && group) || !m.participant ? Json(nullptr) : Json(m.participant->raw);
  j["chat_rowid"] = m.chat_rowid;
  j["service"] = m.service ? Json(*m.service) : Json(nullptr);
  j["date"] = apple_date_record(m.date);
  j["date_read"] = apple_date_record(m.date_read);
  j["date_delivered"] = apple_date_record(m.date_delivered);
  j["date_edited"] = apple_date_record(m.details->date_edited);
  j["date_retracted"] = apple_date_record(m.details->date_retracted);
  j["date_played"] = apple_date_record(m.details->date_played);
  j["join_message_date"] = apple_date_record(m.join_message_date);
  std::optional<UtcTime> moment = m.date ? apple_time_to_utc(*m.date) : std::nullopt;
  j["transcript_time"] = moment ? Json(format_transcript_time(*moment, zone)) : Json(nullptr);
  j["recently_deleted"] = m.recently_deleted;
  j["edited"] = m.edited;
  j["unsent"] = m.unsent;
  Json guids = Json::array();
  for (const auto& a : m.attachments) guids.push_back(a.guid);
  j["attachment_guids"] = std::move(guids);
  j["text_source"] = text_source_name(m.text_source);
  return j;
}

}  // namespace

std::string format_utc_timestamp(const UtcTime& moment) {
  using namespace std::chrono;
  auto day_point = floor<days>(moment.seconds);
  date::year_month_day ymd{day_point};
  hh_mm_ss<seconds> clock{moment.seconds - day_point};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                                 clock.minutes().count(), clock.seconds().count());
  if (std::uint32_t ns = moment.nanoseconds; ns != 0) {
    if (ns % 1'000'000 == 0) text += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) text += fmt::format(".{:06}", ns / 1'000);
    else text += fmt::format(".{:09}", ns);
  }
  return text + "Z";
}

Expected<std::string, MessagesError> build_manifest(const Transcript& transcript, const Store& store,
                                                    const ExportOptions& options, const UtcTime& made_at,
                                                    const OutputFile& text_file, const OutputFile& pdf_file) try {
  const LoadedConversation& c = transcript.conversation;
  Json m = Json::object();
  m["format"] = "tarnik-import-manifest";
  m["format_version"] = 2;
  m["tool"] = options.tool;
  m["engine"] = std::string(kEngineName);
  m["made_at_utc"] = format_utc_timestamp(made_at);

  Json device = Json::object();
  device["model"] = options.model;
  device["ios_version"] = options.ios_version;
  device["backup_time"] = utc_or_null(options.backup_time);
  device["read_finished_utc"] = utc_or_null(options.read_finished);
  m["device"] = std::move(device);
  m["time_basis"] =
      "message.date: the time the iPhone records for sending or receiving each message (Choice D8). The other "
      "recorded times are listed per message.";
  m["time_zone"] = transcript.zone->name();

  Json source = Json::object();
  source["sms_db"] = source_file(store.sms_db);
  source["sms_db_wal"] = source_file_or_null(store.sms_db_wal);
  source["sms_db_wal_replay"] = wal_replay(store.sms_db_wal_replay);
  source["address_book"] = source_file_or_null(store.address_book);
  source["address_book_wal"] = source_file_or_null(store.address_book_wal);
  source["address_book_wal_replay"] = wal_replay(store.address_book_wal_replay);
  source["quick_check"] = store.quick_check;
  source["image_bytes"] = store.image_bytes;
  source["contacts_with_names"] = store.contacts_with_names ? Json(*store.contacts_with_names) : Json(nullptr);
  source["schema_notes"] = store.schema_notes;
  m["source"] = std::move(source);

  Json check = Json::object();
  check["attributed_body_compared"] = c.check.attributed_body_compared;
  check["attributed_body_agreed"] = c.check.attributed_body_agreed;
  check["attributed_body_disagreed"] = c.check.attributed_body_disagreed;
  check["attributed_body_unreadable"] = c.check.attributed_body_unreadable;
  check["edit_history_unreadable"] = c.check.edit_history_unreadable;
  check["deleted_part_unreadable"] = c.check.deleted_part_unreadable;
  m["attributed_body_check"] = std::move(check);

  Json conversation = Json::object();
  conversation["title"] = c.row.title;
  conversation["is_group"] = c.row.is_group;
  Json chats = Json::array();
  for (const auto& chat : c.chats) {
    Json j = Json::object();
    j["chat_rowid"] = chat.chat_rowid;
    j["chat_guid"] = chat.chat_guid;
    j["is_group"] = chat.is_group;
    j["group_name"] = optional_text(chat.group_name);
    chats.push_back(std::move(j));
  }
  conversation["chats"] = std::move(chats);
  Json participants = Json::array();
  for (const auto& p : c.row.participants) participants.push_back(p.raw);
  conversation["participants"] = std::move(participants);
  conversation["merge"] = merge_name(c.inclusion.merge);
  conversation["included"] = handle_shares(c.inclusion.included);
  conversation["left_out"] = handle_shares(c.inclusion.left_out);
  m["conversation"] = std::move(conversation);

  Json chosen = Json::object();
  chosen["from_utc"] = utc_or_null(options.from);
  chosen["to_utc"] = utc_or_null(options.to);
  chosen["include_recently_deleted"] = options.include_recently_deleted;
  chosen["contact_names"] = store.address_book.has_value();
  chosen["your_name"] = options.your_name;
  chosen["their_name"] = optional_text(options.their_name);
  m["options"] = std::move(chosen);

  const ExportCounts& n = c.counts;
  Json counts = Json::object();
  counts["messages"] = n.messages;
  counts["from_me"] = n.from_me;
  counts["from_them"] = n.from_them;
  counts["edited"] = n.edited;
  counts["unsent"] = n.unsent;
  counts["reactions"] = n.reactions;
  counts["events"] = n.events;
  counts["attachments"] = n.attachments;
  counts["recently_deleted"] = n.recently_deleted;
  counts["recently_deleted_left_out"] = n.recently_deleted_left_out;
  counts["not_delivered"] = n.not_delivered;
  counts["text_unreadable"] = n.text_unreadable;
  counts["without_time"] = n.without_time;
  m["counts"] = std::move(counts);
  m["lines_escaped"] = transcript.lines_escaped;
  m["first_message"] = message_time(c.first_time, transcript.zone);
  m["last_message"] = message_time(c.last_time, transcript.zone);

  Json files = Json::object();
  files["transcript"] = output_file(text_file);
  files["pdf"] = output_file(pdf_file);
  m["files"] = std::move(files);
  m["statement"] =
      "This record shows the transcript and PDF have not changed since they were made, and gives Apple's own ID for "
      "each message so it can be matched to the iPhone. It is not a forensic extraction and does not recover deleted "
      "messages; messages still in Recently Deleted on the iPhone are included and marked.";
  Json list = Json::array();
  for (const auto& message : c.messages) list.push_back(manifest_message(message, c.row.is_group, transcript.zone));
  m["messages"] = std::move(list);
  return m.dump(2);
} catch (const nlohmann::json::exception& e) {
  return unexpected(MessagesError::refused(std::string("manifest: ") + e.what()));
}

}  // namespace tarnik::transcript
