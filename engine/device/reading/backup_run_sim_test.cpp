// Whole readings against the simulated phone, driven step by step as the reading task drives them:
// backups that finish and open up to the conversation list, every other way the phone's side can
// end, stops at each point, the cable coming out, a full disk, a refused pair record and a hostile
// phone. Every ending but a finished one leaves no run folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/backup-crypto/backup.hpp"
#include "engine/core/encoding.hpp"
#include "engine/device-link/pair_record.hpp"
#include "tests/support/driven_reading.hpp"
#include "engine/kept/index_format.hpp"
#include "tests/support/kept_files.hpp"
#include "engine/messages/conversations.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/backup.hpp"
#include "tests/support/command.hpp"
#include "tests/support/messages_db.hpp"
#include "tests/support/run_task.hpp"
#include "tools/phone-sim/backup_exchange.hpp"
#include "tools/phone-sim/phone_sim.hpp"

namespace tarnik::device {
namespace {

namespace fs = std::filesystem;
using core::plist::Dictionary;
using core::plist::Value;
using phone_sim::BackupUpload;
using phone_sim::PhoneScript;
using test::RunEnd;
using test_support::Bytes;
using test_support::run_task;

// Runs whole readings against PhoneSim and checks how they end, what they leave on disk and what
// they report. messages() and built() make the phone's data once for the whole program; upload_of
// turns it into an upload, play queues a script on the simulated phone, and read drives one
// reading and returns its end with the progress events. A script has to be queued before each
// read, as a reading uses one up. Sim carries state from one reading to the next: the phone's
// settings, the facts and the number of readings.
constexpr char kUdid[] = "00008030-SIMULATED01";

// The phone's messages: one chat in the database file and one only in its -wal, and an address book
// that names one of the people.
struct Messages {
  test_support::MessagesDbBuilder db;
  test_support::AddressBookBuilder book;
  test_support::WalSnapshot snapshot;
  Bytes book_bytes;

  Messages() {
    book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123"}});
    auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    auto bob = db.add_handle({.id = "+447700900999", .service = "SMS"});
    auto ann_chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
    db.add_message({.guid = "M1", .in_chat = ann_chat, .text = "Hi", .handle_id = ann, .date = 100});
    // What is written from here on stays in the -wal, so a reader that ignores that file finds
    // Ann's chat and not Bob's.
    db.start_wal();
    auto bob_chat = db.add_chat({.chat_identifier = "+447700900999", .service_name = "SMS", .members = {bob}});
    db.add_message({.guid = "M2", .in_chat = bob_chat, .text = "New", .handle_id = bob, .date = 300});
    snapshot = db.wal_snapshot();
    book_bytes = book.bytes();
  }

