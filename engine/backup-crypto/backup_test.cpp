// Opening a read backup end to end: a plain and an encrypted backup made by the builder, sealed
// into a run folder as a reading leaves it, open up to a Store whose conversation list is the
// fixture's; then one table of the ways an opening ends otherwise.
#include "engine/backup-crypto/backup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/backup-crypto/manifest_db.hpp"
#include "engine/backup-crypto/test_sources.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/messages/conversations.hpp"
#include "tests/support/address_book.hpp"
#include "tests/support/messages_db.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;
using test_support::BackupFileSpec;
using test_support::RunOptions;

// A phone's messages: two chats in the database file and a third only in its -wal, and an
// address book that names one of the people.
struct Phone {
  test_support::MessagesDbBuilder db;
  test_support::AddressBookBuilder book;
  // Taken once, at the end of the constructor. The backup's files, the expected titles and the
  // expected fingerprints come from these same bytes.
  test_support::WalSnapshot messages;

  // The order of the calls decides which file a row ends up in: what is added before start_wal()
  // is in the database file, what comes after it is in the -wal alone.
  Phone() {
    // The number equals the id of Ann's handle below. That match is what turns her chat's title
    // into "Ann Lee".
    book.add_person({.first = "Ann", .last = "Lee", .phones = {"+447700900123"}});
    auto ann = db.add_handle({.id = "+447700900123", .service = "iMessage"});
    auto bob = db.add_handle({.id = "+447700900999", .service = "SMS"});
    auto ann_chat = db.add_chat({.chat_identifier = "+447700900123", .service_name = "iMessage", .members = {ann}});
    auto group = db.add_chat({.display_name = "Trip", .members = {ann, bob}});
    db.add_message({.guid = "M1", .in_chat = ann_chat, .text = "Hi", .handle_id = ann, .date = 100});
    db.add_message({.guid = "M2", .in_chat = group, .text = "Off we go", .handle_id = bob, .date = 200});
    db.start_wal();
    // Moving this chat above start_wal() would leave the tests passing without the -wal's chat
    // having to be replayed.
    auto bob_chat = db.add_chat({.chat_identifier = "+447700900999", .service_name = "SMS", .members = {bob}});
    db.add_message({.guid = "M3", .in_chat = bob_chat, .text = "New", .handle_id = bob, .date = 300});
    messages = db.wal_snapshot();
  }

  std::vector<BackupFileSpec> files() const {
    // The -wal is given class 4 while the other two keep the default class, so an encrypted
    // opening has to unwrap file keys with two different class keys. The const_cast is defined
    // because the Phone that phone() hands out is not itself a const object.
    return {{.relative_path = test_support::kSmsDbPath, .contents = messages.database},
            {.relative_path = test_support::kSmsDbWalPath, .contents = messages.wal, .protection_class = 4},
            {.relative_path = test_support::kAddressBookPath, .contents = const_cast<Phone*>(this)->book.bytes()}};
  }

  // The conversation list of the same bytes opened straight away.
  std::vector<std::string> expected_titles() {
    // Goes round the backup code altogether, so the titles are an independent reference for what
    // an opening should list. The same 44 is passed to open_backup in open(), which keeps the two
    // lists comparable.
    messages::StoreSources sources;
    sources.sms_db_bytes = messages.database;
    sources.sms_db_wal_bytes = messages.wal;
    sources.address_book_bytes = book.bytes();
    return titles(*messages::open_store(std::move(sources), 44));
  }

  // The fingerprints the opening took while it read or decrypted, against the plain bytes'.
  void expect_fingerprints(const messages::Store& store) {
    // The hash is of the plaintext, so the same values hold for a plain and an encrypted backup; a
    // hash taken over the kept ciphertext would fail here.
    EXPECT_EQ(store.sms_db.sha256, core::sha256_hex(messages.database));
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next line.
    ASSERT_TRUE(store.sms_db_wal);
    EXPECT_EQ(store.sms_db_wal->sha256, core::sha256_hex(messages.wal));
    ASSERT_TRUE(store.address_book);
    EXPECT_EQ(store.address_book->sha256, core::sha256_hex(book.bytes()));
  }
  static std::vector<std::string> titles(const messages::Store& store) {
    std::vector<std::string> out;
    auto rows = messages::list_conversation_rows(store);
    // A list that fails is recorded as a test failure and gives an empty vector, so the caller's
    // comparison fails as well instead of reading a missing value.
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows)
      for (const auto& row : *rows) out.push_back(row.title);
    return out;
  }
};

