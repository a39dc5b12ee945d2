/*
 * Builds the manifest as one JSON string, written front to back through a JsonWriter.
 * build_manifest first adds up a size estimate from the head and each message and reserves it,
 * then writes the sections in a fixed order with the long message list last. The size functions
 * mirror the serialize functions, so a member added to one side belongs in the other as well. The
 * helpers take a writer whose key is already written, or write the key themselves when they are
 * given one. Bad UTF-8 leaves by exception and a stop request by return value; build_manifest
 * turns both into a MessagesError.
 */
#include "engine/transcript/manifest.hpp"

#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/core/json_writer.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transcript/engine_name.hpp"
#include "engine/transcript/formats.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using core::JsonKey;
using core::JsonWriter;
using core::json_text_size;

// Two spaces a level, the layout of the manifest.
constexpr unsigned kIndent = 2;

// A text from the store, the options or the phone. Bytes that are not UTF-8 end the manifest: the
// JSON library reports them in its own words (type_error 316, naming the first bad byte), which
// build_manifest passes on.
void put_text(JsonWriter& w, std::string_view value) {
  // The dumped string is thrown away, since the call is made for its exception. Valid text skips
  // it and so needs no temporary copy.
  if (!core::is_valid_utf8(value)) (void)nlohmann::json(std::string(value)).dump();
  w.text(value);
}

// Expects the key to be written already, as in put_optional_text(w.key("note"), ...). An absent
// value still gets its key, with null, so the set of keys does not change with the data.
void put_optional_text(JsonWriter& w, const std::optional<std::string>& value) {
  if (value) put_text(w, *value);
  else w.null();
}

void put_utc_or_null(JsonWriter& w, const std::optional<UtcTime>& moment) {
  // The timestamp is built here from ASCII digits and punctuation, so it goes straight to the
  // writer without the UTF-8 check of put_text.
  if (moment) w.text(format_utc_timestamp(*moment));
  else w.null();
}

// Keeps an absent number apart from zero: null for the first, 0 for the second.
void put_optional_number(JsonWriter& w, const std::optional<std::uint64_t>& value) {
  if (value) w.number(*value);
  else w.null();
}

void serialize_source_file(JsonWriter& w, JsonKey key, const SourceFile& f) {
  w.key(key).begin_object();
  put_text(w.key("name"), f.name);
  w.key("bytes").number(f.bytes);
  put_text(w.key("sha256"), f.sha256);
  put_optional_number(w.key("recorded_size"), f.recorded_size);
  w.key("size_differs").boolean(f.size_differs);
  w.end_object();
}

// The field's type chooses the overload. The dereferenced value is a plain SourceFile, so the call
// inside reaches the function above and does not recurse.
void serialize_source_file(JsonWriter& w, JsonKey key, const std::optional<SourceFile>& f) {
  if (f) serialize_source_file(w, key, *f);
  else w.key(key).null();
}

// The whole record is null when there is no replay, which differs from a replay whose counts are
// all zero.
void serialize_wal_replay(JsonWriter& w, JsonKey key, const std::optional<WalReplay>& r) {
  w.key(key);
  if (!r) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("wal_bytes").number(r->wal_bytes);
  w.key("header_valid").boolean(r->header_valid);
  put_optional_text(w.key("note"), r->note);
  w.key("page_size").number(r->page_size);
  w.key("frames_in_file").number(r->frames_in_file);
  w.key("frames_valid").number(r->frames_valid);
  w.key("frames_applied").number(r->frames_applied);
  w.key("frames_uncommitted").number(r->frames_uncommitted);
  w.key("commits").number(r->commits);
  w.key("main_padded_bytes").number(r->main_padded_bytes);
  w.key("database_pages").number(r->database_pages);
  w.end_object();
}

// An Apple date record: the raw value and its UTC time (null when it is no time), or null.
void serialize_apple_date(JsonWriter& w, JsonKey key, const std::optional<std::int64_t>& date) {
  w.key(key);
  if (!date) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("apple").signed_number(*date);
  put_utc_or_null(w.key("utc"), apple_time_to_utc(*date));
  w.end_object();
}

// Both forms name the same moment: `utc` keeps any fraction of a second, while `local` ends at
// whole seconds and carries the zone's offset.
void serialize_message_time(JsonWriter& w, JsonKey key, const std::optional<UtcTime>& moment, TimeZone zone) {
  w.key(key);
  if (!moment) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("utc").text(format_utc_timestamp(*moment));
  w.key("local").text(format_local_iso(*moment, zone));
  w.end_object();
}