  std::vector<test_support::BackupFileSpec> files() const {
    return {{.relative_path = test_support::kSmsDbPath, .contents = snapshot.database},
            {.relative_path = test_support::kSmsDbWalPath, .contents = snapshot.wal, .protection_class = 4},
            {.relative_path = test_support::kAddressBookPath, .contents = book_bytes}};
  }
};

// Built on the first call and shared from then on, so the expected titles and the uploads come
// from the same bytes.
const Messages& messages() {
  static Messages m;
  return m;
}

// Both backups are built on the first call, whichever is asked for. The password has to match the
// one the complete-backup test opens the encrypted backup with.
const test_support::BuiltBackup& built(bool encrypted) {
  static const auto plain = test_support::build_backup(messages().files());
  static const auto sealed = test_support::build_backup(messages().files(), {.password = "swordfish"});
  return encrypted ? sealed : plain;
}

std::vector<std::string> titles(const messages::Store& store) {
  std::vector<std::string> out;
  auto rows = messages::list_conversation_rows(store);
  EXPECT_TRUE(rows) << rows.error().text();
  if (rows)
    for (const auto& row : *rows) out.push_back(row.title);
  return out;
}

// The backup folder's files as the phone sends them, with a file that is not kept beside them.
BackupUpload upload_of(const test_support::BuiltBackup& backup, std::set<std::string> leave_out = {}) {
  BackupUpload upload{.udid = kUdid, .record_size = 4096};
  for (const auto& [path, file] : backup.files)
    if (!leave_out.contains(path)) upload.files[path] = file.bytes;
  // The keep-list does not hold this file, so it is received but must not show up in the run
  // folder. Its 300,000 bytes also make the upload long enough for the cable test to cut it after
  // 150,000.
  upload.generated.push_back({.path = "ff/ff00000000000000000000000000000000000000", .size = 300'000, .seed = 9});
  return upload;
}

struct Reading {
  RunEnd end;
  std::vector<ProgressEvent> events;
};

// The simulated phone with its usbmuxd, trusted by this host; a reading of it into a run folder of
// its work folder.
struct Sim {
  // Attaches a phone and gathers the facts for it: the pair record of a newly trusted host, the id
  // that attach returned, and a backend that talks to the simulator's usbmuxd socket. A pair
  // record that does not parse throws, which fails the test before a reading starts.
  explicit Sim(phone_sim::PhoneSpec spec = phone_sim::phone_spec(kUdid)) {
    id = sim->attach(std::move(spec));
    auto record = link::pairing_file_from_bytes(sim->trust_new_host(id, "HOST-1").xml);
    if (!record) throw std::runtime_error(record.error().text());
    facts.udid = kUdid;
    facts.device = {kUdid, id};
    facts.pairing = std::move(*record);
    facts.backend = std::make_shared<UsbmuxBackend>(
        link::UsbmuxdEndpoint{link::UsbmuxdEndpoint::UnixSocket{sim->socket_path().string()}});
  }

  // Appends the script to the phone's queue; a reading takes one, so calls to play and read pair
  // up.
  void play(PhoneScript script) {
    sim->with_phone(id, [&](phone_sim::PhoneSpec& p) { p.backup_scripts.push_back(std::move(script)); });
  }

  // Each reading goes into a run folder of its own.
  Reading read(ReadingOptions options = {}, std::function<void(EnvHooks&)> adjust = {}, StopSignal* stop = nullptr) {
    // The first reading gets the suffix 11, the second 12 and so on, so a folder left by one
    // reading is not mistaken for the next one's.
    run = dir.path / "work" / ("run-00000000000000" + std::to_string(10 + ++readings));
    auto [sender, receiver] = core::async::unbounded_channel<ProgressEvent>();
    StopSignal own;
    test::TestReading reading{facts, run, key.copy(), options, stop ? stop : &own, std::move(sender),
                              [adjust](EnvHooks& hooks) {
                                hooks.keep_awake = [] { return KeepAwake(); };
                                if (adjust) adjust(hooks);
                              }};
    Reading result{run_task(test::drive_reading(reading)), {}};
    reading.progress = core::async::unbounded_channel<ProgressEvent>().first;  // the reading's sender goes
    // The reading is over by now and the events are read from what the channel has stored. This
    // works because the channel is unbounded, so the reading never had to wait for a reader.
    result.events = run_task(test::drain_events(receiver));
    return result;
  }

  // Every file left in the last reading's run folder, relative to it.
  std::set<std::string> run_files() const {
    // The directory iterator throws when run does not exist, so this is for readings that finished
    // and kept their folder.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(run))
      if (!entry.is_directory()) files.insert(entry.path().lexically_relative(run).generic_string());
    return files;
  }

  // Declared before sim because the socket lies in this folder: members are built in this order
  // and destroyed in reverse, so the simulator is gone before its folder is.
  test_support::TempDir dir;
  std::unique_ptr<phone_sim::PhoneSim> sim = phone_sim::PhoneSim::on_unix_socket(dir.path / "usbmuxd");
  std::uint32_t id = 0;
  DeviceFacts facts;
  fs::path run;  // of the last reading
  int readings = 0;
  kept::CopyKey key = kept::testing::test_key(5);
};

// Gives the ending as a T, or throws with a description of the ending that came instead, since
// there is then no T to return. The reference points into reading, so reading has to outlive it.
template <class T>
const T& expect_end(const Reading& reading) {
  if (!std::holds_alternative<T>(reading.end)) throw std::runtime_error("the reading ended " + test::describe(reading.end));
  return std::get<T>(reading.end);
}

// Reads four backups in turn and checks each from three sides: the files on disk against the
// index, the index through a separate reader, and the opened store against titles taken straight
// from the source databases.
TEST(BackupRunOnTheSimulatedPhone, CompleteBackupsOpenUpToTheConversationList) {
  std::vector<std::string> expected;
  {
    messages::StoreSources sources;
    sources.sms_db_bytes = messages().snapshot.database;
    sources.sms_db_wal_bytes = messages().snapshot.wal;
    sources.address_book_bytes = messages().book_bytes;
    expected = titles(*messages::open_store(std::move(sources), 44));
    // One chat from the database and one from the -wal; a single title would mean the -wal was not
    // read.
    ASSERT_EQ(expected.size(), 2u);
  }
  struct Case {
    bool encrypted;
    bool contacts;
    bool tls;  // on the service stream
  };
  Sim s;
  // In these four of the eight combinations, any two of the three settings still take each of
  // their four value pairs once.
  for (const Case c : {Case{false, true, false}, Case{true, true, true}, Case{false, false, true},
                       Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << "encrypted " << c.encrypted << ", contacts " << c.contacts << ", TLS " << c.tls);
    s.sim->with_phone(s.id, [&](phone_sim::PhoneSpec& p) { p.service_tls = c.tls; });
    const auto& backup = built(c.encrypted);
    s.play(phone_sim::whole_backup(upload_of(backup)));
    ReadingOptions options{.contacts = c.contacts,
                           .has_backup_password = c.encrypted ? kBackupPassword : kNoBackupPassword};
    Reading reading = s.read(options);
    const auto& finished = expect_end<ReadFinished>(reading);
    EXPECT_EQ(finished.index.fields,
              (kept::KeptIndexFields{kUdid, kept::ReadingEnd::Complete, c.encrypted}));

    // The progress: WaitPasscode once, before any snapshot.
    ASSERT_FALSE(reading.events.empty());
    EXPECT_TRUE(std::holds_alternative<WaitPasscode>(reading.events.front()));
    EXPECT_EQ(std::count_if(reading.events.begin(), reading.events.end(),
                            [](const ProgressEvent& e) { return std::holds_alternative<WaitPasscode>(e); }),
              1);

    // Only the keep-list's files are on disk, each listed, and their fingerprints are sha256sum's of
    // the builder's files.
    test_support::TempDir plain;
    test_support::write_backup_folder(backup, plain.path);
    // The index file lies in the run folder too but is not among its own entries, so it is put in
    // by hand.
    std::set<std::string> listed{kept::index_format::kFileName};
    std::set<std::string> names;
    for (const auto& [path, file] : finished.index.files) {
      listed.insert(file.entry.physical);
      names.insert(path);
      // sha256sum prints 64 hex digits before the file name, and the comparison takes just those.
      // The plain folder holds the builder's own files, so this checks the hash of what went into
      // the sealed copy without opening that copy.
      std::string sum = test_support::command_output("sha256sum " + (plain.path / path).string());
      EXPECT_EQ(sum.substr(0, 64), core::hex_encode(file.entry.sha256)) << path;
      EXPECT_TRUE(file.entry.confirmed) << path;
    }
    // Equality works both ways: a listed file missing from disk fails, and so does a stray one,
    // such as the file upload_of adds.
    EXPECT_EQ(s.run_files(), listed);
    std::set<std::string> wanted{"Manifest.db", "Manifest.plist", "Status.plist",
                                 test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath),
                                 test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbWalPath)};
    if (c.contacts)
      wanted.insert(test_support::backup_file_path(test_support::kHomeDomain, test_support::kAddressBookPath));
    EXPECT_EQ(names, wanted);

    // PyNaCl reads the index as it lies on disk.
    auto json = nlohmann::ordered_json::parse(kept::testing::oracle(
        "index " + kept::testing::key_hex(s.key) + " " + (s.run / kept::index_format::kFileName).string()));
    EXPECT_EQ(json["Finished"], "complete");
    EXPECT_EQ(json["Files"].size(), wanted.size());

    std::atomic<bool> cancel{false};
    backup::KeyInput key;
    if (c.encrypted) key = core::SecureString("swordfish");
    auto opened = backup::open_backup(finished.index, std::move(key), cancel, 44, c.contacts);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    auto seen = titles(opened->store);
    // The expected titles were made with the address book, so they can be compared only when the
    // contacts were kept; otherwise the number of chats has to do.
    if (c.contacts) EXPECT_EQ(seen, expected);
    else EXPECT_EQ(seen.size(), expected.size());
  }
}

// Plays one script per case and checks the ending by its kind. An ending other than Finished
// leaves the switch and must have removed its run folder; a finished one is opened and skips that
// check.
TEST(BackupRunOnTheSimulatedPhone, EachWayThePhonesSideEnds) {
  const std::string messages_path =
      test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath);
  enum class Want { Finished, ReadFailed, NoStatus, DeviceRefused, Refused };
  struct Case {
    const char* name;
    std::function<PhoneScript()> script;
    ReadingOptions options;
    Want want;
    std::optional<kept::ReadingEnd> finished;
    std::string text;  // the failure's text, the refusal's description
  };
  const auto& plain = built(false);
  const std::vector<Case> cases = {
      {"205 with the needed files", [&] { return phone_sim::whole_backup(upload_of(plain), 205, "Some files failed"); }, {},
       Want::Finished, kept::ReadingEnd::After205, ""},
      {"205 without Manifest.db", [&] { return phone_sim::whole_backup(upload_of(plain, {"Manifest.db"}), 205, "Some files failed"); },
       {}, Want::DeviceRefused, std::nullopt, "Some files failed"},
      {"0 without Manifest.db", [&] { return phone_sim::whole_backup(upload_of(plain, {"Manifest.db"}), 0); }, {}, Want::ReadFailed,
       std::nullopt, "The reading ended without Manifest.db arriving whole."},
      {"another code", [&] { return phone_sim::whole_backup(upload_of(plain), 105, "Not enough space"); }, {}, Want::Refused,
       std::nullopt, "Not enough space"},
      {"a disconnect without a status",
       [&] {
         PhoneScript script;
         phone_sim::open_backup(script, kUdid);
         phone_sim::upload_backup(script, upload_of(plain));
         return phone_sim::disconnect(script);
       },
       {}, Want::NoStatus, std::nullopt, ""},
      {"the early stop on a phone that does not encrypt",
       [&] {
         // The messages database, then a file that is not kept: Manifest.db never arrives.
         return phone_sim::whole_backup(upload_of(plain, {"Manifest.db", "Manifest.plist", "Status.plist"}));
       },
       {.early_stop = true, .has_backup_password = kNoBackupPassword}, Want::Finished, kept::ReadingEnd::EarlyStop,
       ""},
      {"a file under Snapshot/ and again in place",
       [&] {
         PhoneScript script;
         phone_sim::open_backup(script, kUdid);
         BackupUpload early = upload_of(plain);
         early.under_snapshot = true;
         // Three bytes in place of the real database. The second upload brings the real one, and
         // the size check on the kept entry tells which of the two was kept: the early copy would
         // give 3.
         early.files[messages_path] = Bytes{'o', 'l', 'd'};
         early.generated.clear();
         phone_sim::upload_backup(script, early);
         BackupUpload again{.udid = kUdid, .record_size = 4096};
         again.files[messages_path] = plain.files.at(messages_path).bytes;
         phone_sim::upload_backup(script, again);
         return phone_sim::finish_backup(script, 0);
       },
       {}, Want::Finished, kept::ReadingEnd::Complete, ""},
  };
  Sim s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.play(c.script());
    Reading reading = s.read(c.options);
    switch (c.want) {
      case Want::Finished: {
        const auto& finished = expect_end<ReadFinished>(reading);
        EXPECT_EQ(finished.index.fields.finished, *c.finished);
        std::atomic<bool> cancel{false};
        auto opened = backup::open_backup(finished.index, backup::NoKey{}, cancel, 44, false);
        ASSERT_TRUE(opened) << opened.error().diagnostic();
        // Holds for the early stop too, where Manifest.db was never sent: what was kept by then
        // must be enough to list chats.
        EXPECT_FALSE(titles(opened->store).empty());
        const auto& kept_messages = finished.index.files.at(messages_path);
        EXPECT_EQ(kept_messages.entry.size, plain.files.at(messages_path).bytes.size());
        // Goes on to the next case, past the folder check after the switch, because a finished
        // reading keeps its run folder.
        continue;
      }
      case Want::ReadFailed: {
        const auto& failed = expect_end<ReadFailed>(reading);
        EXPECT_EQ(failed.text, c.text);
        EXPECT_TRUE(failed.removal.gone);
        break;
      }
      case Want::NoStatus:
        expect_end<test::RunFailed>(reading);
        break;
      case Want::DeviceRefused: {
        const auto& refused = expect_end<ReadDeviceRefused>(reading);
        EXPECT_EQ(refused.description, c.text);
        EXPECT_EQ(refused.code, 205);
        EXPECT_TRUE(refused.removal.gone);
        break;
      }
      case Want::Refused: {
        const auto& refused = expect_end<test::RunRefused>(reading);
        EXPECT_EQ(refused.code, 105);
        EXPECT_EQ(refused.description, c.text);
        break;
      }
    }
    EXPECT_FALSE(fs::exists(s.run));
  }
}

