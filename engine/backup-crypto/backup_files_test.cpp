// The backup's wanted files: Manifest.db's answers paired with the key material and the kept
// copy, each disagreement caught with its text by one table, and the files that agree read back.
#include "engine/backup-crypto/backup_files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/backup-crypto/test_sources.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;
using test_support::BackupFileSpec;

// 5000 is 312 blocks of 16 bytes and 8 over, so the encrypted copy is padded to 5008 bytes. The
// "cut short" case takes one byte off that and expects 5007 in its text, so a new length here
// changes that text too.
const Bytes kSms(5000, 's');

// A backup of sms.db, its -wal and an empty address book, with Manifest.db's answers for it and
// all its files in the source (as if kept).
struct Fixture {
  test_support::BuiltBackup backup;
  MemorySource source;
  // The tests reach into this by position: [0] is taken as sms.db, [3] as the address book and [1]
  // as another listed file with a key. A new order in wanted_manifest_files() would make them edit
  // the wrong record.
  std::vector<ManifestEntry> entries;

  explicit Fixture(bool encrypted) {
    test_support::BackupOptions options;
    if (encrypted) options.password = "pw";
    backup = test_support::build_backup({{.relative_path = "Library/SMS/sms.db", .contents = kSms},
                                         {.relative_path = "Library/SMS/sms.db-wal", .contents = Bytes(100, 'w')},
                                         {.relative_path = "Library/AddressBook/AddressBook.sqlitedb", .contents = {}}},
                                        options);
    for (const auto& [path, file] : backup.files) source.files[path] = file.bytes;
    // A view into backup.manifest_db_key, which outlives the lookup. It stays empty for a plain
    // backup, so no key is passed for Manifest.db.
    std::optional<std::span<const std::uint8_t, 32>> key;
    if (encrypted) key.emplace(backup.manifest_db_key.data(), 32);
    entries = *lookup_manifest_files(source, key, wanted_manifest_files());
  }

  // A missing map, not an empty one, stands for an unencrypted backup. The keys are copied anew on
  // each call, so the fixture's own stay as they were.
  std::optional<ClassKeys> class_keys() const {
    if (!backup.encrypted) return std::nullopt;
    ClassKeys keys;
    for (const auto& [clas, key] : backup.class_keys) keys.emplace(clas, core::SecureBytes(key));
    return keys;
  }

  // Reads entries and source as they stand at the call, so a test's edits have to come before it.
  Expected<BackupFileSet, BackupError> build() { return build_backup_files(entries, backup.encrypted, class_keys(), source); }
  // Takes the file out of the kept copy alone. Its record stays in entries, which is how a "listed
  // but not kept" disagreement is made.
  void drop(const char* path) { source.files.erase(test_support::backup_file_path("HomeDomain", path)); }
};

constexpr char kSmsPath[] = "Library/SMS/sms.db";
constexpr char kWalPath[] = "Library/SMS/sms.db-wal";
constexpr char kBookPath[] = "Library/AddressBook/AddressBook.sqlitedb";

TEST(BackupFiles, OpenWhatAgrees) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    Fixture f(encrypted);
    auto set = f.build();
    ASSERT_TRUE(set) << set.error().text();
    // The backup holds three files, yet the set has five: wanted files that the index does not
    // list keep a place, so that opening one can be told apart from asking for a path outside the
    // keep-list.
    EXPECT_EQ(set->files.size(), 5u);
    if (encrypted) {
      EXPECT_EQ(set->class_keys->size(), 1u);  // only class 3 wraps a listed key
    } else {
      EXPECT_FALSE(set->class_keys);
    }

    auto sms = open_backup_file(*set, kSmsPath);
    // The answer has two layers: an error, or a success that may hold no file. Both have to be
    // checked before the file is used.
    ASSERT_TRUE(sms && *sms) << sms.error().text();
    EXPECT_EQ((*sms)->file_id, test_support::backup_file_id("HomeDomain", kSmsPath));
    EXPECT_EQ((*sms)->size, kSms.size());
    EXPECT_EQ((*sms)->protection_class, 3u);
    EXPECT_EQ((*sms)->file.encrypted(), encrypted);
    // The 5000 bytes are read as one piece. When encrypted, 4992 of them are decrypted in place
    // and the last 8 are copied out of the padded block, so this also covers a length that ends
    // within a block.
    EXPECT_EQ(read_cipher_file((*sms)->file, 0)->bytes(), kSms);

    auto shm = open_backup_file(*set, "Library/SMS/sms.db-shm");  // not listed, not required
    ASSERT_TRUE(shm);
    EXPECT_FALSE(*shm);
    auto outside = open_backup_file(*set, "Library/Notes/notes.db");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "not on the keep-list: HomeDomain/Library/Notes/notes.db");
  }
}

