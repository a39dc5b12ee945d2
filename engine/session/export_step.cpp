/*
 * Turns a request to export one conversation into a text transcript, a PDF and a manifest, and
 * reports what was made. The request is first resolved against the opened copy's rows into chat
 * row ids, a time zone and two time bounds; only then is the export counted in the shared `making`
 * state and its writing handed to a blocking thread. That count, guarded by its lock, decides when
 * the marker is written and deleted, and the waits at the end poll it. Each raise of the count
 * must be matched by one call of end_making_files, made after the finished export is listed.
 */
#include "engine/session/export_step.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <date/tz.h>

#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/placing_records.hpp"
#include "engine/transcript/output_names.hpp"
#include "engine/transcript/partial_files.hpp"

namespace tarnik::session {

namespace {

namespace fs = std::filesystem;
using messages::ConversationRow;

// How often a wait for the exports under way looks again.
constexpr auto kExportsLookPause = std::chrono::milliseconds(10);

using messages::UtcTime;

// Accepts both a null sink and a sink holding an empty function, so callers may pass nullptr.
void send_stage(const StageSink& stages, const char* stage) {
  if (stages && *stages) (*stages)(stage);
}

// Flooring, unlike a plain cast, keeps the remainder between 0 and 999 ms before 1970 too: -1 ms
// becomes second -1 with 999'000'000 ns.
UtcTime utc_of(std::chrono::sys_time<std::chrono::milliseconds> time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return {seconds, static_cast<std::uint32_t>((time - seconds).count() * 1'000'000)};
}

// At a whole second it borrows: 10 s and 0 ns becomes 9 s and 999'999'999 ns.
UtcTime one_nanosecond_before(UtcTime time) {
  if (time.nanoseconds > 0) return {time.seconds, time.nanoseconds - 1};
  return {time.seconds - std::chrono::seconds(1), 999'999'999};
}

// The request's zone when it is exactly a zone of the database, else the phone's, else UTC.
messages::TimeZone resolve_zone(const std::string& requested, const std::optional<std::string>& phone_zone) {
  if (auto zone = messages::parse_time_zone(requested)) return *zone;
  if (phone_zone)
    if (auto zone = messages::parse_time_zone(*phone_zone)) return *zone;
  auto utc = messages::parse_time_zone("UTC");
  // Null only when even UTC is not found; export_step turns that into an error before it uses the
  // zone.
  return utc ? *utc : nullptr;
}

// Reads decimal digits at `at`, at least `min` and at most `max` of them.
bool read_number(std::string_view text, std::size_t& at, std::size_t min, std::size_t max, int& out) {
  // `at` moves only on success, so a failed read leaves the position where it was.
  std::size_t end = at;
  while (end < text.size() && end - at < max && text[end] >= '0' && text[end] <= '9') ++end;
  if (end - at < min) return false;
  auto [ptr, error] = std::from_chars(text.data() + at, text.data() + end, out);
  if (error != std::errc() || ptr != text.data() + end) return false;
  at = end;
  return true;
}

// Leaves `at` alone on a mismatch, which lets parse_day try an optional sign and go on.
bool read_char(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The row the request names and its chosen handle rows, in the request's order, each once.
struct Choice {
  // Points into the vector of rows given to choose, as the handle pointers do, so those rows must
  // outlive the Choice.
  const ConversationRow* row = nullptr;
  std::vector<const messages::HandleRow*> handles;
};

Expected<Choice, SessionError> choose(const std::vector<ConversationRow>& rows, const ExportRequest& request) {
  Choice choice;
  for (const auto& row : rows) {
    if (page_id(row.chat_rowids) == request.id) {
      choice.row = &row;
      break;
    }
  }
  if (!choice.row) return unexpected(SessionError::unknown_conversation());
  const auto& handle_rows = choice.row->handle_rows;
  // No list at all means every handle row, while a list that is present but empty is refused
  // below.
  if (!request.handles) {
    for (const auto& h : handle_rows) choice.handles.push_back(&h);
    return choice;
  }
  if (request.handles->empty()) return unexpected(SessionError::other(kNeedAHandle));
  for (const std::string& id : *request.handles) {
    auto found = std::find_if(handle_rows.begin(), handle_rows.end(),
                              [&](const messages::HandleRow& h) { return page_id(h.chat_rowids) == id; });
    if (found == handle_rows.end()) return unexpected(SessionError::other(kHandleNotHere));
    // Comparing addresses is enough, since both pointers lead into the same handle_rows vector. An
    // id asked twice is kept once, at its first place.
    if (std::find(choice.handles.begin(), choice.handles.end(), &*found) == choice.handles.end())
      choice.handles.push_back(&*found);
  }
  return choice;
}

// Walks the row's own chat ids, so the selection keeps their order whatever the order of the
// handles. With chat ids 1, 2, 7 and one chosen handle row holding only 2, the selection is just
// 2.
messages::ExportSelection selection_of(const Choice& choice) {
  messages::ExportSelection selection;
  for (std::int64_t id : choice.row->chat_rowids) {
    // A row without handle rows has nothing to choose from, so all its chats are taken; without
    // this test its selection would be empty.
    const bool chosen = choice.row->handle_rows.empty() ||
                        std::any_of(choice.handles.begin(), choice.handles.end(), [&](const messages::HandleRow* h) {
                          return std::find(h->chat_rowids.begin(), h->chat_rowids.end(), id) != h->chat_rowids.end();
                        });
    if (chosen) selection.chat_rowids.push_back(id);
  }
  return selection;
}

// Two chosen handles in one group put its id into `ids` twice before groups_in_list gets the list;
// a row without handle rows passes an empty one.
std::vector<std::string> groups_of_choice(const std::vector<ConversationRow>& rows, const Choice& choice) {
  std::vector<std::string> ids;
  for (const auto* h : choice.handles) {
    auto groups = groups_of_handle(rows, h->participant);
    ids.insert(ids.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
  }
  return groups_in_list(rows, ids);
}

// An empty optional means no bound on that side, which is distinct from the error for a day that
// cannot be read. The end bound is the last nanosecond before the next day starts, so a day of 23
// or 25 hours is covered whole: 2024-03-01 in London ends at 23:59:59.999999999.
Expected<std::optional<UtcTime>, SessionError> day_bound(const std::optional<std::string>& text, messages::TimeZone zone,
                                                        bool end_of_day) {
  if (!text) return std::optional<UtcTime>();
  auto day = parse_day(*text);
  if (!day) return unexpected(std::move(day).error());
  if (!end_of_day) {
    auto start = start_of_day(zone, *day);
    if (!start) return unexpected(SessionError::other(kDateUnreadable));
    return start;
  }
  // Going through sys_days carries over month and year ends: 2024-02-29 gives 2024-03-01.
  const std::chrono::year_month_day next{std::chrono::sys_days(*day) + std::chrono::days(1)};
  // The day after 32767-12-31 is past the last year the calendar type holds.
  if (!next.ok()) return unexpected(SessionError::other(kDateUnreadable));
  auto start = start_of_day(zone, next);
  if (!start) return unexpected(SessionError::other(kDateUnreadable));
  return one_nanosecond_before(*start);
}

// The file's size, 0 when it is not a file (a link followed) or cannot be looked at.
ExportedFile exported_file(const fs::path& path) {
  auto facts = core::platform::entry_facts(path, core::platform::Follow::links);
  const bool file = facts && facts->kind == core::platform::EntryKind::file;
  return {core::utf8_lossy(path.filename().native()), file ? facts->size : 0};
}

}  // namespace

// export_step calls this with the `making` lock held and the count at 0, so two starting exports
// do not race for the marker.
bool write_making_files_marker(SessionShared& shared) {
  core::platform::FileSystem& files = *shared.files;
  if (!files.make_folders(shared.work_area, 0700)) return false;
  const fs::path marker = shared.work_area / kMakingFilesMarker;
  // Exclusive creation never opens what already stands under the name; that case comes back as
  // file_exists and is judged below.
  auto made = files.create_exclusive(marker, core::platform::FileSystem::Access::write_only, 0600);
  if (made) return true;
  // One left by an earlier export or run will do; a folder or a link under its name will not.
  auto facts = core::platform::entry_facts(marker, core::platform::Follow::never);
  return made.error() == std::errc::file_exists && facts && facts->kind == core::platform::EntryKind::file;
}

// Any kind of entry counts here, even a folder that write_making_files_marker would refuse. A
// failed look counts as nothing there.
bool making_files_marker_stands(const fs::path& work_area) {
  return core::platform::entry_facts(work_area / kMakingFilesMarker, core::platform::Follow::never).has_value();
}

// Read as "%Y-%m-%d" reads a day: a year of digits with an optional sign, then a month and a day of
// one or two digits each, "-" between them, nothing else.
Expected<std::chrono::year_month_day, SessionError> parse_day(std::string_view text) {
  const std::string trimmed = messages::trim_space(text);
  const std::string_view day_text = trimmed;
  std::size_t at = 0;
  int year = 0, month = 0, day = 0;
  // At most one sign is taken: after "-" a "+" is not tried, so "-+5" fails at the first digit.
  const bool negative = read_char(day_text, at, '-');
  if (!negative) (void)read_char(day_text, at, '+');
  // Each reader starts where the one before stopped, and the chain ends at the first failure. The
  // last test refuses leftovers, such as the "x" in "2024-03-01x".
  const bool read = read_number(day_text, at, 1, 6, year) && read_char(day_text, at, '-') &&
                    read_number(day_text, at, 1, 2, month) && read_char(day_text, at, '-') &&
                    read_number(day_text, at, 1, 2, day) && at == day_text.size();
  if (!read) return unexpected(SessionError::other(kDateUnreadable));
  const std::chrono::year_month_day parsed{std::chrono::year(negative ? -year : year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
  // The digits alone let 2024-02-30 and 2024-13-01 through; this refuses them.
  if (!parsed.ok()) return unexpected(SessionError::other(kDateUnreadable));
  return parsed;
}

// Tries 00:00, 01:00, 02:00 and 03:00 in turn and returns the first that the zone's clock shows.
std::optional<UtcTime> start_of_day(messages::TimeZone zone, std::chrono::year_month_day day) {
  if (!zone || !day.ok()) return std::nullopt;
  for (int hour = 0; hour <= 3; ++hour) {
    // The day is a std::chrono type and the zone wants the date library's, so the value crosses
    // over as a plain duration since the epoch.
    const auto local = date::local_seconds(std::chrono::local_days(day).time_since_epoch()) + std::chrono::hours(hour);
    const date::local_info info = zone->get_info(local);
    const auto local_epoch = local.time_since_epoch();
    switch (info.result) {
      case date::local_info::unique:
        // UTC is local time less the offset: midnight on 1 July 2024 in London, offset +1 h, is
        // 23:00 on 30 June.
        return UtcTime{std::chrono::sys_seconds(local_epoch - info.first.offset), 0};
      // In Havana on 1 November 2015 midnight came twice, at offsets -4 h and -5 h, so at 04:00
      // and 05:00 UTC; the smaller, 04:00, is the day's start.
      case date::local_info::ambiguous: {
        const auto first = local_epoch - info.first.offset;
        const auto second = local_epoch - info.second.offset;
        return UtcTime{std::chrono::sys_seconds(std::min(first, second)), 0};
      }
      case date::local_info::nonexistent:
        // Leaves only the switch, so the loop goes on to the next hour. In Sao Paulo on 18 October
        // 2015, 00:00 was skipped and 01:00 is found, 03:00 UTC.
        break;
    }
  }
  // Reached when all four hours are missing, as on 30 December 2011 in Apia, a day the zone
  // skipped whole.
  return std::nullopt;
}

// Keeps the order of the shares; export_step uses it for both the included and the left-out
// handles.
std::vector<HandleCount> handle_counts(const std::vector<messages::HandleShare>& shares) {
  std::vector<HandleCount> counts;
  for (const auto& share : shares) counts.push_back({share.participant.display, share.message_count});
  return counts;
}

Expected<WrittenExport, SessionError> write_export_files(SessionShared& shared, const fs::path& folder,
                                                        const messages::ExportSelection& selection,
                                                        const messages::ExportOptions& options,
                                                        const std::shared_ptr<LockedStore>& store) {
  if (!shared.files->make_folders(folder, 0777)) return unexpected(SessionError::other(kNoOutputFolder));
  // Held until the return, so exports sharing a store write one after another, each reading the
  // names in records only after the one before has let go.
  std::lock_guard hold(store->mutex);
  // A name an unfinished record names is not free: a later sweep would take a file with its bytes
  // for that record's.
  const std::set<std::string> unavailable = names_in_records(shared);
  // Declared after the lock guard and so destroyed before it: the record's end still falls under
  // the store's lock.
  WorkAreaRecord record(shared, PlacingKind::export_files);
  auto outcome = transcript::export_conversation_files(store->store, selection, options, folder, &record, *shared.files,
                                                       unavailable);
  // An export ended by its stop flag comes out here too, with the same error as any other failure
  // to write.
  if (!outcome) return unexpected(SessionError::other(kFilesNotMade));
  return WrittenExport{std::move(*outcome), store->store.sms_db.sha256};
}

void end_making_files(SessionShared& shared) {
  // Kept through the listing and the removal. Otherwise a new export could find the marker
  // standing, start writing, and then have it deleted under it.
  auto making = shared.making.lock();
  const std::uint64_t before = making->count;
  // The guard keeps the unsigned count from wrapping below 0. From 2 it falls to 1 and the
  // function returns; from 1 it falls to 0 and the marker is looked at.
  if (making->count > 0) --making->count;
  if (before >= 2) return;
  // Any partial file keeps the marker, a record's temporary file too: the road to it should its
  // record be dropped unread.
  auto partial = transcript::list_partial_files(shared.config.downloads);
  // If the folder could not be listed, the marker stays, as partial files may still be there.
  if (partial && partial->empty()) (void)shared.files->remove(shared.work_area / kMakingFilesMarker);
}

void stop_exports(SessionShared& shared) {
  auto making = shared.making.lock();
  if (making->stop) making->stop->store(true);
  // Running exports keep the raised flag through their options. Dropping it here makes the next
  // export create a fresh one; otherwise that export would start already stopped.
  making->stop.reset();
}

// Only waits and raises no stop. The count is looked at before the deadline, so a limit of zero
// still answers true when nothing runs, and the lock is let go before each sleep.
Task<bool> exports_ended(std::shared_ptr<SessionShared> shared, core::async::Duration limit) {
  const auto deadline = core::async::deadline_after(limit);
  while (shared->making.lock()->count > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await core::async::sleep_for(kExportsLookPause);
  }
  co_return true;
}

// Blocks its thread. The count falls only when export_step resumes after its blocking part, so
// blocking the engine here could hold the count up until the limit runs out.
bool stop_exports_and_wait(SessionShared& shared) {
  stop_exports(shared);
  const auto deadline = core::async::deadline_after(kExportsStopLimit);
  while (shared.making.lock()->count > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExportsLookPause);
  }
  return true;
}

// Checks the row, handles, zone and days before the marker is written or the count raised, so a
// refusal on those grounds has nothing to undo.
Task<Expected<ExportResult, SessionError>> export_step(std::shared_ptr<SessionShared> shared, ExportRequest request,
                                                       StageSink stages) {
  CO_TRY(auto copy_rows, co_await conversation_rows(shared));
  // `choice` points into these rows, so `copy_rows` has to stay alive while it is used.
  const std::vector<ConversationRow>& rows = *copy_rows.rows;

  CO_TRY(auto choice, choose(rows, request));
  const messages::ExportSelection selection = selection_of(choice);
  std::vector<std::string> groups = groups_of_choice(rows, choice);

  std::shared_ptr<LockedStore> store;
  ReadingFacts facts;
  std::optional<UtcTime> backup_time;
  {
    // The state is looked at afresh, as the copy may have changed during the wait above. What is
    // needed is copied out so that the lock is not held across the later wait; the shared pointer
    // keeps the store alive.
    auto slot = shared->reading.lock();
    auto* opened = slot->state.get<CopyState::Opened>();
    if (!opened) co_return unexpected(SessionError::not_ready());
    store = opened->copy.store;
    facts = opened->copy.facts;
    backup_time = opened->copy.backup_date;
  }
  const UtcTime read_time = utc_of(facts.read_at);

  const messages::TimeZone zone = resolve_zone(request.time_zone, facts.facts.time_zone);
  if (!zone) co_return unexpected(SessionError::other(kDateUnreadable));  // no time-zone database at all
  auto from = day_bound(request.from, zone, false);
  if (!from) co_return unexpected(std::move(from).error());
  auto to = day_bound(request.to, zone, true);
  if (!to) co_return unexpected(std::move(to).error());

  const std::string model = facts.facts.model_name.value_or("iPhone");
  const std::string ios = facts.facts.product_version.value_or("");
  messages::ExportOptions options;
  // The zone actually used, not the text asked for: "europe/london" is no exact name, so the
  // phone's zone would be written here.
  options.time_zone = zone->name();
  options.from = *from;
  options.to = *to;
  options.include_recently_deleted = true;
  options.your_name = messages::trim_space(request.my_name);
  // A blank name leaves their_name unset, whereas your_name is set even when empty.
  if (std::string their = messages::trim_space(request.their_name); !their.empty()) options.their_name = std::move(their);
  options.tool = "Tarnik Import " + shared->config.app_version;
  options.model = model;
  options.ios_version = ios;
  options.backup_time = backup_time;
  options.read_finished = read_time;

  // Set once the request has passed its checks, and it stays set even if the export then fails.
  shared->exports_made.store(true);
  {
    // The closing test, the marker and the count share one lock, so end_making_files cannot delete
    // the marker between its check and the raised count. The early returns leave the count as it
    // was and owe no call to end_making_files.
    auto making = shared->making.lock();
    // The quit has begun: no export starts, as none would be let finish.
    if (shared->closing.load()) co_return unexpected(SessionError::session_ended());
    // Without the marker a kill could leave a partial file that no sweep looks for.
    if (making->count == 0 && !write_making_files_marker(*shared))
      co_return unexpected(SessionError::other(kFilesNotMade));
    // Overlapping exports share one flag, so a single stop reaches them all.
    if (!making->stop) making->stop = std::make_shared<std::atomic<bool>>(false);
    // From here no path may return before end_making_files, or the count would stay up and the
    // waits would run to their limits.
    ++making->count;
    options.stop = making->stop;
  }
  send_stage(stages, kStageTranscript);

  // Captures copies, among them the shared pointers, so the blocking thread does not lean on this
  // coroutine's locals.
  auto writing = [shared, folder = shared->config.downloads, selection, options, store] {
    return write_export_files(*shared, folder, selection, options, store);
  };
  // Two layers of result: the outer one fails when the blocking run itself does, the inner one
  // when write_export_files returns an error. Both are tested before the outcome is used.
  auto written = co_await core::async::run_blocking(std::move(writing));
  // A finished export is listed before it stops counting as under way, so that whoever waits for
  // the exports under way to end (the clean-up) finds its files.
  if (written && *written) {
    const transcript::ExportOutcome& outcome = (*written)->outcome;
    // The hashes go in the order text, PDF, manifest, matching the paths; the order must stay the
    // same.
    shared->exports.lock()->push_back(MadeExport{outcome.text_path, outcome.pdf_path, outcome.manifest_path,
                                                 transcript::safe_file_name(outcome.title), outcome.identities,
                                                 {outcome.text_file.sha256, outcome.pdf_file.sha256,
                                                  outcome.manifest_file.sha256}});
  }
  end_making_files(*shared);
  if (!written) co_return unexpected(SessionError::other(kMakingFailed));
  if (!*written) co_return unexpected(std::move(*written).error());
  const transcript::ExportOutcome& outcome = (*written)->outcome;

  send_stage(stages, kStageFingerprints);

  ExportResult result;
  // Sizes are read from the disk now, so a file moved away since the writing is reported with 0
  // bytes.
  for (const fs::path* path : {&outcome.text_path, &outcome.pdf_path, &outcome.manifest_path})
    result.files.push_back(exported_file(*path));
  const messages::ExportCounts& c = outcome.counts;
  // Filled by position, so the order has to follow the fields of ExportResultCounts.
  result.counts = {c.messages, c.from_me, c.from_them, c.edited, c.unsent, c.attachments, c.recently_deleted};
  result.hashes = {(*written)->source_sha256, outcome.text_file.sha256, outcome.pdf_file.sha256};
  result.first = time_text(outcome.first_time);
  result.last = time_text(outcome.last_time);
  result.read_at = time_text(read_time);
  // Stays unset when the copy has no backup date, rather than holding an empty text.
  if (backup_time) result.read_started = time_text(backup_time);
  result.read_from = model + ", by cable \u00b7 iOS " + ios;
  result.included = handle_counts(outcome.inclusion.included);
  result.left_out = handle_counts(outcome.inclusion.left_out);
  result.groups = std::move(groups);
  co_return result;
}

}  // namespace tarnik::session
