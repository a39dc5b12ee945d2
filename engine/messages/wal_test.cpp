// The replay is checked against SQLite itself: SQLite opening the same database and log, then
// checkpointing, must give the image the replay built, for clean logs and for every mutation below.
#include "engine/messages/wal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "engine/core/bytes.hpp"
#include "engine/messages/image.hpp"
#include "tests/support/message_stores.hpp"
#include "tests/support/wal_seal.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;

struct DbAndLog {
  Bytes db;
  Bytes wal;
};

// A database in write-ahead-log mode with checkpoints off; `work` runs SQL on it, and the two files
// are read while the connection is still open, so the log keeps every change made after `setup`.
DbAndLog make_wal_database(int page_size, const std::function<void(sqlite3*)>& setup,
                           const std::function<void(sqlite3*)>& work) {
  TempDir dir;
  fs::path file = dir.path / "m.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA page_size = " + std::to_string(page_size) + "; PRAGMA journal_mode = WAL; "
           "PRAGMA wal_autocheckpoint = 0;");
  setup(db);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  work(db);
  DbAndLog out{read_file(file), read_file(dir.path / "m.db-wal")};
  sqlite3_close(db);
  return out;
}

// What SQLite makes of the same two files: it recovers the log, and a checkpoint writes the
// committed pages into the database file. None when SQLite refuses to checkpoint them.
std::optional<Bytes> sqlite_checkpoint(const Bytes& db_bytes, const Bytes& wal) {
  TempDir dir;
  fs::path file = dir.path / "m.db";
  write_file(file, db_bytes);
  write_file(dir.path / "m.db-wal", wal);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  int code = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (code != SQLITE_OK) return std::nullopt;
  return read_file(file);
}

std::string dump(Bytes image) {
  auto opened = open_image(std::move(image));
  if (!opened) return "unopenable: " + opened.error().text();
  std::string out;
  auto statement = Statement::prepare(opened->connection(), "SELECT k, v FROM t ORDER BY k");
  if (!statement) return "no table: " + statement.error().text();
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    out += std::to_string(sqlite3_column_int64(statement->handle(), 0)) + "=" +
           std::to_string(sqlite3_column_bytes(statement->handle(), 1)) + ";";
  }
  return out;
}

void insert_rows(sqlite3* db, int from, int to, int blob_size) {
  exec(db, "BEGIN");
  for (int k = from; k < to; ++k)
    exec(db, "INSERT OR REPLACE INTO t VALUES (" + std::to_string(k) + ", randomblob(" + std::to_string(blob_size) + "))");
  exec(db, "COMMIT");
}

// Rewrites a log with big-endian checksum words (magic 0x377F0683), as a big-endian machine writes it.
Bytes to_big_endian_log(Bytes wal) {
  core::write_be<std::uint32_t>(wal.data(), 0x377F0683);
  test_support::reseal_wal(wal);
  return wal;
}

struct Mutation {
  std::string name;
  std::function<Bytes(const Bytes& wal, std::uint32_t page_size)> apply;
  std::optional<std::string> note;  // what the replay must say, when the mutation fixes it
};