// Built on the first call and shared by the tests of one run, so a test that added rows to it
// would change what later ones expect.
Phone& phone() {
  static Phone p;
  return p;
}

using Opened = Expected<OpenedBackup, BackupError>;

// For openings that are not to be cancelled: the flag is local and stays false for the whole call.
Opened open(const kept::KeptIndex& index, KeyInput key, bool contacts = true) {
  std::atomic<bool> cancel{false};
  return open_backup(index, std::move(key), cancel, 44, contacts);
}

// One of the three forms of key the tests pass; the others are KeyInput{} for none given and a
// copy of the saved key.
KeyInput password(std::string_view text) { return core::SecureString(text); }

TEST(OpenBackup, PlainAndEncryptedUpToTheConversationList) {
  auto expected = phone().expected_titles();
  // Two chats from the database file and one from the -wal. A count of 2 would mean that the
  // reference itself had missed the -wal.
  ASSERT_EQ(expected.size(), 3u);
  // Without this, a reference and an opening that both failed to use the address book would still
  // agree with each other.
  EXPECT_NE(std::find(expected.begin(), expected.end(), "Ann Lee"), expected.end());

  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    test_support::BackupOptions options;
    if (encrypted) options.password = "swordfish";
    auto backup = test_support::build_backup(phone().files(), options);
    KeptRun run;
    auto index = run.seal(backup);
    // The plain backup gets no key because a password for an unencrypted backup is refused, as the
    // table in EndsOtherwise shows.
    auto opened = open(index, encrypted ? password("swordfish") : KeyInput{});
    ASSERT_TRUE(opened) << opened.error().diagnostic();

    EXPECT_EQ(Phone::titles(opened->store), expected);
    EXPECT_TRUE(opened->address_book_used);
    phone().expect_fingerprints(opened->store);
    // The recorded size is that of the plaintext, even when the kept file is longer by its
    // padding. Equal sizes are also why size_differs is false.
    EXPECT_EQ(opened->store.sms_db.recorded_size, phone().messages.database.size());
    EXPECT_FALSE(opened->store.sms_db.size_differs);
    ASSERT_TRUE(opened->store.sms_db_wal_replay);
    // Shows that the -wal was applied and not merely found; the third title depends on it.
    EXPECT_GT(opened->store.sms_db_wal_replay->frames_applied, 0u);
    using namespace std::chrono;
    // The second field is nanoseconds, here half a second. The comparison is exact, so a date cut
    // to whole seconds would fail.
    EXPECT_EQ(opened->backup_date,
              (messages::UtcTime{sys_seconds{sys_days{year{2025} / January / 1}}, 500'000'000}));
    ASSERT_EQ(opened->apple_key.has_value(), encrypted);
    // What follows concerns the saved key, which a plain backup does not have.
    if (!encrypted) continue;
    EXPECT_EQ(bytes_of(opened->apple_key->bytes()), backup.apple_key);

    // The saved key opens the copy again without the password.
    auto again = open(index, opened->apple_key->copy());
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(Phone::titles(again->store), expected);
  }
}

TEST(OpenBackup, EarlyStopWithoutManifestPlist) {
  auto backup = test_support::build_backup(phone().files());
  KeptRun run;
  // Both settings are needed for this way in. The encryption state has to be known to be false,
  // since an unknown one is refused like an encrypted one, and Manifest.plist has to be absent,
  // since with it an early stop is opened in the ordinary way.
  RunOptions options{.finished = kept::ReadingEnd::EarlyStop, .apple_encrypted_at_start = false,
                     .leave_out = {"Manifest.plist", "Manifest.db"}};
  auto index = run.seal(backup, options);
  // The keep-list names find the files; a password given is not looked at.
  auto opened = open(index, password("ignored"));
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_EQ(Phone::titles(opened->store), phone().expected_titles());
  EXPECT_TRUE(opened->address_book_used);
  phone().expect_fingerprints(opened->store);
  // With both manifests left out there is nothing to take a date, a key or a recorded size from,
  // so they stay empty and the opening still succeeds.
  EXPECT_FALSE(opened->backup_date);
  EXPECT_FALSE(opened->apple_key);
  EXPECT_FALSE(opened->store.sms_db.recorded_size);

  auto sms = read_by_keep_name(index, kSmsDbKeepName, 1000);
  ASSERT_TRUE(sms && *sms);
  EXPECT_EQ((*sms)->bytes(), phone().messages.database);
  // The 1000 bytes asked for on top are reserved up front, so a caller can append that much
  // without the vector moving. A move would leave plaintext behind in the old buffer, which
  // PlainBytes could no longer wipe.
  EXPECT_GE((*sms)->bytes().capacity(), phone().messages.database.size() + 1000);
  // A name that is not in the copy is a success without a value, where open_backup_file gives an
  // error for a path outside its keep-list.
  EXPECT_EQ(read_by_keep_name(index, "HomeDomain-Library/Notes/notes.db").value(), std::nullopt);
  // The keep name joins domain and path with a hyphen. The id made from it has to equal the one
  // made from the two parts, or the kept files would not be found by name.
  EXPECT_EQ(keep_file_id(kSmsDbKeepName), test_support::backup_file_id("HomeDomain", "Library/SMS/sms.db"));
}

