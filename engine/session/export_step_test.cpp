// The export step over a small phone's opened copy: the files checked against sha256sum and stat,
// the request's refusals, days and zones as one table, the start of a day whose midnight does not
// exist (checked against zdump), the making-files marker, a process killed at any instant of
// making or removing a set, the program's end stopping an export under way and waiting for it, the
// refusal once the quit has begun, and names of nothing but invisible marks, seen in the list and
// the three files.
#include "engine/session/export_step.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/session/clean_up.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/placing_records.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/test_conversations.hpp"
#include "engine/session/test_session.hpp"
#include "engine/transcript/output_names.hpp"
#include "engine/transcript/partial_files.hpp"
#include "tests/support/command.hpp"

namespace tarnik::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::command_output;
using test_support::run_task;

constexpr char kChildDirVariable[] = "TARNIK_EXPORT_CHILD_DIR";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
std::string sha256sum(const fs::path& path) { return command_output("sha256sum " + quoted(path)).substr(0, 64); }
std::uint64_t stat_size(const fs::path& path) { return std::stoull(command_output("stat -c %s " + quoted(path))); }

ReadingFacts phone_facts() {
  ReadingFacts facts{.contacts = true};
  facts.facts.model_name = "iPhone 15";
  facts.facts.product_version = "17.4";
  facts.facts.time_zone = "America/New_York";
  facts.read_at = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 10h + 41min + 7s + 250ms;
  return facts;
}

// What the page's stage channel received.
struct Stages {
  std::mutex mutex;
  std::vector<std::string> seen;
  StageSink sink() {
    return std::make_shared<const std::function<void(std::string)>>([this](std::string stage) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(stage));
    });
  }
};

struct ExportFixture : ::testing::Test {
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_loopback();
  test_support::TempDir dir;
  fs::path work = dir.path / "work";
  fs::path downloads = dir.path / "Downloads";
  Session session{testing::config_for(*sim, work)};
  SessionShared& shared = *session.shared();
  testing::ConversationsIds id;

  void SetUp() override { testing::open_copy(session, testing::conversations_backup(), phone_facts()); }

  Expected<ExportResult, SessionError> make(ExportRequest request, StageSink stages = nullptr) {
    auto step = [request, stages](std::shared_ptr<SessionShared> s) { return export_step(std::move(s), request, stages); };
    return run_task(run_step(session, step));
  }
  void set_phone_zone(std::optional<std::string> zone) {
    shared.reading.lock()->state.get<CopyState::Opened>()->copy.facts.facts.time_zone = std::move(zone);
  }
  bool marker() const { return fs::exists(work / kMakingFilesMarker); }
  std::size_t downloads_entries() const {
    return fs::exists(downloads) ? std::distance(fs::directory_iterator(downloads), fs::directory_iterator()) : 0;
  }
};

TEST_F(ExportFixture, WritesTheThreeFilesAndReportsThem) {
  Stages stages;
  auto made = make({.id = id.ann, .my_name = "  Me  ", .their_name = " ", .time_zone = "Europe/London"}, stages.sink());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"transcript", "fingerprints"}));

  const std::vector<std::string> names = {"Ann Lee.txt", "Ann Lee transcript.pdf", "Ann Lee manifest.json"};
  ASSERT_EQ(made->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(made->files[i].name, names[i]);
    EXPECT_EQ(made->files[i].bytes, stat_size(downloads / names[i]));
  }
  EXPECT_EQ(made->hashes.transcript, sha256sum(downloads / names[0]));
  EXPECT_EQ(made->hashes.pdf, sha256sum(downloads / names[1]));
  const fs::path sms_db = dir.path / "sms.db";
  const auto& backup = testing::conversations_backup();
  test_support::write_file(sms_db, backup.files.at(test_support::backup_file_path(test_support::kHomeDomain,
                                                                                  test_support::kSmsDbPath)).bytes);
  EXPECT_EQ(made->hashes.source, sha256sum(sms_db));

  EXPECT_EQ(made->counts, (ExportResultCounts{.total = 5, .from_me = 1, .from_them = 4}));
  EXPECT_EQ(made->first, "2024-02-29T23:59:59Z");
  EXPECT_EQ(made->last, "2024-03-05T12:00:00Z");
  EXPECT_EQ(made->read_at, "2025-01-02T10:41:07Z");
  EXPECT_EQ(made->read_started, "2025-01-01T00:00:00Z");
  EXPECT_EQ(made->read_from, "iPhone 15, by cable \u00b7 iOS 17.4");
  EXPECT_EQ(made->included, (std::vector<HandleCount>{{"+44 7700 900123", 4}, {"+44 7700 900456", 1}}));
  EXPECT_TRUE(made->left_out.empty());
  EXPECT_EQ(made->groups, (std::vector<std::string>{id.trip, id.unnamed_group}));

  const std::string text = command_output("cat " + quoted(downloads / names[0]));
  EXPECT_NE(text.find("Me"), std::string::npos);
  EXPECT_NE(command_output("cat " + quoted(downloads / names[2])).find("\"time_zone\": \"Europe/London\""), std::string::npos);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(shared.exports_made.load());

  // A second export of the same takes the next free names and is recorded too.
  auto again = make({.id = id.ann, .time_zone = "Europe/London"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files[0].name, "Ann Lee (2).txt");
  auto exports = shared.exports.lock();
  ASSERT_EQ(exports->size(), 2u);
  EXPECT_EQ((*exports)[1].text, downloads / "Ann Lee (2).txt");
  EXPECT_EQ((*exports)[1].base_name, "Ann Lee");
}