std::vector<Mutation> mutations() {
  auto frame = [](std::uint32_t ps) { return std::size_t{ps} + 24; };
  std::vector<Mutation> list = {
      {"clean", [](const Bytes& w, std::uint32_t) { return w; }, std::nullopt},
      {"empty", [](const Bytes&, std::uint32_t) { return Bytes{}; }, "the -wal file is empty"},
      {"cut inside header", [](const Bytes& w, std::uint32_t) { return Bytes(w.begin(), w.begin() + 20); },
       "the -wal file is shorter than its header"},
      {"header only", [](const Bytes& w, std::uint32_t) { return Bytes(w.begin(), w.begin() + 32); }, std::nullopt},
      {"cut inside first frame", [=](const Bytes& w, std::uint32_t ps) { return Bytes(w.begin(), w.begin() + 32 + frame(ps) / 2); },
       "a part-written frame at the end of the log was ignored"},
      {"cut inside last frame", [](const Bytes& w, std::uint32_t) { return Bytes(w.begin(), w.end() - 7); },
       std::nullopt},
      {"bad magic", [](const Bytes& w, std::uint32_t) { Bytes c = w; c[3] ^= 0x10; return c; },
       "the -wal file has no WAL header"},
      {"bad version", [](const Bytes& w, std::uint32_t) { Bytes c = w; c[7] ^= 1; return c; },
       "the -wal file has an unknown format version"},
      {"bad header checksum", [](const Bytes& w, std::uint32_t) { Bytes c = w; c[13] ^= 1; return c; },
       "the -wal file header checksum is wrong"},
      {"flipped byte in first frame", [](const Bytes& w, std::uint32_t) { Bytes c = w; c[32 + 24 + 100] ^= 0x40; return c; },
       "a frame with a wrong checksum ended the log"},
      {"flipped salt in second frame", [=](const Bytes& w, std::uint32_t ps) { Bytes c = w; c.at(32 + frame(ps) + 9) ^= 1; return c; },
       "frames from before the last WAL reset, or damaged frames, were ignored"},
      {"big-endian checksums", [](const Bytes& w, std::uint32_t) { return to_big_endian_log(w); }, std::nullopt},
  };
  // Cuts at every frame boundary and just past it.
  for (int k = 1; k <= 6; ++k) {
    list.push_back({"cut after frame " + std::to_string(k),
                    [=](const Bytes& w, std::uint32_t ps) { return Bytes(w.begin(), w.begin() + std::min(w.size(), 32 + k * frame(ps))); },
                    std::nullopt});
    list.push_back({"cut 1 byte into frame " + std::to_string(k + 1),
                    [=](const Bytes& w, std::uint32_t ps) { return Bytes(w.begin(), w.begin() + std::min(w.size(), 32 + k * frame(ps) + 1)); },
                    std::nullopt});
  }
  return list;
}

void expect_same_as_sqlite(const DbAndLog& files, const Bytes& wal, const std::string& label,
                           const std::optional<std::string>& note) {
  Bytes image = files.db;
  auto replay = replay_wal(image, wal);
  ASSERT_TRUE(replay) << label << ": " << replay.error().text();
  if (note) {
    EXPECT_EQ(replay->note, note) << label;
  }
  EXPECT_EQ(replay->frames_uncommitted, replay->frames_valid - replay->frames_applied) << label;
  auto checkpointed = sqlite_checkpoint(files.db, wal);
  ASSERT_TRUE(checkpointed) << label << ": SQLite did not checkpoint the log";
  const Bytes& oracle = *checkpointed;
  // SQLite leaves the file as long as it was; the replay may have padded to whole pages.
  ASSERT_GE(image.size(), oracle.size()) << label;
  EXPECT_TRUE(std::equal(oracle.begin(), oracle.end(), image.begin())) << label;
  EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(oracle.size()), image.end(),
                          [](std::uint8_t b) { return b == 0; })) << label;
  EXPECT_EQ(dump(image), dump(oracle)) << label;
}

TEST(WalReplay, MatchesSqliteForEveryMutationAndPageSize) {
  for (int page_size : {512, 1024, 4096, 65536}) {
    // Two committed transactions of several pages each, after a first part already in the file.
    DbAndLog files = make_wal_database(
        page_size,
        [](sqlite3* db) {
          exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
          insert_rows(db, 0, 20, 300);
        },
        [](sqlite3* db) {
          insert_rows(db, 20, 40, 700);
          insert_rows(db, 5, 15, 900);
        });
    ASSERT_GT(files.wal.size(), 32u);
    for (const auto& m : mutations()) {
      std::string label = m.name + " @" + std::to_string(page_size);
      Bytes wal = m.apply(files.wal, static_cast<std::uint32_t>(page_size));
      expect_same_as_sqlite(files, wal, label, m.note);
    }
  }
}