// Writes one object per handle with the row ids of its chats. An empty vector gives an empty
// array, not null.
void serialize_handle_shares(JsonWriter& w, JsonKey key, const std::vector<HandleShare>& shares) {
  w.key(key).begin_array();
  for (const auto& share : shares) {
    w.begin_object();
    put_text(w.key("handle"), share.participant.raw);
    w.key("chats").begin_array();
    for (std::int64_t rowid : share.chat_rowids) w.signed_number(rowid);
    w.end_array();
    w.key("message_count").number(share.message_count);
    w.end_object();
  }
  w.end_array();
}

void serialize_output_file(JsonWriter& w, JsonKey key, const OutputFile& f) {
  w.key(key).begin_object();
  put_text(w.key("name"), f.name);
  w.key("bytes").number(f.bytes);
  put_text(w.key("sha256"), f.sha256);
  w.end_object();
}

void serialize_output_files(JsonWriter& w, const OutputFile& text_file, const OutputFile& pdf_file) {
  w.key("files").begin_object();
  serialize_output_file(w, "transcript", text_file);
  serialize_output_file(w, "pdf", pdf_file);
  w.end_object();
}

void serialize_options(JsonWriter& w, const ExportOptions& options, const Store& store) {
  w.key("options").begin_object();
  put_utc_or_null(w.key("from_utc"), options.from);
  put_utc_or_null(w.key("to_utc"), options.to);
  w.key("include_recently_deleted").boolean(options.include_recently_deleted);
  // Taken from the store, not from the options: it is true when an address book is present there,
  // whatever number of names it yielded.
  w.key("contact_names").boolean(store.address_book.has_value());
  put_text(w.key("your_name"), options.your_name);
  put_optional_text(w.key("their_name"), options.their_name);
  w.end_object();
}

void serialize_counts(JsonWriter& w, const ExportCounts& n) {
  w.key("counts").begin_object();
  w.key("messages").number(n.messages);
  w.key("from_me").number(n.from_me);
  w.key("from_them").number(n.from_them);
  w.key("edited").number(n.edited);
  w.key("unsent").number(n.unsent);
  w.key("reactions").number(n.reactions);
  w.key("events").number(n.events);
  w.key("attachments").number(n.attachments);
  w.key("recently_deleted").number(n.recently_deleted);
  w.key("recently_deleted_left_out").number(n.recently_deleted_left_out);
  w.key("not_delivered").number(n.not_delivered);
  w.key("text_unreadable").number(n.text_unreadable);
  w.key("without_time").number(n.without_time);
  w.end_object();
}

// The returned words are values in the manifest, so changing one changes the format for its
// readers. The return after the switch covers a value outside the enumerators; leaving out a
// default case lets a compiler warn when a new kind is not handled.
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

void serialize_text_source(JsonWriter& w, TextSource source) { w.key("text_source").text(text_source_name(source)); }

// One message's entry; `clock` writes its transcript time and `scratch` holds it meanwhile.
void serialize_manifest_message(JsonWriter& w, const LoadedMessage& m, bool group, TranscriptClock& clock,
                                std::string& scratch) {
  w.begin_object();
  put_text(w.key("guid"), m.guid);
  w.key("kind").text(kind_name(m.kind));
  w.key("from_me").boolean(m.from_me);
  w.key("handle");
  // In a group, a message from the owner has null here even if a participant is set. In a
  // conversation of two it keeps the participant's handle, so from_me, not the handle, tells who
  // sent it.
  if ((m.from_me && group) || !m.participant) w.null();
  else put_text(w, m.participant->raw);
  w.key("chat_rowid").signed_number(m.chat_rowid);
  w.key("service");
  if (m.service) put_text(w, *m.service);
  else w.null();
  serialize_apple_date(w, "date", m.date);
  serialize_apple_date(w, "date_read", m.date_read);
  serialize_apple_date(w, "date_delivered", m.date_delivered);
  // m.details is dereferenced without a test, here and in message_entry_bound, so it must be set
  // for each message that reaches the manifest.
  serialize_apple_date(w, "date_edited", m.details->date_edited);
  serialize_apple_date(w, "date_retracted", m.details->date_retracted);
  serialize_apple_date(w, "date_played", m.details->date_played);
  serialize_apple_date(w, "join_message_date", m.join_message_date);
  w.key("transcript_time");
  if (const std::optional<UtcTime> moment = moment_of(m.date)) {
    // append adds to the end of the string, so the previous message's time has to be cleared
    // first. clear normally keeps the capacity, which saves an allocation per message.
    scratch.clear();
    clock.append(*moment, scratch);
    w.text(scratch);
  } else {
    w.null();
  }
  w.key("recently_deleted").boolean(m.recently_deleted);
  w.key("edited").boolean(m.edited);
  w.key("unsent").boolean(m.unsent);
  w.key("attachment_guids").begin_array();
  for (const auto& a : m.attachments) put_text(w, a.guid);
  w.end_array();
  serialize_text_source(w, m.text_source);
  w.end_object();
}