TEST(OpenBackup, EndsOtherwise) {
  const Phone& p = phone();
  auto plain = test_support::build_backup(p.files());
  auto encrypted = test_support::build_backup(p.files(), {.password = "pw"});
  // The edited backups are copies, so each differs from a good one just by what is done to it here
  // and the good ones stay usable for other rows.
  auto integer_flag = plain;
  test_support::edit_manifest_plist(integer_flag, [](auto& d) { d.set("IsEncrypted", 1); });
  auto short_manifest_key = encrypted;
  // Takes the key from 44 bytes to the 43 that its row expects in the text.
  test_support::edit_manifest_plist(short_manifest_key, [](auto& d) { d.find("ManifestKey")->data()->pop_back(); });
  // Has two things wrong, the short ManifestKey and an empty keybag. Its row expects the keybag's
  // error, which fixes that the keybag is looked at first.
  auto short_key_bad_keybag = short_manifest_key;
  test_support::edit_manifest_plist(short_key_bad_keybag, [](auto& d) { d.set("BackupKeyBag", core::plist::Data{}); });
  auto not_data = plain;
  test_support::edit_manifest_plist(not_data, [](auto& d) { d.set("ManifestKey", "key"); });

  const std::string wal_path = test_support::backup_file_path("HomeDomain", test_support::kSmsDbWalPath);
  const std::string sms_path = test_support::backup_file_path("HomeDomain", test_support::kSmsDbPath);
  const auto early = kept::ReadingEnd::EarlyStop;
  struct Case {
    const char* name;
    // A reference to one of the backups above, so these have to stay alive while the table is in
    // use.
    const test_support::BuiltBackup& backup;
    RunOptions run;
    // A function and not a value, so that a row makes its key at the moment it is run and open()
    // can take it over by move.
    std::function<KeyInput()> key;
    // The whole text is compared. Outcomes with a kind of their own stand bare, such as
    // PasswordNeeded or NewestMissing, and the rest are wrapped in Failed("..."). A listed -wal
    // that is missing has its own kind, while a missing sms.db is a plain failure.
    std::string diagnostic;
  } cases[] = {
      {"early stop, encrypted at start", plain, {.finished = early, .apple_encrypted_at_start = true, .leave_out = {"Manifest.plist"}},
       [] { return KeyInput{}; }, R"(Failed("an early stop on an encrypted backup"))"},
      {"early stop, not known", plain, {.finished = early, .leave_out = {"Manifest.plist"}}, [] { return KeyInput{}; },
       R"(Failed("an early stop on an encrypted backup"))"},
      {"early stop, no sms.db", plain, {.finished = early, .apple_encrypted_at_start = false, .leave_out = {"Manifest.plist", sms_path}},
       [] { return KeyInput{}; }, R"(Failed("the messages database was not kept"))"},
      {"early stop with Manifest.plist", encrypted, {.finished = early}, [] { return KeyInput{}; }, "PasswordNeeded"},
      {"no Manifest.plist", plain, {.leave_out = {"Manifest.plist"}}, [] { return KeyInput{}; },
       R"(Failed("not in the kept copy: Manifest.plist"))"},
      {"IsEncrypted an integer", integer_flag, {}, [] { return KeyInput{}; },
       R"(Failed("the kept copy is damaged: Manifest.plist IsEncrypted is not true or false"))"},
      {"ManifestKey not data", not_data, {}, [] { return KeyInput{}; },
       R"(Failed("the kept copy is damaged: Manifest.plist ManifestKey is not data"))"},
      {"password, not encrypted", plain, {}, [] { return password("pw"); },
       R"(Failed("a password was given, but this backup is not encrypted"))"},
      {"no password", encrypted, {}, [] { return KeyInput{}; }, "PasswordNeeded"},
      {"wrong password", encrypted, {}, [] { return password("pW"); }, "WrongPassword"},
      {"ManifestKey of 43 bytes", short_manifest_key, {}, [] { return password("pw"); },
       R"(Failed("the kept copy is damaged: ManifestKey is 43 bytes, not 44"))"},
      {"keybag first", short_key_bad_keybag, {}, [] { return password("pw"); },
       "Failed(\"not supported: a backup keybag without DPSL/DPIC (made by iOS before 10.2)\")"},
      {"listed -wal missing", encrypted, {.leave_out = {wal_path}}, [] { return password("pw"); }, "NewestMissing"},
      {"listed -wal missing, plain", plain, {.leave_out = {wal_path}}, [] { return KeyInput{}; }, "NewestMissing"},
      {"listed sms.db missing", encrypted, {.leave_out = {sms_path}}, [] { return password("pw"); },
       "Failed(\"not in the kept copy: HomeDomain/Library/SMS/sms.db (the index lists it, but the kept copy does not have it)\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptRun run;
    auto index = run.seal(c.backup, c.run);
    auto opened = open(index, c.key());
    // An ASSERT ends the whole test, so the rows after one that opens by mistake are not run.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().diagnostic(), c.diagnostic);
  }
}

TEST(OpenBackup, AddressBookLeftOut) {
  auto backup = test_support::build_backup(phone().files(), {.password = "pw"});
  KeptRun run;
  // The index still lists the address book and the copy lacks it. For the -wal the same state ends
  // the opening with NewestMissing; here it opens and the contacts are left out.
  auto without_book = run.seal(backup, {.leave_out = {test_support::backup_file_path("HomeDomain", test_support::kAddressBookPath)}});
  auto opened = open(without_book, password("pw"));
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_FALSE(opened->address_book_used);
  EXPECT_FALSE(opened->store.contact_index);

  auto index = run.seal(backup);
  // Now the address book is in the copy, and the false argument alone keeps it from being used.
  opened = open(index, password("pw"), false);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_FALSE(opened->address_book_used);
}

TEST(OpenBackup, Cancel) {
  // Set before the call: nothing is read, so a copy without Manifest.plist is not even noticed.
  auto plain = test_support::build_backup(phone().files());
  KeptRun run;
  // Had the opening read anything, it would end with "not in the kept copy: Manifest.plist", as in
  // EndsOtherwise. Getting Cancelled shows that the flag is looked at before that.
  auto index = run.seal(plain, {.leave_out = {"Manifest.plist"}});
  std::atomic<bool> cancel{true};
  EXPECT_EQ(error_of(open_backup(index, KeyInput{}, cancel, 44, true)).kind(), BackupError::Kind::Cancelled);

  // Set while the password key is derived, some two billion rounds long.
  auto slow = test_support::build_backup({}, {.password = "pw", .first_stage_rounds = 1});
  // The backup is built with a single round so that making it is quick, and the count is raised
  // afterwards in the finished keybag. It needs no files, as the opening is meant to end during
  // the key derivation.
  test_support::edit_manifest_plist(slow, [&](auto& d) {
    auto& keybag = *d.find("BackupKeyBag")->data();
    // The - 1 drops the literal's closing zero byte, so just the four letters are searched for.
    auto dpic = std::search(keybag.begin(), keybag.end(), std::begin("DPIC"), std::end("DPIC") - 1);
    // The 8 steps over the four letters and the four bytes after them to the value, a big-endian
    // 32-bit number. Two billion still fits, the limit being 4,294,967,295.
    core::write_be<std::uint32_t>(&*(dpic + 8), 2'000'000'000);
  });
  auto slow_index = run.seal(slow);
  std::atomic<bool> later{false};
  // Sets the flag from a second thread, since this one is held inside open_backup. The flag is
  // atomic because both threads use it at once.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = true;
  });
  auto opened = open_backup(slow_index, password("pw"), later, 44, true);
  // Has to come before the ASSERT: a failed one returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  setter.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), BackupError::Kind::Cancelled);
}

}  // namespace
}  // namespace tarnik::backup