TEST_F(ExportFixture, ChosenHandlesAndGroups) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::vector<std::string>> handles;
    std::uint64_t total;
    std::vector<HandleCount> included, left_out;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"one number", id.ann, std::vector<std::string>{id.ann_second}, 1, {{"+44 7700 900456", 1}}, {{"+44 7700 900123", 4}}, {}},
      {"a number asked twice", id.ann, std::vector<std::string>{id.ann_main, id.ann_main}, 4, {{"+44 7700 900123", 4}},
       {{"+44 7700 900456", 1}}, {id.trip, id.unnamed_group}},
      {"a group by its own id", id.trip, std::nullopt, 2, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make({.id = c.id, .time_zone = "UTC", .handles = c.handles});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->counts.total, c.total);
    if (c.id != id.trip) {
      EXPECT_EQ(made->included, c.included);
      EXPECT_EQ(made->left_out, c.left_out);
    }
    EXPECT_EQ(made->groups, c.groups);
  }
}

// Refusals touch nothing on disk and do not count as an export of the run.
TEST_F(ExportFixture, RefusedRequestsWriteNothing) {
  struct Case {
    ExportRequest request;
    const char* error;
  };
  const Case cases[] = {
      {{.id = "99"}, "that conversation is not in the list"},
      {{.id = id.ann_main}, "that conversation is not in the list"},  // a handle row's id is not a row's
      {{.id = id.ann, .handles = std::vector<std::string>{}}, "at least one number or address is needed"},
      {{.id = id.ann, .handles = std::vector<std::string>{id.ann_main, id.bob}}, "that number or address is not in this conversation"},
      {{.id = id.trip, .handles = std::vector<std::string>{id.ann_main}}, "that number or address is not in this conversation"},
      {{.id = id.ann, .from = "2024-02-30"}, "a date could not be read"},
      {{.id = id.ann, .to = "2024-13-01"}, "a date could not be read"},
      {{.id = id.ann, .from = "1 March 2024"}, "a date could not be read"},
      {{.id = id.ann, .from = "2024-03-01x"}, "a date could not be read"},
      {{.id = id.ann, .to = "32767-12-31"}, "a date could not be read"},  // the day after is past the calendar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Stages stages;
    auto made = make(c.request, stages.sink());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
    EXPECT_TRUE(stages.seen.empty());
  }
  EXPECT_EQ(downloads_entries(), 0u);
  EXPECT_FALSE(marker());
  EXPECT_FALSE(shared.exports_made.load());
  EXPECT_TRUE(shared.exports.lock()->empty());
}

