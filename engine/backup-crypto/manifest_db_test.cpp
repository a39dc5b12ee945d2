// Manifest.db through the private VFS: the builder's index answers the wanted files, plain and
// encrypted; the header checks, the two queries and the record are each held to their texts by a
// table; a failing kept copy shows through SQLite as itself; and every opening has its own VFS,
// gone when the call returns.
#include "engine/backup-crypto/manifest_db.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "engine/backup-crypto/test_sources.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;
using test_support::BackupFileSpec;
using test_support::FixtureDatabase;

// The fileIDs come from the function the lookup itself uses, so the tests compare against the same
// hashes the lookup computes. value() would fail before any test runs if hashing did.
const std::string kSmsId = file_id_of("HomeDomain", "Library/SMS/sms.db").value();
const std::string kWalId = file_id_of("HomeDomain", "Library/SMS/sms.db-wal").value();

// Three of the five wanted files: sms.db-shm and the address book's -wal are left out so that
// their entries come back empty. The address book has no contents, to show that an empty file is
// still listed.
std::vector<BackupFileSpec> files() {
  return {{.relative_path = "Library/SMS/sms.db", .contents = Bytes(5000, 1)},
          {.relative_path = "Library/SMS/sms.db-wal", .contents = Bytes(70, 2), .protection_class = 4},
          {.relative_path = "Library/AddressBook/AddressBook.sqlitedb", .contents = {}}};
}

// Manifest.db of a backup of files(), as a source; `edit` changes its rows first.
MemorySource plain_source(std::function<void(FixtureDatabase&)> edit = {}) {
  // Only Manifest.db is copied into the source, so a lookup that touched another backed-up file
  // would fail.
  auto backup = test_support::build_backup(files(), {.edit_manifest_db = std::move(edit)});
  MemorySource source;
  source.files["Manifest.db"] = backup.files.at("Manifest.db").bytes;
  return source;
}

using Lookup = Expected<std::vector<ManifestEntry>, BackupError>;

// A null key means a plain index. A given key must hold at least 32 bytes, because the span is
// built from its pointer with a fixed length.
Lookup lookup(const MemorySource& source, const Bytes* key = nullptr) {
  std::optional<std::span<const std::uint8_t, 32>> k;
  if (key) k.emplace(key->data(), 32);
  return lookup_manifest_files(source, k, wanted_manifest_files());
}

// Runs the same expectations over a plain and an encrypted backup, so that decryption may change
// nothing in the result but the presence of the per-file keys.
TEST(ManifestDb, FindsTheWantedFiles) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    test_support::BackupOptions options;
    if (encrypted) options.password = "pw";
    auto backup = test_support::build_backup(files(), options);
    MemorySource source;
    source.files["Manifest.db"] = backup.files.at("Manifest.db").bytes;
    auto entries = lookup(source, encrypted ? &backup.manifest_db_key : nullptr);
    ASSERT_TRUE(entries) << entries.error().text();
    // One entry for each wanted file, listed or not, which is what lets the checks below go by
    // position.
    ASSERT_EQ(entries->size(), 5u);

    const auto& sms = (*entries)[0];
    EXPECT_EQ(sms.file_id, kSmsId);
    ASSERT_TRUE(sms.record);
    EXPECT_EQ(sms.record->size, 5000u);
    EXPECT_EQ(sms.record->protection_class, 3u);
    EXPECT_EQ(sms.record->relative_path, "Library/SMS/sms.db");
    // The plain backup's record must have no key and the encrypted one's must have one.
    EXPECT_EQ(sms.record->encryption_key.has_value(), encrypted);
    if (encrypted) {
      EXPECT_EQ(sms.record->encryption_key->size(), 44u);
    }
    EXPECT_EQ((*entries)[1].file_id, kWalId);
    EXPECT_EQ((*entries)[1].record->protection_class, 4u);
    EXPECT_EQ((*entries)[2], ManifestEntry{});  // sms.db-shm is not listed
    // An empty file has a record of size 0, unlike the absent files on either side, which have no
    // record at all.
    EXPECT_EQ((*entries)[3].record->size, 0u);
    EXPECT_EQ((*entries)[4], ManifestEntry{});
  }
}