// Covers both ways reading_device picks an attachment. First the facts hold an id that is not
// attached, so the reading finishes only if the listing supplied the current one; then the listing
// gives no answer, and the facts' id, set right again, must serve.
TEST(BackupRunOnTheSimulatedPhone, FindsThePhoneUnderANewIdElseReadsTheFactsDevice) {
  Sim s;
  const std::string messages_path =
      test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath);
  // The facts were read on an earlier attachment: usbmuxd lists the phone under another id now.
  s.facts.device.device_id = s.id + 100;
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  expect_end<ReadFinished>(s.read());

  // usbmuxd says nothing within 5 s (its answer announces more than it sends): the facts' device.
  s.facts.device.device_id = s.id;
  s.sim->set_usbmuxd_raw_answer("ListDevices", {0xE8, 0x03, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  const auto start = std::chrono::steady_clock::now();
  expect_end<ReadFinished>(s.read());
  // Less than five seconds would mean that the listing ended early and the time limit was not what
  // got tested. The test therefore takes at least that long.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kListingLimit);
}

// The phone's first upload message, a few bytes of the messages database, and then nothing: it
// waits for a frame the host never sends.
PhoneScript stalls_mid_upload() {
  PhoneScript script;
  phone_sim::open_backup(script, kUdid);
  const auto& database = built(false).files.at(
      test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath));
  test_support::UploadStream upload;
  // The file is left without done() and the stream without end(), so the host goes on waiting for
  // the rest. Taking the first 1000 bytes needs a database at least that long.
  upload.file(std::string(kUdid) + "/" +
              test_support::backup_file_path(test_support::kHomeDomain, test_support::kSmsDbPath))
      .data(std::span(database.bytes).first(1000));
  script.send(phone_sim::dl_message("DLMessageUploadFiles",
                                    {Value(Dictionary()), Value(10.0), Value(std::uint64_t{1'000'000})}))
      .send_upload(upload)
      .expect();
  return script;
}