TEST_F(ExportFixture, DaysAndZones) {
  struct Case {
    const char* name;
    ExportRequest request;
    std::optional<std::string> phone_zone;
    std::uint64_t total;
    const char* first;
    const char* last;
  };
  const std::string day = "2024-03-01";
  const Case cases[] = {
      {"one day in London", {.id = id.ann, .from = day, .to = day, .time_zone = "Europe/London"}, "America/New_York", 2,
       "2024-03-01T00:00:00Z", "2024-03-01T23:59:59Z"},
      {"spaces around the days", {.id = id.ann, .from = " 2024-03-01 ", .to = "\t2024-03-01\n", .time_zone = "Europe/London"},
       "America/New_York", 2, "2024-03-01T00:00:00Z", "2024-03-01T23:59:59Z"},
      {"one day in Tokyo", {.id = id.ann, .from = day, .to = day, .time_zone = "Asia/Tokyo"}, "America/New_York", 2,
       "2024-02-29T23:59:59Z", "2024-03-01T00:00:00Z"},
      // Anything but an exact zone name falls back to the phone's zone, then to UTC.
      {"wrong case", {.id = id.ann, .from = day, .to = day, .time_zone = "europe/london"}, "America/New_York", 2,
       "2024-03-01T23:59:59Z", "2024-03-02T00:00:00Z"},
      {"no zone", {.id = id.ann, .from = day, .to = day, .time_zone = ""}, "America/New_York", 2, "2024-03-01T23:59:59Z",
       "2024-03-02T00:00:00Z"},
      {"a path", {.id = id.ann, .from = day, .to = day, .time_zone = "../../etc/passwd"}, "America/New_York", 2,
       "2024-03-01T23:59:59Z", "2024-03-02T00:00:00Z"},
      {"spaces around a zone", {.id = id.ann, .from = day, .to = day, .time_zone = " Asia/Tokyo"}, "America/New_York", 2,
       "2024-03-01T23:59:59Z", "2024-03-02T00:00:00Z"},
      {"no zone of the phone's either", {.id = id.ann, .from = day, .to = day, .time_zone = "../../etc/passwd"}, "Nowhere/At_All",
       2, "2024-03-01T00:00:00Z", "2024-03-01T23:59:59Z"},
      // A from after the to is passed on: nothing falls within it.
      {"from after to", {.id = id.ann, .from = "2024-03-02", .to = day, .time_zone = "UTC"}, std::nullopt, 0, "", ""},
      {"only a from", {.id = id.ann, .from = "2024-03-02", .time_zone = "UTC"}, std::nullopt, 2, "2024-03-02T00:00:00Z",
       "2024-03-05T12:00:00Z"},
      // That night Sao Paulo went from 23:59:59 to 01:00, so the day began at 01:00 (03:00 UTC).
      {"a day without its midnight", {.id = id.bob, .from = "2015-10-18", .to = "2015-10-18", .time_zone = "America/Sao_Paulo"},
       std::nullopt, 1, "2015-10-18T03:00:00Z", "2015-10-18T03:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_phone_zone(c.phone_zone);
    auto made = make(c.request);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->counts.total, c.total);
    EXPECT_EQ(made->first, c.first);
    EXPECT_EQ(made->last, c.last);
  }
}