// Each case changes as little as possible in a good database, so that the check named by its text
// is the one that fails. The two stale cases must succeed.
TEST(ManifestDb, ChecksTheHeaderFirst) {
  const Bytes database = plain_source().files["Manifest.db"];
  // The expected texts below speak of 4096-byte pages, so the fixture has to use that size.
  ASSERT_EQ(database.size() % 4096, 0u);
  // Takes the database by value and returns the changed copy, so cases do not affect each other
  // and two patches can be nested.
  auto patch = [](Bytes out, std::size_t offset, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
  };
  auto with = [&](std::size_t offset, std::vector<std::uint8_t> bytes) { return patch(database, offset, bytes); };
  auto u32 = [](std::uint32_t v) {
    std::vector<std::uint8_t> out(4);
    core::write_be(out.data(), v);
    return out;
  };
  // 512 extra bytes are a possible page of their own but only an eighth of a 4096-byte one, so the
  // length stops being a whole number of pages.
  Bytes extended = database;
  extended.resize(database.size() + 512);
  // Writing counter + 1 at offset 92 makes the two numbers differ, which marks the page count as
  // stale. The count of 1000 is then ignored, though the same count is refused when they agree.
  const std::uint32_t counter = *core::read_be<std::uint32_t>(database, 24);
  struct Case {
    const char* name;
    Bytes database;
    std::optional<std::string> detail;  // none: the lookup succeeds
  } cases[] = {
      {"511 bytes", Bytes(511), "Manifest.db is too small to be a database"},
      {"not SQLite", with(0, {'s'}), "Manifest.db did not decrypt to an SQLite database"},
      {"page size 0", with(16, {0, 0}), "Manifest.db has an impossible page size (0)"},
      {"page size 1000", with(16, {0x03, 0xE8}), "Manifest.db has an impossible page size (1000)"},
      {"page size 1 is 65536", with(16, {0, 1}),
       fmt::format("Manifest.db is {} bytes, not a whole number of 65536-byte pages", database.size())},
      {"part of a page", extended,
       fmt::format("Manifest.db is {} bytes, not a whole number of 4096-byte pages", extended.size())},
      {"page count too large", with(28, u32(1000)), "Manifest.db is shorter than its header says (1000 pages of 4096 bytes)"},
      {"stale page count", with(92, u32(counter + 1)), std::nullopt},
      {"stale large page count", patch(with(92, u32(counter + 1)), 28, u32(1000)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source;
    source.files["Manifest.db"] = c.database;
    auto entries = lookup(source);
    if (!c.detail) {
      EXPECT_TRUE(entries) << entries.error().text();
      continue;
    }
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), BackupError::Kind::Damaged);
    EXPECT_EQ(entries.error().detail(), *c.detail);
  }
}

// Damage to the encrypted file is caught at three stages: its length before decryption, its
// padding when it is opened, and the SQLite header once decrypted.
TEST(ManifestDb, EncryptedIndexThatWillNotOpen) {
  const Bytes key(32, 9);
  // 1024 bytes pass the minimum size of 512, so it is the missing SQLite signature that is
  // reported.
  Bytes not_sqlite(1024, 'x');
  // The last byte of a padded block gives the number of padding bytes, from 1 to 16, so ending in
  // 0 makes the padding invalid.
  Bytes bad_padding(32, 0x10);
  bad_padding[31] = 0;
  // 33 bytes are two blocks of 16 and one byte over, so that case is refused by its length alone.
  struct Case {
    Bytes kept;
    std::string detail;
  } cases[] = {
      {{}, "Manifest.db is empty"},
      {Bytes(33), "Manifest.db is 33 bytes, not a whole number of 16-byte blocks (cut short?)"},
      {aes_cbc_encrypt(key, bad_padding, false), "Manifest.db's last block does not end with valid padding (cut short or damaged?)"},
      {aes_cbc_encrypt(key, not_sqlite), "Manifest.db did not decrypt to an SQLite database"},
  };
  for (const auto& c : cases) {
    MemorySource source;
    source.files["Manifest.db"] = c.kept;
    EXPECT_EQ(error_of(lookup(source, &key)).detail(), c.detail);
  }
  // With no Manifest.db at all the lookup already fails when asking for its size, and the error
  // names the file as not kept instead of damaged.
  MemorySource none;
  EXPECT_EQ(error_of(lookup(none)).text(), "not in the kept copy: Manifest.db");
}