// An empty file loses nothing by being absent from the copy, so it opens as zero bytes where
// sms.db in the same state is refused as NotKept. It cannot go through open_cipher_file, which
// refuses a kept length of 0.
TEST(BackupFiles, EmptyFileThatWasNotKept) {
  for (bool encrypted : {false, true}) {
    Fixture f(encrypted);
    f.entries[3].record->encryption_key.reset();  // an empty file need not have a key
    f.drop(kBookPath);
    auto set = f.build();
    ASSERT_TRUE(set);
    auto book = open_backup_file(*set, kBookPath);
    ASSERT_TRUE(book && *book) << encrypted;
    EXPECT_EQ((*book)->file.plaintext_length(), 0u);
    // With a length of 0 the piece size is 0 as well: the feeder starts no reader and the loop
    // over pieces does not run.
    EXPECT_TRUE(read_cipher_file((*book)->file, 0)->bytes().empty());
  }
}

TEST(BackupFiles, RefusesWhatDisagrees) {
  using Edit = std::function<void(Fixture&)>;
  const std::string sms = "HomeDomain/Library/SMS/sms.db";
  // One edit per row. The two "content without key" rows expect the same text with and without the
  // kept file, which fixes that the missing key is reported ahead of the missing file. With the
  // recorded size set to 0 the record alone looks like an empty file, and the kept bytes give it
  // away.
  struct Case {
    const char* name;
    bool encrypted;
    Edit edit;
    const char* path;
    BackupError::Kind kind;
    // The two key rows fail at different steps. One flipped bit in the wrapped key makes the
    // unwrapping fail. Another file's key unwraps well but decrypts the last block to the wrong
    // bytes, which shows up as bad padding.
    std::string detail;
  } cases[] = {
      {"sms.db not listed", true, [](Fixture& f) { f.entries[0] = {}; }, kSmsPath, BackupError::Kind::NotKept,
       "HomeDomain/Library/SMS/sms.db (the backup's index does not list it)"},
      {"listed, keyed, not kept", true, [](Fixture& f) { f.drop(kWalPath); }, kWalPath, BackupError::Kind::NotKept,
       "HomeDomain/Library/SMS/sms.db-wal (the index lists it, but the kept copy does not have it)"},
      {"listed, plain, not kept", false, [](Fixture& f) { f.drop(kSmsPath); }, kSmsPath, BackupError::Kind::NotKept,
       sms + " (the index lists it, but the kept copy does not have it)"},
      {"content without key, not kept", true,
       [](Fixture& f) { f.entries[0].record->encryption_key.reset(); f.drop(kSmsPath); }, kSmsPath,
       BackupError::Kind::Damaged, sms + ": the index lists content but no key for it"},
      {"content without key", true, [](Fixture& f) { f.entries[0].record->encryption_key.reset(); }, kSmsPath,
       BackupError::Kind::Damaged, sms + ": the index lists content but no key for it"},
      {"kept content, no key, size 0", true,
       [](Fixture& f) { f.entries[0].record->encryption_key.reset(); f.entries[0].record->size = 0; }, kSmsPath,
       BackupError::Kind::Damaged, sms + ": it has content but the index has no key for it"},
      {"cut short", true, [](Fixture& f) { f.source.files[test_support::backup_file_path("HomeDomain", kSmsPath)].pop_back(); },
       kSmsPath, BackupError::Kind::Damaged,
       sms + ": the kept file is 5007 bytes, not a whole number of 16-byte blocks (cut short?)"},
      {"altered key", true, [](Fixture& f) { (*f.entries[0].record->encryption_key)[20] ^= 1; }, kSmsPath,
       BackupError::Kind::Damaged, sms + ": its key did not unwrap (protection class 3)"},
      {"key of another file", true, [](Fixture& f) { f.entries[0].record->encryption_key = f.entries[1].record->encryption_key; },
       kSmsPath, BackupError::Kind::Damaged,
       sms + ": the last block does not end with valid padding (cut short or damaged?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.encrypted);
    c.edit(f);
    auto set = f.build();
    // Building succeeds in spite of the edit: the disagreement is held until that file is opened,
    // so one bad file does not keep the others from opening.
    ASSERT_TRUE(set) << set.error().text();
    auto file = open_backup_file(*set, c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), c.kind);
    EXPECT_EQ(file.error().detail(), c.detail);
  }
}

// Unlike the table above, these records make build() itself fail, so no set comes back at all.
TEST(BackupFiles, RefusesKeysThatCannotBe) {
  const std::string sms = "HomeDomain/Library/SMS/sms.db";
  Fixture plain(false);
  // 44 bytes is the length a wrapped key should have, so what is refused here is that a plain
  // backup has a key, not the key's size.
  plain.entries[0].record->encryption_key = Bytes(44);
  EXPECT_EQ(error_of(plain.build()).detail(), sms + ": an unencrypted backup lists a key for it");

  Fixture short_key(true);
  // Cutting the first 4 of the 44 bytes leaves the 40 that the error names.
  short_key.entries[0].record->encryption_key->erase(short_key.entries[0].record->encryption_key->begin(),
                                                     short_key.entries[0].record->encryption_key->begin() + 4);
  EXPECT_EQ(error_of(short_key.build()).detail(), sms + ": its key is 40 bytes, not 44");

  Fixture no_class(true);
  no_class.entries[0].record->protection_class.reset();
  EXPECT_EQ(error_of(no_class.build()).detail(), sms + ": its record has a key but no protection class");
}

}  // namespace
}  // namespace tarnik::backup