// Cards and group names made of invisible marks and white space only, beside names whose marks sit
// by visible letters. Each chat holds one message of its first member.
//
//   +447700900111  First "\u200E", Last "\u200F"                 chat 1
//   +447700900222  First "\uFEFF\u200B", Organization "Acme"     chat 2
//   +447700900333  First " \u200B ", Last "Kay"                  chat 3
//   +447700900444  First "Zo\u00EB\u200E"                        chat 4
//   group "\u200E \u200F\t\u2060" (111, 333)                     chat 5
//   group "\u200FTrip\u200E" (222, 444)                          chat 6
const test_support::BuiltBackup& invisible_names_backup() {
  static const test_support::BuiltBackup backup = [] {
    test_support::MessagesDbBuilder db;
    std::vector<std::int64_t> handles;
    for (const char* number : {"+447700900111", "+447700900222", "+447700900333", "+447700900444"})
      handles.push_back(db.add_handle({.id = number, .service = "iMessage"}));
    const std::int64_t group = test_support::kGroupChatStyle;
    const std::vector<test_support::ChatRow> chats = {
        {.rowid = 1, .members = {handles[0]}},
        {.rowid = 2, .members = {handles[1]}},
        {.rowid = 3, .members = {handles[2]}},
        {.rowid = 4, .members = {handles[3]}},
        {.rowid = 5, .display_name = "\u200E \u200F\t\u2060", .style = group, .members = {handles[0], handles[2]}},
        {.rowid = 6, .display_name = "\u200FTrip\u200E", .style = group, .members = {handles[1], handles[3]}},
    };
    const std::int64_t date = testing::at(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
    for (const auto& chat : chats)
      db.add_message({.in_chat = db.add_chat(chat), .text = "hello", .handle_id = chat.members[0], .date = date});

    test_support::AddressBookBuilder book;
    book.add_person({.first = "\u200E", .last = "\u200F", .phones = {"+447700900111"}});
    book.add_person({.first = "\uFEFF\u200B", .organization = "Acme", .phones = {"+447700900222"}});
    book.add_person({.first = " \u200B ", .last = "Kay", .phones = {"+447700900333"}});
    book.add_person({.first = "Zo\u00EB\u200E", .phones = {"+447700900444"}});
    return test_support::build_backup({{.relative_path = test_support::kSmsDbPath, .contents = db.bytes()},
                                       {.relative_path = test_support::kAddressBookPath, .contents = book.bytes()}});
  }();
  return backup;
}

struct InvisibleNamesFixture : ExportFixture {
  void SetUp() override { testing::open_copy(session, invisible_names_backup(), ReadingFacts{.contacts = true}); }
};

// A name with nothing visible is no name: the card's next name, or the handle, or the group's
// members name the conversation in the list and in all three files. Marks beside visible letters stay.
TEST_F(InvisibleNamesFixture, NamesOfInvisibleMarksCountAsMissing) {
  struct Case {
    const char* source;
    std::string id;
    std::optional<std::string> name;  // the list item's
    std::string handle;               // the list item's
    std::string title;                // the files'
    std::string drawn;                // the title in the PDF's page header, which draws no direction marks
  };
  const std::string group_title = "Group: Kay and +44 7700 900111";
  const Case cases[] = {
      {"first and last names of marks", "1", std::nullopt, "+44 7700 900111", "+44 7700 900111", "+44 7700 900111"},
      {"a first name of marks before an organisation", "2", "Acme", "+44 7700 900222", "Acme", "Acme"},
      {"a first name of marks and spaces before a last name", "3", "Kay", "+44 7700 900333", "Kay", "Kay"},
      {"a first name with a mark after its letters", "4", "Zo\u00EB\u200E", "+44 7700 900444", "Zo\u00EB\u200E", "Zo\u00EB"},
      {"a group name of marks and white space", "5", std::nullopt, "+44 7700 900333", group_title, group_title},
      {"a group name with marks around its letters", "6", "\u200FTrip\u200E", "+44 7700 900222", "\u200FTrip\u200E", "Trip"},
  };
  auto listed = run_task(run_step(session, [](std::shared_ptr<SessionShared> s) { return list_step(std::move(s), "", false); }));
  ASSERT_TRUE(listed) << listed.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto item = std::find_if(listed->items.begin(), listed->items.end(), [&](const Conversation& i) { return i.id == c.id; });
    ASSERT_NE(item, listed->items.end());
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->handle, c.handle);

    auto made = make({.id = c.id, .time_zone = "UTC"});
    ASSERT_TRUE(made) << made.error().text();
    const std::string text = command_output("cat " + quoted(downloads / made->files[0].name));
    EXPECT_TRUE(text.starts_with("Tarnik Import transcript: " + c.title + "\n")) << text;
    EXPECT_NE(text.find("Messages marked \"to " + c.title + "\""), std::string::npos) << text;
    const std::string pdf = quoted(downloads / made->files[1].name);
    EXPECT_NE(command_output("pdfinfo " + pdf).find("Tarnik Import \u00B7 " + c.title + "\n"), std::string::npos);
    const std::string pdf_text = command_output("pdftotext -enc UTF-8 " + pdf + " -");
    EXPECT_NE(pdf_text.find("Tarnik Import \u00B7 " + c.drawn + "\n"), std::string::npos) << pdf_text;
    const auto manifest = nlohmann::json::parse(command_output("cat " + quoted(downloads / made->files[2].name)));
    EXPECT_EQ(manifest["conversation"]["title"], c.title);
  }
}