// Stops readings at three points and checks that they end as stopped with the reason given, leave
// no folder, and have written no more frames than that point of the exchange allows.
TEST(BackupRunOnTheSimulatedPhone, AStopBeforeDuringOrAfterTheVersionExchange) {
  Sim s;
  // Set once the service has started, before the exchange: the tool writes nothing on the stream.
  StopSignal before;
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  Reading stopped = s.read({}, [&before](EnvHooks&) { before.request(StopReason::Quit); }, &before);
  EXPECT_EQ(expect_end<test::RunStopped>(stopped).reason, StopReason::Quit);
  EXPECT_FALSE(fs::exists(s.run));
  auto log = s.sim->log_after_backups(s.id, 1);
  EXPECT_TRUE(log.backups.at(0).frames.empty());

  struct Case {
    const char* name;
    PhoneScript script;
    std::size_t most_frames;  // the host wrote no more than these
    bool mid_upload;          // the messages database had started arriving
  };
  PhoneScript exchange_stalls;
  exchange_stalls
      .send(phone_sim::dl_message("DLMessageVersionExchange", {Value(std::int64_t{300}), Value(std::int64_t{0})}))
      .expect()
      .expect();
  // One backup is already in the log from the reading above. The counter goes up before it is
  // used, so the two cases wait for 2 and 3 backups and look at entries 1 and 2.
  std::size_t played = 1;
  for (const Case& c : {Case{"during the exchange", exchange_stalls, 1, false}, Case{"mid-upload", stalls_mid_upload(), 3, true}}) {
    SCOPED_TRACE(c.name);
    s.play(c.script);
    StopSignal stop;
    // The stop comes once the phone has taken its script (a loaded machine may take long to get
    // there) and has had a moment to reach the stall.
    std::thread stopper([&stop, &s] {
      bool taken = false;
      // Polls up to 12,000 times with 10 ms between, about two minutes. play filled the queue
      // before this thread started, so an empty queue means the phone has taken the script.
      for (int i = 0; i < 12000 && !taken; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        s.sim->with_phone(s.id, [&taken](phone_sim::PhoneSpec& p) { taken = p.backup_scripts.empty(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      stop.request(StopReason::Stop);
    });
    Reading reading = s.read({}, {}, &stop);
    // Joined before the checks: expect_end may throw, and destroying a thread that can still be
    // joined ends the whole program.
    stopper.join();
    EXPECT_EQ(expect_end<test::RunStopped>(reading).reason, StopReason::Stop);
    EXPECT_FALSE(fs::exists(s.run));
    // Shows that the stop came where the case says: without MessagesStarted the mid-upload case
    // would have been stopped before the upload.
    const bool messages_started = std::any_of(reading.events.begin(), reading.events.end(), [](const auto& e) {
      return std::holds_alternative<MessagesStarted>(e);
    });
    EXPECT_EQ(messages_started, c.mid_upload);
    log = s.sim->log_after_backups(s.id, ++played);
    EXPECT_LE(log.backups.at(played - 1).frames.size(), c.most_frames);
  }
}

TEST(BackupRunOnTheSimulatedPhone, AFullDiskAndTheCableComingOutMidUpload) {
  Sim s;
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  Reading full = s.read({}, [](EnvHooks& hooks) {
    hooks.space_check_step = 1;
    hooks.free_space = [](const fs::path&) -> Expected<std::uint64_t, core::IoError> { return 4096; };
  });
  EXPECT_EQ(expect_end<test::RunKeepFailed>(full).failure.kind, KeepFailure::Kind::DiskFull);
  EXPECT_FALSE(fs::exists(s.run));

  // The upload carries some 300 KB: the cable comes out in its middle.
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  // Set after the first reading so that the full-disk case keeps its cable. The large file from
  // upload_of carries the upload past this limit.
  s.sim->with_phone(s.id, [](phone_sim::PhoneSpec& p) { p.cable_out_after = 150'000; });
  Reading out = s.read();
  EXPECT_EQ(expect_end<test::RunCableOut>(out).listed, StillListed::Gone);
  EXPECT_FALSE(fs::exists(s.run));
}

// Gives the facts a private key from a second pairing while the rest of the record stays from the
// first, so key and certificate do not belong together. The failure still counts as a cable
// ending, and the listed field is what tells it apart from an unplugged phone.
TEST(BackupRunOnTheSimulatedPhone, AHostKeyThatIsNotItsCertificatesWithThePhoneStillListed) {
  Sim s;
  auto other = link::pairing_file_from_bytes(s.sim->trust_new_host(s.id, "HOST-2").xml);
  ASSERT_TRUE(other);
  s.facts.pairing.host_private_key = other->host_private_key.copy();
  s.play(phone_sim::whole_backup(upload_of(built(false))));
  Reading reading = s.read();
  // Not reported as unplugged: the phone is still there.
  EXPECT_EQ(expect_end<test::RunCableOut>(reading).listed, StillListed::Listed);
  EXPECT_FALSE(fs::exists(s.run));
}

// Plays scripts with climbing paths, false lengths and broken frames, one reading for each. How a
// reading ends is left open; what must hold is that its folder remains exactly when it finished
// and that nothing lies outside the run folders.
TEST(BackupRunOnTheSimulatedPhone, AHostilePhoneWritesNothingOutsideTheRunFolder) {
  const std::string udid_slash = std::string(kUdid) + "/";
  auto upload_message = [](std::uint64_t size) {
    return phone_sim::dl_message("DLMessageUploadFiles", {Value(Dictionary()), Value(10.0), Value(size)});
  };
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::function<void(PhoneScript&)> play;  // after the version exchange and the request
  };
  const std::vector<Case> cases = {
      {"paths that climb",
       [&](PhoneScript& script) {
         test_support::UploadStream up;
         up.file(udid_slash + "../../../escape/Manifest.db").data("climbed").done();
         up.file("/../../escape-too/Manifest.plist").data("climbed").done();
         up.end();
         // 14 is the length of the two files' contents together, 7 bytes each for "climbed".
         script.send(upload_message(14)).send_upload(up).expect();
         script.send(phone_sim::dl_message("DLMessageCreateDirectory", {Value("../../escape-dir")})).expect();
         phone_sim::finish_backup(script, 0);
       }},
      {"a NUL in a path",
       [&](PhoneScript& script) {
         test_support::UploadStream up;
         // The length is given because a plain C string would end at the NUL, and the path would
         // arrive as an ordinary Manifest.db.
         up.file(udid_slash + std::string("Manifest.db\0../../escape", 25)).data("x").done().end();
         script.send(upload_message(1)).send_upload(up).expect();
       }},
      {"a name of 4 GB",
       [&](PhoneScript& script) {
         test_support::UploadStream up;
         // Just the eleven bytes of Manifest.db follow the announced length, so a reader that
         // believed it would wait for some 4 GB.
         up.raw(Bytes{0, 0, 0, 1, 'a', 0xFF, 0xFF, 0xFF, 0xF0}).raw(bytes("Manifest.db"));
         script.send(upload_message(1)).send_upload(up).expect();
       }},
      {"a record of 4 GB",
       [&](PhoneScript& script) {
         test_support::UploadStream up;
         up.file(udid_slash + "Manifest.db").record(0xFFFFFFFF, 0x0C, bytes("short"));
         script.send(upload_message(1)).send_upload(up);
       }},
      {"a frame that is no property list",
       [&](PhoneScript& script) { script.send_raw(test_support::dl_frame_around(bytes("not a plist"))).expect(); }},
      {"a frame of 4 GB", [&](PhoneScript& script) { script.send_raw(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}).expect(); }},
  };
  // One simulator serves the whole list, so the folder walk also covers what earlier cases left
  // behind.
  Sim s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneScript script;
    phone_sim::open_backup(script, kUdid);
    c.play(script);
    s.play(std::move(script));
    Reading reading = s.read();
    SCOPED_TRACE(test::describe(reading.end));
    // Ties the folder to the ending both ways: it must exist after a finished reading and be gone
    // after any other.
    EXPECT_EQ(fs::exists(s.run), std::holds_alternative<ReadFinished>(reading.end));
    // Nothing but the socket and run folders beside the work folder, and nothing climbed out of one.
    for (const auto& entry : fs::recursive_directory_iterator(s.dir.path)) {
      const std::string place = entry.path().lexically_relative(s.dir.path).generic_string();
      EXPECT_TRUE(place == "usbmuxd" || place == "work" || place.starts_with("work/run-")) << place;
      // The check before this one lets through whatever lies under a run folder; this one also
      // refuses a climbing name that was kept inside one.
      EXPECT_EQ(place.find("escape"), std::string::npos) << place;
    }
  }
}

}  // namespace
}  // namespace tarnik::device