// False, with the list unfinished, once the export is told to stop.
bool serialize_manifest_messages(JsonWriter& w, const std::vector<LoadedMessage>& messages, bool group,
                                 TimeZone zone, const ExportOptions& options) {
  // One clock serves the whole list, so neighbouring messages within the same offset span share a
  // zone lookup.
  TranscriptClock clock(zone);
  std::string scratch;
  w.key("messages").begin_array();
  for (const auto& message : messages) {
    // Asked before each entry, so a stop takes effect between messages. The array and the outer
    // object are then still open, and the caller must discard the text.
    if (export_stopped(options, StopLook::Manifest)) return false;
    serialize_manifest_message(w, message, group, clock, scratch);
  }
  w.end_array();
  return true;
}

// The sizes of a message's entry, so that the manifest is written into one string of about its
// final size. Each is the most its part takes for times of the years 0000 to 9999 (a longer year
// makes the string grow); a text with escapes is counted as it is written.
//
// The entry beside its guid, chat row id, handle, service, dates and attachments: its 19 members'
// keys and layout, six spaces deep, the longest of its words and flags, and null for each of the
// ten members that may be null.
constexpr std::size_t kMessageEntryBytes = 523;
// The 44 is made up of two braces, two line breaks with eight spaces (18), the keys with colon and
// space (9 and 7), a comma, and a line break with six spaces (7).
constexpr std::size_t kDateRecordBytes = 44;      // a date's two members, eight spaces deep, beside their values
// Twenty characters and two quotes.
constexpr std::size_t kUtcTextBytes = 22;         // "2024-03-05T14:07:09Z" beside the fraction
constexpr std::size_t kTranscriptTimeBytes = 21;  // "2024-01-05 14:03:22"
// A line break, eight spaces and a comma.
constexpr std::size_t kListedTextBytes = 10;      // a text's line in a list, eight spaces deep, beside the text
constexpr std::size_t kClosedListBytes = 7;       // the line break and six spaces before a filled list's "]"

// The digits of `value`, with its sign.
std::size_t decimal_size(std::int64_t value) {
  // Starts with one digit, plus one for a minus sign, and adds one for each division by ten. For
  // -120 it starts at 2 and passes 120 and 12, giving 4.
  std::size_t size = value < 0 ? 2 : 1;
  // The negation is done in unsigned arithmetic, because the lowest 64-bit value has no positive
  // counterpart and negating it as signed would overflow.
  for (std::uint64_t rest = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
       rest >= 10; rest /= 10)
    ++size;
  return size;
}