// A record that stays (an export's whose folder was away, a copy's whose parts could not be
// removed, a clean-up's removal cut short) names final files by their bytes: the same conversation
// exported again would have the same text transcript. Such a name is not free, in any folder, so
// the sweep that finishes the record leaves the later set whole. The sets were cut after their
// first placing, and the user took the text transcript away; the copy's folder is the same
// Downloads folder under another path.
TEST_F(ExportFixture, ANameARecordHoldsIsPassedOverAndItsSweepLeavesTheLaterSetWhole) {
  const fs::path other_path = dir.path / "stick";
  fs::create_directories(downloads);
  fs::create_directory_symlink(downloads, other_path);
  struct Kept {
    const char* what;
    PlacingKind kind;
    fs::path folder;
    bool said;
  };
  const Kept kepts[] = {
      {"an export's", PlacingKind::export_files, downloads, true},
      {"a copy's", PlacingKind::copy, other_path, false},
      {"a removal's", PlacingKind::removal, {}, false},
  };
  const std::set<std::string> later = {"Ann Lee (2).txt", "Ann Lee (2) transcript.pdf", "Ann Lee (2) manifest.json"};
  for (const Kept& kept : kepts) {
    SCOPED_TRACE(kept.what);
    ASSERT_TRUE(make({.id = id.ann}));
    const MadeExport made = *last_export(shared);
    PlacingRecordContents record{kept.kind, kept.folder, {}, {}, kept.said};
    const fs::path where = kept.kind == PlacingKind::removal ? downloads : kept.folder;
    const std::array<fs::path, 3> paths = {made.text, made.pdf, made.manifest};
    for (std::size_t i = 0; i < 3; ++i) {
      if (kept.kind != PlacingKind::removal)
        record.temporaries.push_back(where / (".tarnik-import-AAAAA" + std::to_string(i) + ".part"));
      record.files.push_back({where / paths[i].filename(), made.identities[i], made.sha256s[i]});
      fs::remove(paths[i]);
      if (i > 0 && kept.kind != PlacingKind::removal) test_support::write_file(record.temporaries[i], test_support::Bytes{1, 2, 3});
    }
    test_support::write_file(work / "placing-AAAAAAAAAAAA", test_support::bytes_of(encode_placing_record(record)));

    auto again = make({.id = id.ann});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->files[0].name, "Ann Lee (2).txt");
    (void)finish_placings(shared, SweepTold::nobody);
    EXPECT_EQ(test_support::entry_names(downloads), later);
    for (const std::string& name : test_support::entry_names(work)) EXPECT_FALSE(name.starts_with("placing-")) << name;
    for (const std::string& name : test_support::entry_names(downloads)) fs::remove(downloads / name);
  }
}

TEST(StartOfDay, MidnightOrTheFirstHourThatExists) {
  using namespace std::chrono;
  auto zone = [](const char* name) { return messages::parse_time_zone(name).value(); };
  auto utc = [](sys_seconds t) { return messages::UtcTime{t, 0}; };

  // zdump lists the moment Sao Paulo's clocks reached 01:00 on 18 October 2015.
  const std::string listing = command_output("zdump -v -c 2015,2016 America/Sao_Paulo");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(listing, found, std::regex(R"(Sun Oct 18 (\d\d):(\d\d):(\d\d) 2015 UT = Sun Oct 18 01:00:00 2015)")))
      << listing;
  const sys_seconds zdump_start = sys_days{2015y / October / 18} + hours(std::stoi(found[1])) + minutes(std::stoi(found[2])) +
                                  seconds(std::stoi(found[3]));
  EXPECT_EQ(start_of_day(zone("America/Sao_Paulo"), 2015y / October / 18), utc(zdump_start));

  const std::tuple<const char*, year_month_day, sys_seconds> cases[] = {
      {"Europe/London", 2024y / March / 1, sys_days{2024y / March / 1}},
      {"Europe/London", 2024y / July / 1, sys_days{2024y / June / 30} + 23h},
      // Havana's clocks went back from 01:00 to 00:00 on 1 November 2015: the earlier midnight.
      {"America/Havana", 2015y / November / 1, sys_days{2015y / November / 1} + 4h},
      {"Pacific/Apia", 2011y / December / 30, sys_days{2011y / December / 29} + 10h},  // a day that never came: 01:00 neither
  };
  for (const auto& [name, day, start] : cases) {
    SCOPED_TRACE(name);
    auto found_start = start_of_day(zone(name), day);
    if (std::string_view(name) == "Pacific/Apia") {
      EXPECT_FALSE(found_start);
      continue;
    }
    EXPECT_EQ(found_start, utc(start));
  }
}