// Each case edits the rows of a good index so that one rule of the lookup is broken, and expects
// that rule's text. A record that merely lacks its path is checked at the end as acceptable.
TEST(ManifestDb, RowsAndRecordsThatDisagree) {
  const std::string sms_row = fmt::format("fileID = '{}'", kSmsId);
  // The statement is captured by copy because the returned function runs later, when the parameter
  // is gone.
  auto sql = [](std::string statement) { return [statement](FixtureDatabase& db) { db.exec(statement); }; };
  // Replaces the sms.db row by one that keeps its fileID, domain and path, so that only the record
  // built from spec can cause a failure. Everything is captured by copy for the later call.
  auto record = [&](test_support::FileRecordSpec spec) {
    return [=](FixtureDatabase& db) {
      db.exec("DELETE FROM Files WHERE " + sms_row);
      db.insert("Files", {{"fileID", kSmsId}, {"domain", "HomeDomain"}, {"relativePath", "Library/SMS/sms.db"},
                          {"flags", std::int64_t{1}}, {"file", test_support::file_record_bytes(spec)}});
    };
  };
  // Points the archive's root at object 0, which in a keyed archive is the $null placeholder. The
  // blob is still a well-formed property list, so the failure comes from reading it as a record.
  auto null_root = [&](FixtureDatabase& db) {
    auto archive = test_support::file_record_archive({.size = 1});
    archive.dictionary()->find("$top")->dictionary()->set("root", core::plist::Uid{0});
    db.exec(fmt::format("UPDATE Files SET file = x'{}' WHERE {}", core::hex_encode(*core::plist::write_binary(archive)),
                        sms_row));
  };
  // Files without its key, so that a second row may share sms.db's fileID and come first.
  auto shared_id = [&](FixtureDatabase& db) {
    // The CameraDomain row goes in first, so the query by fileID returns it, while the query by
    // path still finds the single true row. Both rows carry the right fileID, which leaves only
    // the identity check to fail.
    db.exec(fmt::format("CREATE TABLE Old AS SELECT * FROM Files; DROP TABLE Files;"
                        "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                        "INSERT INTO Files VALUES ('{}', 'CameraDomain', 'x', 1, NULL);"
                        "INSERT INTO Files SELECT * FROM Old; DROP TABLE Old;",
                        kSmsId));
  };
  // Appending '' turns the zeroblob into a text of 2000000 bytes, above the limit of 1048576. No
  // wanted path is 'x', so the lookup meets this value only through the -wal's fileID, when the
  // second query has to load the domain.
  auto huge_domain = [&](FixtureDatabase& db) {
    db.exec(fmt::format("DELETE FROM Files WHERE fileID = '{0}';"
                        "INSERT INTO Files VALUES ('{0}', zeroblob(2000000) || '', 'x', 1, NULL)",
                        kWalId));
  };

  // Spelled out instead of built with display_name_of, so the wording of the names is tested too.
  const std::string sms = "HomeDomain/Library/SMS/sms.db";
  const std::string wal = "HomeDomain/Library/SMS/sms.db-wal";
  // Texts that begin with a file name come from decide_entry. The last three do not: there a query
  // itself fails, on a value of the wrong type, a missing table or a value too long.
  struct Case {
    const char* name;
    std::function<void(FixtureDatabase&)> edit;
    std::string detail;
  } cases[] = {
      {"fileID under another name", sql("UPDATE Files SET relativePath = 'Library/SMS/old.db' WHERE relativePath LIKE '%wal'"),
       wal + ": its fileID is in the index under another name"},
      {"two rows", sql("INSERT INTO Files SELECT 'x', domain, relativePath, flags, file FROM Files WHERE " + sms_row),
       sms + ": the index has 2 rows for it"},
      {"fileID of another file", sql("UPDATE Files SET fileID = 'abc' WHERE " + sms_row),
       sms + ": the index's fileID does not match its domain and path"},
      {"identity elsewhere", shared_id, sms + ": the index disagrees with itself about this file"},
      {"folder", sql("UPDATE Files SET flags = 2 WHERE " + sms_row), sms + ": the index says this is not a regular file (flags 2)"},
      {"no record", sql("UPDATE Files SET file = NULL WHERE " + sms_row), sms + ": the index row has no file record"},
      {"record too large", sql("UPDATE Files SET file = zeroblob(200000) WHERE " + sms_row), sms + ": its record is 200000 bytes"},
      {"record not archived", sql("UPDATE Files SET file = x'00' WHERE " + sms_row), sms + ": file record: not a property list"},
      {"record root null", null_root, sms + ": file record: $top.root is $null"},
      {"record of another path", record({.size = 1, .relative_path = "Library/SMS/other.db"}),
       sms + ": the file record names a different path"},
      {"flags as text", sql("UPDATE Files SET flags = 'one' WHERE " + sms_row), "reading Manifest.db failed (unexpected value shape)"},
      {"no Files table", sql("DROP TABLE Files; CREATE TABLE Other (x)"), "reading Manifest.db failed (SQLite error 1)"},
      {"value over 1 MiB", huge_domain, "Manifest.db holds a record far larger than any file record"},
  };
  // Every case builds its own backup, so one edit cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = lookup(plain_source(c.edit));
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), BackupError::Kind::Damaged);
    EXPECT_EQ(entries.error().detail(), c.detail);
  }
  // A record without a path is accepted.
  auto entries = lookup(plain_source(record({.size = 7, .protection_class = 3})));
  ASSERT_TRUE(entries) << entries.error().text();
  // The whole record is compared, so the path and the key must be absent as well, not just the
  // size and class right.
  EXPECT_EQ((*entries)[0].record, (FileRecord{7, 3, std::nullopt, std::nullopt}));
}