std::size_t utc_text_size(const UtcTime& moment) {
  const std::uint32_t ns = moment.nanoseconds;
  // Must follow the same cases as format_utc_timestamp: the point plus 3, 6 or 9 digits.
  // 250,000,000 ns adds 4 for ".250", giving 26 bytes.
  return kUtcTextBytes + (ns == 0 ? 0 : ns % 1'000'000 == 0 ? 4 : ns % 1'000 == 0 ? 7 : 10);
}

std::size_t apple_date_size(const std::optional<std::int64_t>& date) {
  if (!date) return 0;  // its null is counted with the entry
  const std::optional<UtcTime> moment = apple_time_to_utc(*date);
  // A raw value that is no time still gets a record, with null as its utc, hence the 4. With five
  // digits that makes 44 + 5 + 4 = 53.
  return kDateRecordBytes + decimal_size(*date) + (moment ? utc_text_size(*moment) : 4);
}

std::size_t message_entry_bound(const LoadedMessage& m) {
  std::size_t bytes = kMessageEntryBytes + json_text_size(m.guid) + decimal_size(m.chat_rowid);
  // Counted whenever a participant is set, even where the entry will write null for the owner's
  // message in a group. The estimate may be too high, which only reserves some unused space.
  if (m.participant) bytes += json_text_size(m.participant->raw);
  if (m.service) bytes += json_text_size(*m.service);
  // The explicit conversions give the braced list a single element type, which the loop needs.
  // These are the seven dates that serialize_manifest_message writes as records.
  for (const std::optional<std::int64_t>& date :
       {std::optional<std::int64_t>(m.date), std::optional<std::int64_t>(m.date_read),
        std::optional<std::int64_t>(m.date_delivered), m.details->date_edited, m.details->date_retracted,
        m.details->date_played, std::optional<std::int64_t>(m.join_message_date)})
    bytes += apple_date_size(date);
  // The same test as in serialize_manifest_message: without a usable date the transcript time is
  // null, and that is already counted in the entry.
  if (moment_of(m.date)) bytes += kTranscriptTimeBytes;
  if (!m.attachments.empty()) bytes += kClosedListBytes;
  for (const auto& a : m.attachments) bytes += kListedTextBytes + json_text_size(a.guid);
  return bytes;
}

// The bytes before the messages at most: the fixed texts and layout, and the conversation's texts.
std::size_t head_bound(const Transcript& transcript, const Store& store, const ExportOptions& options) {
  // A flat allowance for keys, numbers, layout and the fixed sentences. Texts without a term of
  // their own below, such as file names, hashes and the zone's name, come out of it too.
  constexpr std::size_t kFixedBytes = 8192;
  constexpr std::size_t kListedObjectBytes = 160;  // a chat's or a share's object, beside its texts
  constexpr std::size_t kListedNumberBytes = 30;   // a chat row id's line in a share, eight spaces deep
  const LoadedConversation& c = transcript.conversation;
  std::size_t bytes = kFixedBytes + json_text_size(options.tool) + json_text_size(options.model) +
                      json_text_size(options.ios_version) + json_text_size(options.your_name) +
                      json_text_size(options.their_name.value_or("")) + json_text_size(store.quick_check) +
                      json_text_size(c.row.title);
  for (const auto& note : store.schema_notes) bytes += kListedTextBytes + json_text_size(note);
  // Each element is a pointer to an optional, so one star reaches the optional and a second the
  // replay; the note is read only when both the replay and the note exist.
  for (const auto* replay : {&store.sms_db_wal_replay, &store.address_book_wal_replay})
    if (*replay && (*replay)->note) bytes += json_text_size(*(*replay)->note);
  for (const auto& chat : c.chats)
    bytes += kListedObjectBytes + json_text_size(chat.chat_guid) + json_text_size(chat.group_name.value_or(""));
  for (const auto& p : c.row.participants) bytes += kListedTextBytes + json_text_size(p.raw);
  // A share listing three chats adds 160 + 3 * 30 = 250 bytes beside its handle.
  for (const auto* shares : {&c.inclusion.included, &c.inclusion.left_out})
    for (const auto& share : *shares)
      bytes += kListedObjectBytes + json_text_size(share.participant.raw) + share.chat_rowids.size() * kListedNumberBytes;
  return bytes;
}

}  // namespace