// The marker stays while either of two overlapping exports runs and goes when the last one ends.
TEST_F(ExportFixture, TheMarkerOutlastsOverlappingExports) {
  std::shared_ptr<LockedStore> store = shared.reading.lock()->state.get<CopyState::Opened>()->copy.store;
  ASSERT_TRUE(make({.id = id.bob}));  // lists the rows, so that both exports below go straight to writing
  std::unique_lock held(store->mutex);
  std::vector<std::thread> exports;
  std::vector<Expected<ExportResult, SessionError>> results(2, unexpected(SessionError::other("not run")));
  for (int i = 0; i < 2; ++i) exports.emplace_back([&, i] { results[i] = make({.id = id.ann}); });
  for (int i = 0; i < 1000 && shared.making.lock()->count < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shared.making.lock()->count, 2u);
  EXPECT_TRUE(marker());
  held.unlock();
  for (auto& t : exports) t.join();
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(shared.making.lock()->count, 0u);
  EXPECT_FALSE(marker());
}

// The program's end stops an export under way and waits for it: the export, held before it writes,
// ends stopped once let go, having written nothing, and the wait then ends.
TEST_F(ExportFixture, TheEndStopsTheExportsUnderWayAndWaitsForThem) {
  std::shared_ptr<LockedStore> store = shared.reading.lock()->state.get<CopyState::Opened>()->copy.store;
  ASSERT_TRUE(make({.id = id.bob}));  // lists the rows, so that the export below goes straight to writing
  const std::size_t before = downloads_entries();
  std::unique_lock held(store->mutex);
  Expected<ExportResult, SessionError> result = unexpected(SessionError::other("not run"));
  std::thread exporting([&] { result = make({.id = id.ann}); });
  for (int i = 0; i < 1000 && shared.making.lock()->count < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(shared.making.lock()->count, 1u);
  // Whether the wait said the exports ended, and how many were still under way when it returned.
  std::atomic<int> ended{-1};
  std::atomic<std::uint64_t> running_at_end{~std::uint64_t{0}};
  std::thread ending([&] {
    ended = stop_exports_and_wait(shared);
    running_at_end = shared.making.lock()->count;
  });
  // Once the stop is raised (its flag let go), the export is let go too.
  for (int i = 0; i < 1000 && shared.making.lock()->stop; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(shared.making.lock()->stop);
  held.unlock();
  exporting.join();
  ending.join();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(running_at_end, 0u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the files could not be made");
  EXPECT_EQ(shared.making.lock()->count, 0u);
  EXPECT_EQ(downloads_entries(), before);
  EXPECT_FALSE(marker());
}

// Once the quit has begun, an export asked for is refused before it writes anything.
TEST_F(ExportFixture, AnExportAskedOnceTheQuitHasBegunIsRefused) {
  shared.closing.store(true);  // the quit's step sets it first
  Stages stages;
  auto made = make({.id = id.ann}, stages.sink());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "the session has ended");
  EXPECT_TRUE(stages.seen.empty());
  EXPECT_EQ(shared.making.lock()->count, 0u);
  EXPECT_FALSE(marker());
  EXPECT_EQ(downloads_entries(), 0u);
}

// An export that fails while a partial file lies in the Downloads folder leaves the marker, so that
// the exit sweep and the next launch look there.
TEST_F(ExportFixture, AFailureBesideAPartialFileKeepsTheMarker) {
  fs::create_directories(downloads);
  test_support::write_file(downloads / ".tarnik-import-AbC123.part", test_support::Bytes{'x'});
  test_support::write_file(downloads / "Ann Lee.txt", test_support::Bytes{});
  for (int n = 2; n <= 999; ++n) test_support::write_file(downloads / ("Ann Lee (" + std::to_string(n) + ").txt"), {});
  Stages stages;
  auto made = make({.id = id.ann}, stages.sink());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "the files could not be made");
  EXPECT_EQ(stages.seen, std::vector<std::string>{"transcript"});
  EXPECT_TRUE(marker());
  EXPECT_TRUE(shared.exports.lock()->empty());

  // Once the partial file has gone, the next export's end takes the marker away.
  fs::remove(downloads / ".tarnik-import-AbC123.part");
  ASSERT_TRUE(make({.id = id.bob}));
  EXPECT_FALSE(marker());
}

// Without the marker a kill could leave a partial file that no sweep would look for: no file is made.
TEST_F(ExportFixture, NoMarkerNoFiles) {
  fs::create_directories(work / kMakingFilesMarker / "in the way");
  auto made = make({.id = id.ann});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "the files could not be made");
  EXPECT_EQ(downloads_entries(), 0u);
  EXPECT_EQ(shared.making.lock()->count, 0u);
  fs::remove_all(work / kMakingFilesMarker);
  EXPECT_TRUE(make({.id = id.ann}));
}