TEST(WalReplay, StaleFramesAfterLogRestartAreIgnored) {
  // A large transaction, a checkpoint, then a small one: the log restarts at its start with new
  // salts, and the old frames stay behind it.
  DbAndLog files = make_wal_database(
      1024, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) {
        insert_rows(db, 0, 60, 800);
        exec(db, "PRAGMA wal_checkpoint(PASSIVE);");
        insert_rows(db, 100, 101, 10);
      });
  Bytes image = files.db;
  auto replay = replay_wal(image, files.wal);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->note, "frames from before the last WAL reset, or damaged frames, were ignored");
  EXPECT_LT(replay->frames_valid, replay->frames_in_file);
  expect_same_as_sqlite(files, files.wal, "restart", replay->note);
}

TEST(WalReplay, ShrunkDatabaseIsCutToTheCommittedSize) {
  DbAndLog files = make_wal_database(
      4096,
      [](sqlite3* db) {
        exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
        insert_rows(db, 0, 200, 2000);
      },
      [](sqlite3* db) {
        exec(db, "DELETE FROM t WHERE k >= 10");
        exec(db, "VACUUM");
      });
  Bytes image = files.db;
  auto replay = replay_wal(image, files.wal);
  ASSERT_TRUE(replay);
  EXPECT_LT(image.size(), files.db.size());
  EXPECT_EQ(image.size(), replay->database_pages * 4096);
  expect_same_as_sqlite(files, files.wal, "shrink", std::nullopt);
}

TEST(WalReplay, UncommittedTailIsCountedNotApplied) {
  DbAndLog files = make_wal_database(
      1024, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) {
        insert_rows(db, 0, 3, 100);
        insert_rows(db, 3, 30, 900);
      });
  // Drop the last transaction's commit frame: its other frames remain, uncommitted.
  std::size_t frame = 1024 + 24;
  Bytes wal(files.wal.begin(), files.wal.end() - static_cast<std::ptrdiff_t>(frame));
  Bytes image = files.db;
  auto replay = replay_wal(image, wal);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->note, "frames of a transaction that never committed were ignored");
  EXPECT_GT(replay->frames_uncommitted, 0u);
  EXPECT_EQ(replay->commits, 1u);
  expect_same_as_sqlite(files, wal, "uncommitted", replay->note);
  EXPECT_EQ(dump(image), "0=100;1=100;2=100;");
}

TEST(WalReplay, RecordOfACleanLog) {
  DbAndLog files = make_wal_database(
      4096, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) { insert_rows(db, 0, 2, 10); insert_rows(db, 2, 4, 10); });
  Bytes image = files.db;
  auto replay = replay_wal(image, files.wal);
  ASSERT_TRUE(replay);
  WalReplay expected;
  expected.wal_bytes = files.wal.size();
  expected.header_valid = true;
  expected.page_size = 4096;
  expected.frames_in_file = (files.wal.size() - 32) / (4096 + 24);
  expected.frames_valid = expected.frames_in_file;
  expected.frames_applied = expected.frames_in_file;
  expected.commits = 2;
  expected.database_pages = image.size() / 4096;
  EXPECT_EQ(*replay, expected);
}

TEST(WalReplay, HeaderOnlyLogPadsTheImage) {
  DbAndLog files = make_wal_database(
      1024, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) { insert_rows(db, 0, 1, 10); });
  Bytes image = files.db;
  image.resize(image.size() - 100);  // not a whole number of pages
  auto replay = replay_wal(image, Bytes(files.wal.begin(), files.wal.begin() + 32));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->header_valid);
  EXPECT_FALSE(replay->note);
  EXPECT_EQ(replay->main_padded_bytes, 100u);
  EXPECT_EQ(image.size() % 1024, 0u);
  EXPECT_EQ(replay->frames_valid + replay->frames_applied + replay->commits, 0u);
}