TEST(ManifestDb, KeptCopyFailureShowsThroughSqlite) {
  MemorySource source = plain_source();
  source.fail_from_read = 1;  // the header read passes; SQLite's first read fails
  auto entries = lookup(source);
  ASSERT_FALSE(entries);
  // SQLite turns the failed read into an error code of its own; the text shows that the error kept
  // in the VFS state wins over that code.
  EXPECT_EQ(entries.error().text(), "reading the kept copy failed: a chunk failed its check");
}

TEST(ManifestDb, EachOpeningHasItsOwnVfs) {
  // Asking for the number does not use it up: after one lookup it is first + 1, which means that
  // the lookup registered exactly one VFS.
  const std::uint64_t first = next_cipher_vfs_number();
  auto name = [](std::uint64_t n) { return fmt::format("tarnik-backup-crypto-{}", n); };
  MemorySource source = plain_source();
  ASSERT_TRUE(lookup(source));
  EXPECT_EQ(next_cipher_vfs_number(), first + 1);
  EXPECT_EQ(sqlite3_vfs_find(name(first).c_str()), nullptr);

  // The state has no file, which is enough here because the VFSs are only registered and looked up
  // by name, not opened.
  CipherVfsState state;
  auto a = CipherVfs::register_vfs(state);
  auto b = CipherVfs::register_vfs(state);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->name(), name(first + 1));
  EXPECT_EQ((*b)->name(), name(first + 2));
  EXPECT_EQ(sqlite3_vfs_find((*a)->name()), (*a)->vfs());
  EXPECT_NE(sqlite3_vfs_find(nullptr), (*a)->vfs());  // never the default
  // Resets the owner inside the Expected, which destroys the first VFS. The second must stay
  // registered although both were made from the same state.
  a->reset();
  EXPECT_EQ(sqlite3_vfs_find(name(first + 1).c_str()), nullptr);
  EXPECT_NE(sqlite3_vfs_find(name(first + 2).c_str()), nullptr);
}