// Where a kill cuts a child off: writing the first file of an export, before the second or third
// placing of an export or a saved copy (on the exclusive-rename road or the placeholder road), or
// between two removals of a clean-up.
enum class Cut { writing, placing, removal };
struct KillCase {
  const char* what;
  Cut cut;
  bool copy;         // the set being placed is a saved copy, in a folder the user picked
  bool placeholder;  // the file system offers neither exclusive rename nor links
  int before;        // the call of its kind at which the child is killed, before it is made
  Leftovers answer;  // the next start's first sweep
};
const KillCase kKillCases[] = {
    {"export: the first file being written", Cut::writing, false, false, 2, {.found = true}},
    {"export: before the second placing", Cut::placing, false, false, 2, {.found = true}},
    {"export: before the third placing", Cut::placing, false, false, 3, {.found = true}},
    {"export, placeholders: before the second placing", Cut::placing, false, true, 2, {.found = true}},
    {"export, placeholders: before the third placing", Cut::placing, false, true, 3, {.found = true}},
    {"copy: before the second placing", Cut::placing, true, false, 2, {.found = true}},
    {"copy: before the third placing", Cut::placing, true, false, 3, {.found = true}},
    {"copy, placeholders: before the second placing", Cut::placing, true, true, 2, {.found = true}},
    {"copy, placeholders: before the third placing", Cut::placing, true, true, 3, {.found = true}},
    {"clean-up: between two removals", Cut::removal, false, false, 2, {}},
};
constexpr char kChildCaseVariable[] = "TARNIK_EXPORT_CHILD_CASE";

// The real file system, killing the process (as a crash or a power cut ends it) at the chosen call
// once armed.
class KillingFiles : public core::platform::FileSystem {
 public:
  explicit KillingFiles(const KillCase& c) : case_(c) {}
  std::atomic<bool> armed{false};

  core::platform::FileResult write_all(int fd, std::span<const std::uint8_t> bytes) override {
    // The record's first version is the first write; the first file's bytes the second.
    count(Cut::writing);
    return FileSystem::write_all(fd, bytes);
  }
  core::platform::FileResult remove(const fs::path& path) override {
    if (!path.filename().string().starts_with("placing-")) count(Cut::removal);
    return FileSystem::remove(path);
  }

 protected:
  core::platform::FileResult rename_no_replace_call(const fs::path& from, const fs::path& to) override {
    count(Cut::placing);
    if (case_.placeholder) return unexpected(std::make_error_code(std::errc::not_supported));
    return FileSystem::rename_no_replace_call(from, to);
  }

 private:
  void count(Cut cut) {
    if (armed.load() && cut == case_.cut && ++calls_ == case_.before) kill(getpid(), SIGKILL);
  }
  const KillCase& case_;
  int calls_ = 0;
};