std::string format_utc_timestamp(const UtcTime& moment) {
  using namespace std::chrono;
  // floor and not a cast, so that a moment before 1970 falls on the earlier day with a clock time
  // that is not negative.
  auto day_point = floor<days>(moment.seconds);
  date::year_month_day ymd{day_point};
  hh_mm_ss<seconds> clock{moment.seconds - day_point};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                                 clock.minutes().count(), clock.seconds().count());
  if (std::uint32_t ns = moment.nanoseconds; ns != 0) {
    // The coarsest unit that divides the nanoseconds exactly is tried first, so no digit is lost:
    // 250,000,000 gives .250, 250,000 gives .000250 and 1,500 gives .000001500. The zero padding
    // matters, since .25 milliseconds would otherwise read as a quarter of a second. utc_text_size
    // relies on these widths.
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
  JsonWriter w(kIndent);
  // Reserved before the first byte is written, so that a long conversation does not make the
  // string grow and copy itself again and again. The price is an extra pass over the messages. The
  // bound affects memory only, not the output.
  std::size_t bound = head_bound(transcript, store, options);
  for (const auto& message : c.messages) bound += message_entry_bound(message);
  w.reserve(bound);

  w.begin_object();
  w.key("format").text("tarnik-import-manifest");
  w.key("format_version").number(2);
  put_text(w.key("tool"), options.tool);
  w.key("engine").text(kEngineName);
  w.key("made_at_utc").text(format_utc_timestamp(made_at));

  w.key("device").begin_object();
  put_text(w.key("model"), options.model);
  put_text(w.key("ios_version"), options.ios_version);
  put_utc_or_null(w.key("backup_time"), options.backup_time);
  put_utc_or_null(w.key("read_finished_utc"), options.read_finished);
  w.end_object();
  w.key("time_basis")
      .text("message.date: the time the iPhone records for sending or receiving each message (Choice D8). The other "
            "recorded times are listed per message.");
  // The zone is dereferenced here, and used again for the message times, so the transcript must
  // carry one.
  put_text(w.key("time_zone"), transcript.zone->name());

  w.key("source").begin_object();
  serialize_source_file(w, "sms_db", store.sms_db);
  serialize_source_file(w, "sms_db_wal", store.sms_db_wal);
  serialize_wal_replay(w, "sms_db_wal_replay", store.sms_db_wal_replay);
  serialize_source_file(w, "address_book", store.address_book);
  serialize_source_file(w, "address_book_wal", store.address_book_wal);
  serialize_wal_replay(w, "address_book_wal_replay", store.address_book_wal_replay);
  put_text(w.key("quick_check"), store.quick_check);
  w.key("image_bytes").number(store.image_bytes);
  // Null here means that no number of contacts was recorded, which is not the same as 0 contacts
  // with names.
  put_optional_number(w.key("contacts_with_names"), store.contacts_with_names);
  w.key("schema_notes").begin_array();
  for (const auto& note : store.schema_notes) put_text(w, note);
  w.end_array();
  w.end_object();

  w.key("attributed_body_check").begin_object();
  w.key("attributed_body_compared").number(c.check.attributed_body_compared);
  w.key("attributed_body_agreed").number(c.check.attributed_body_agreed);
  w.key("attributed_body_disagreed").number(c.check.attributed_body_disagreed);
  w.key("attributed_body_unreadable").number(c.check.attributed_body_unreadable);
  w.key("edit_history_unreadable").number(c.check.edit_history_unreadable);
  w.key("deleted_part_unreadable").number(c.check.deleted_part_unreadable);
  w.end_object();

  w.key("conversation").begin_object();
  put_text(w.key("title"), c.row.title);
  w.key("is_group").boolean(c.row.is_group);
  w.key("chats").begin_array();
  for (const auto& chat : c.chats) {
    w.begin_object();
    w.key("chat_rowid").signed_number(chat.chat_rowid);
    put_text(w.key("chat_guid"), chat.chat_guid);
    w.key("is_group").boolean(chat.is_group);
    put_optional_text(w.key("group_name"), chat.group_name);
    w.end_object();
  }
  w.end_array();
  w.key("participants").begin_array();
  for (const auto& p : c.row.participants) put_text(w, p.raw);
  w.end_array();
  w.key("merge").text(merge_name(c.inclusion.merge));
  serialize_handle_shares(w, "included", c.inclusion.included);
  serialize_handle_shares(w, "left_out", c.inclusion.left_out);
  w.end_object();

  serialize_options(w, options, store);
  serialize_counts(w, c.counts);
  w.key("lines_escaped").number(transcript.lines_escaped);
  // Null when the conversation has no first time, and likewise for the last one below.
  serialize_message_time(w, "first_message", c.first_time, transcript.zone);
  serialize_message_time(w, "last_message", c.last_time, transcript.zone);
  serialize_output_files(w, text_file, pdf_file);
  w.key("statement")
      .text("This record shows the transcript and PDF have not changed since they were made, and gives Apple's own ID "
            "for each message so it can be matched to the iPhone. It is not a forensic extraction and does not recover "
            "deleted messages; messages still in Recently Deleted on the iPhone are included and marked.");
  // On a stop the half-written JSON is dropped with the writer, so the caller receives either a
  // complete manifest or an error, never a part of one.
  if (!serialize_manifest_messages(w, c.messages, c.row.is_group, transcript.zone, options))
    return unexpected(MessagesError::stopped());
  w.end_object();
  return w.take();
} catch (const nlohmann::json::exception& e) {
  // Reached through put_text when a text is not valid UTF-8. The handler belongs to the whole
  // function body, so a bad byte in any section ends here, with the library's message after
  // "manifest: ".
  return unexpected(MessagesError::refused(std::string("manifest: ") + e.what()));
}

}  // namespace tarnik::transcript