// Calls the VFS through its function pointers, as SQLite would, to reach answers that an ordinary
// lookup does not ask for.
TEST(ManifestDb, VfsOpensOneReadOnlyMainDatabase) {
  MemorySource source;
  source.files["f"] = Bytes(100, 7);
  CipherFile file = open_plain_file(source, "f", 100);
  CipherVfsState state{&file, std::nullopt};
  auto vfs = CipherVfs::register_vfs(state);
  ASSERT_TRUE(vfs);
  auto* v = const_cast<sqlite3_vfs*>((*vfs)->vfs());
  // SQLite leaves the storage of a file object to the caller and learns its size from szOsFile, so
  // the test has to supply that many bytes.
  std::vector<std::uint8_t> handle(static_cast<std::size_t>(v->szOsFile));
  auto* f = reinterpret_cast<sqlite3_file*>(handle.data());
  int out = 0;
  // A journal, a writable database and a file to be deleted on close are each refused, since none
  // of them fits a read-only index.
  for (int flags : {SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READONLY, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE,
                    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY | SQLITE_OPEN_DELETEONCLOSE})
    EXPECT_EQ(v->xOpen(v, "x", f, flags, &out), SQLITE_CANTOPEN) << flags;
  ASSERT_EQ(v->xOpen(v, "anything", f, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out), SQLITE_OK);
  // The flags granted are reported back: SQLITE_OPEN_MAIN_DB is 0x100 and SQLITE_OPEN_READONLY is
  // 0x1.
  EXPECT_EQ(out, 0x101);

  char buffer[20];
  // The file has 100 bytes, so a read of 20 at offset 90 gets 10. SQLite requires the rest of the
  // buffer to be zeroed on a short read, which the next check confirms on a buffer that was not
  // initialized.
  EXPECT_EQ(f->pMethods->xRead(f, buffer, 20, 90), SQLITE_IOERR_SHORT_READ);  // 10 bytes, then zeros
  EXPECT_EQ(Bytes(buffer, buffer + 20), [] { Bytes b(20, 0); std::fill_n(b.begin(), 10, 7); return b; }());
  EXPECT_EQ(f->pMethods->xRead(f, buffer, 10, 0), SQLITE_OK);
  EXPECT_EQ(f->pMethods->xRead(f, buffer, 10, -1), SQLITE_IOERR_READ);
  EXPECT_EQ(f->pMethods->xWrite(f, buffer, 10, 0), SQLITE_READONLY);
  sqlite3_int64 size = 0;
  EXPECT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(f->pMethods->xDeviceCharacteristics(f), SQLITE_IOCAP_IMMUTABLE);
  EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK);

  // Starts at 1 so that the 0 below must have been written by the call. Denying that a -wal exists
  // keeps SQLite from trying to open one.
  int exists = 1;
  EXPECT_EQ(v->xAccess(v, "Manifest.db-wal", SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  // Seven characters and the terminating zero just fill the 8 bytes; the eighth character must
  // give an error, not a cut path.
  char path[8];
  EXPECT_EQ(v->xFullPathname(v, "1234567", sizeof path, path), SQLITE_OK);
  EXPECT_EQ(v->xFullPathname(v, "12345678", sizeof path, path), SQLITE_CANTOPEN);
  // Starts non-zero to prove that the bytes are overwritten: this VFS gives zeros as its
  // randomness.
  char noise[4] = {1, 2, 3, 4};
  EXPECT_EQ(v->xRandomness(v, 4, noise), 4);
  EXPECT_EQ(Bytes(noise, noise + 4), Bytes(4, 0));
  sqlite3_int64 julian_millis = 0;
  v->xCurrentTimeInt64(v, &julian_millis);
  // SQLite counts milliseconds from the Julian epoch. The Unix epoch is Julian day 2440587.5, and
  // times 86400000 that is the number subtracted here. The two clocks may differ by 10 seconds.
  EXPECT_NEAR(static_cast<double>(julian_millis - 210866760000000), static_cast<double>(now_millis()), 10000);
}

TEST(ManifestDb, SqliteErrorsAndReadErrors) {
  CipherVfsState state;
  // The state holds no read error yet, so the code alone decides. SQLITE_CORRUPT_INDEX and
  // SQLITE_IOERR_SHORT_READ are extended codes and must be treated as their primary ones.
  struct Case {
    std::optional<int> code;
    const char* detail;
  } cases[] = {
      {SQLITE_CORRUPT, "Manifest.db is damaged (SQLite found a malformed database)"},
      {SQLITE_NOTADB, "Manifest.db is damaged (SQLite found a malformed database)"},
      {SQLITE_CORRUPT_INDEX, "Manifest.db is damaged (SQLite found a malformed database)"},
      {SQLITE_CANTOPEN, "Manifest.db could not be opened read-only in memory"},
      {SQLITE_TOOBIG, "Manifest.db holds a record far larger than any file record"},
      {SQLITE_IOERR_SHORT_READ, "reading Manifest.db failed (SQLite error 10)"},
      {std::nullopt, "reading Manifest.db failed (unexpected value shape)"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_sqlite_error(state, {c.code}).detail(), c.detail);

  // With the slot filled the SQLite code no longer matters, and the kind changes from Damaged to
  // Io.
  state.read_error = core::IoError::unexpected_eof("the kept file ends early");
  auto error = map_sqlite_error(state, {SQLITE_IOERR});
  EXPECT_EQ(error.kind(), BackupError::Kind::Io);
  EXPECT_EQ(error.text(), "reading the kept copy failed: the kept file ends early");
  EXPECT_FALSE(state.read_error);  // taken out of the slot

  // For a missing file the error's own text "x" is dropped in favour of the given name; for
  // another failure the name is dropped and the text kept.
  EXPECT_EQ(kept_read_error("Manifest.db", core::IoError::not_found("x")).text(), "not in the kept copy: Manifest.db");
  EXPECT_EQ(kept_read_error("Manifest.db", core::IoError::other("disk")).text(), "reading the kept copy failed: disk");
}

}  // namespace
}  // namespace tarnik::backup