// Run only as the child of the test below: opens the copy and makes the set of its case (for a copy
// or a clean-up, after a whole export), until it is killed.
TEST(ExportChild, DISABLED_CutOffByAKill) {
  const char* place = std::getenv(kChildDirVariable);
  const char* which = std::getenv(kChildCaseVariable);
  ASSERT_TRUE(place && which);
  const fs::path dir = place;
  const KillCase& c = kKillCases[std::stoul(which)];
  auto sim = phone_sim::PhoneSim::on_loopback();
  Session session{testing::config_for(*sim, dir / "work")};
  testing::open_copy(session, testing::conversations_backup(), phone_facts());
  KillingFiles files(c);
  session.shared()->files = &files;
  auto make = [&] {
    auto step = [](std::shared_ptr<SessionShared> s) { return export_step(std::move(s), ExportRequest{.id = "1,2,7"}, nullptr); };
    return run_task(run_step(session, step));
  };
  if (c.copy || c.cut == Cut::removal) {
    ASSERT_TRUE(make());
  }
  files.armed = true;
  if (c.cut == Cut::removal) {
    auto step = [](std::shared_ptr<SessionShared> s) { return clean_up_step(std::move(s), {.files = true}, nullptr); };
    (void)run_task(run_step(session, step));
  } else if (c.copy) {
    // As the save command copies the last export.
    const MadeExport last = *last_export(*session.shared());
    const std::array<test_support::Bytes, 3> bytes = {test_support::read_file(last.text), test_support::read_file(last.pdf),
                                                      test_support::read_file(last.manifest)};
    auto names = transcript::pick_output_names(dir / "stick", last.base_name);
    ASSERT_TRUE(names);
    WorkAreaRecord record(*session.shared(), PlacingKind::copy);
    (void)transcript::write_no_clobber(dir / "stick",
                                       {transcript::FileToWrite{(*names)[0], bytes[0]}, transcript::FileToWrite{(*names)[1], bytes[1]},
                                        transcript::FileToWrite{(*names)[2], bytes[2]}},
                                       files, nullptr, &record);
  } else {
    (void)make();
  }
  _exit(3);  // it was not killed after all
}

// A process killed (SIGKILL) at any instant of making or removing a set leaves nothing of it once
// the next launch's first recovery has run; a file of the user's beside it stays.
TEST(ExportChild, KilledAtAnyInstantThenSwept) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  for (std::size_t i = 0; i < std::size(kKillCases); ++i) {
    const KillCase& c = kKillCases[i];
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const fs::path downloads = dir.path / "Downloads";
    const fs::path stick = dir.path / "stick";
    const fs::path mine = c.copy ? stick : downloads;
    fs::create_directories(downloads);
    fs::create_directories(stick);
    test_support::write_file(mine / "Ann Lee (7).txt", test_support::Bytes{'m', 'i', 'n', 'e'});
    const std::string env_dir = std::string(kChildDirVariable) + "=" + dir.path.string();
    const std::string env_case = std::string(kChildCaseVariable) + "=" + std::to_string(i);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--gtest_filter=ExportChild.DISABLED_CutOffByAKill"),
                      const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
      char* envp[] = {const_cast<char*>(env_dir.c_str()), const_cast<char*>(env_case.c_str()), nullptr};
      execve(self.c_str(), argv, envp);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    const std::set<std::string> before = test_support::entry_names(mine);
    EXPECT_GT(before.size(), 1u) << "the kill left nothing to sweep";
    // The opened copy's run folder would be found too: only the files are in question here.
    for (const std::string& name : test_support::entry_names(dir.path / "work"))
      if (name.starts_with("run-")) fs::remove_all(dir.path / "work" / name);

    auto sim = phone_sim::PhoneSim::on_loopback();
    Session next{testing::config_for(*sim, dir.path / "work")};
    auto swept = run_task(run_step(next, [](std::shared_ptr<SessionShared> s) { return sweep_leftovers(std::move(s)); }));
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, c.answer);
    EXPECT_EQ(test_support::entry_names(mine), std::set<std::string>{"Ann Lee (7).txt"});
    if (c.copy) {
      EXPECT_EQ(test_support::entry_names(downloads), (std::set<std::string>{"Ann Lee.txt", "Ann Lee transcript.pdf", "Ann Lee manifest.json"}));
    }
    EXPECT_FALSE(fs::exists(dir.path / "work" / kMakingFilesMarker));
    for (const std::string& name : test_support::entry_names(dir.path / "work")) EXPECT_FALSE(name.starts_with("placing-")) << name;
  }
}

}  // namespace
}  // namespace tarnik::session