TEST(WalReplay, EmptyImageIsBuiltFromTheLogAlone) {
  DbAndLog files = make_wal_database(
      1024, [](sqlite3*) {},
      [](sqlite3* db) {
        exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
        insert_rows(db, 0, 5, 50);
      });
  Bytes image;
  auto replay = replay_wal(image, files.wal);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(dump(image), "0=50;1=50;2=50;3=50;4=50;");
}

// SQLite writes every page of a grown database into the log but the lock-byte page, and its
// checkpoint refuses a log whose commit asks for more than the database file, the frames and 64 KiB.
// The replay draws the same line, before it allocates anything: an 8 KiB database whose one-frame log
// claims 8 GiB is refused, not built.
TEST(WalReplay, CommittedSizeIsBoundedByWhatTheFilesCanFill) {
  DbAndLog files = make_wal_database(
      4096, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) { insert_rows(db, 0, 1, 10); });
  ASSERT_EQ(files.db.size(), 8192u);
  ASSERT_EQ(files.wal.size(), 32u + 4096 + 24);
  const std::uint32_t fillable = (8192 + 65536 + 4096) / 4096;
  const struct {
    std::uint32_t pages;
    bool built;
  } claims[] = {{2, true}, {fillable, true}, {fillable + 1, false}, {std::uint32_t{1} << 21, false}};
  for (const auto& claim : claims) {
    const std::string label = std::to_string(claim.pages) + " pages";
    Bytes wal = files.wal;
    core::write_be<std::uint32_t>(wal.data() + 32 + 4, claim.pages);
    test_support::reseal_wal(wal);
    Bytes image = files.db;
    const std::size_t capacity = image.capacity();
    auto replay = replay_wal(image, wal);
    EXPECT_EQ(replay.has_value(), claim.built) << label;
    EXPECT_EQ(sqlite_checkpoint(files.db, wal).has_value(), claim.built) << label;
    if (claim.built) {
      EXPECT_EQ(image.size(), std::size_t{claim.pages} * 4096) << label;
      expect_same_as_sqlite(files, wal, label, std::nullopt);
    } else if (!replay) {
      EXPECT_EQ(replay.error().detail(), "the -wal file asks for a database larger than Tarnik Import will build");
      EXPECT_EQ(image, files.db) << label;
      EXPECT_EQ(image.capacity(), capacity) << label;
    }
  }
}

TEST(WalReplay, Errors) {
  DbAndLog files = make_wal_database(
      4096, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); },
      [](sqlite3* db) { insert_rows(db, 0, 1, 10); });
  // A log of 1024-byte pages beside a database of 4096-byte pages.
  DbAndLog small = make_wal_database(
      1024, [](sqlite3*) {}, [](sqlite3* db) { exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"); });
  Bytes image = files.db;
  auto mismatch = replay_wal(image, small.wal);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "The messages database and its recent-changes file don't fit together (the database uses 4096-byte "
            "pages but the -wal file 1024-byte pages).");
  EXPECT_EQ(image, files.db);

  // A commit asking for more than 8 GiB: 2^31 pages of 4096 bytes, with a correct checksum chain.
  Bytes huge = files.wal;
  huge.resize(32 + 4096 + 24);
  core::write_be<std::uint32_t>(huge.data() + 32 + 4, 0x80000000u);
  test_support::reseal_wal(huge);
  auto too_big = replay_wal(image, huge);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().detail(), "the -wal file asks for a database larger than Tarnik Import will build");
  EXPECT_EQ(image, files.db);

  const std::pair<Bytes, std::string> bad_images[] = {
      {Bytes(99, 0), "too short"},
      {Bytes(100, 0), "no SQLite header"},
      {[&] { Bytes b = files.db; b[16] = 0x03; b[17] = 0x00; return b; }(), "impossible page size"},
  };
  for (const auto& [bad, detail] : bad_images) {
    Bytes copy = bad;
    auto result = replay_wal(copy, files.wal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), MessagesError::Kind::NotAMessagesDatabase);
    EXPECT_EQ(result.error().detail(), detail);
  }
}

}  // namespace
}  // namespace tarnik::messages
