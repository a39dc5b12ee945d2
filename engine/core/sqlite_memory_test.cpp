/*
 * Exercises the SQLite memory methods at two levels: called directly on a recording heap, and
 * through a real in-memory database once they are installed. The fixture puts the recording heap
 * under the blocks for the length of a test, so a test can check the size that was asked for and
 * the bytes a block held when it was freed. The last two tests also change SQLite's process-wide
 * configuration, which is accepted or refused depending on whether the library is initialised, so
 * they call sqlite3_shutdown or sqlite3_initialize themselves first.
 */
#include "engine/core/sqlite_memory.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/recording_heap.hpp"

namespace tarnik::core {
namespace {

using testing::all_zero;
using Heap = testing::RecordingHeap;

// Runs a test's blocks through the recording heap.
class SqliteBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    Heap::reset();
    use_heap_for_sqlite_blocks(&Heap::calls);
  }
  void TearDown() override {
    use_heap_for_sqlite_blocks(nullptr);
    Heap::reset();
  }

  // A negative n never reaches memset, where the cast would turn it into a huge size, because the
  // allocation answers null for it. That null is handed on to the caller.
  static void* filled(int n, char byte) {
    void* p = allocate_sqlite_block(n);
    if (p != nullptr) std::memset(p, byte, static_cast<std::size_t>(n));
    return p;
  }
  static bool holds(const void* p, int n, char byte) {
    auto* bytes = static_cast<const char*>(p);
    for (int i = 0; i < n; ++i)
      if (bytes[i] != byte) return false;
    return true;
  }
};

TEST_F(SqliteBlocks, EmptyAndNegativeRequestsAnswerNull) {
  EXPECT_EQ(allocate_sqlite_block(0), nullptr);
  EXPECT_EQ(allocate_sqlite_block(-5), nullptr);
  EXPECT_EQ(sqlite_block_size(nullptr), 0);
  free_sqlite_block(nullptr);
  EXPECT_EQ(Heap::allocations, 0u);
  EXPECT_TRUE(Heap::freed.empty());

  void* p = filled(32, 'k');
  // A resize to zero or less is refused and does not act as a free: the block keeps its size and
  // bytes, and the caller still has to free it.
  for (int n : {0, -1}) {
    EXPECT_EQ(resize_sqlite_block(p, n), nullptr) << n;
    EXPECT_EQ(sqlite_block_size(p), 32);
    EXPECT_TRUE(holds(p, 32, 'k'));
  }
  EXPECT_TRUE(Heap::freed.empty());
  free_sqlite_block(p);
}

TEST_F(SqliteBlocks, BlocksCarryTheirSizeAndAreWipedWhole) {
  void* p = resize_sqlite_block(nullptr, 24);  // a new block
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Heap::last_call, Heap::Call::malloc);
  // 24 bytes of data plus the 16-byte header make a request of 40. A header of 16 also keeps the
  // data on a 16-byte boundary, checked next.
  EXPECT_EQ(Heap::last_size, 24u + 16);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(sqlite_block_size(p), 24);

  // Set before the free, since the bytes are recorded at that moment. Watching 40 bytes and not 24
  // brings the header under the check as well.
  Heap::watched_bytes = 24 + 16;
  std::memset(p, 'k', 24);
  free_sqlite_block(p);
  ASSERT_EQ(Heap::freed.size(), 1u);
  EXPECT_TRUE(all_zero(Heap::freed[0]));  // header and data
}

TEST_F(SqliteBlocks, ResizeMovesTheDataAndWipesTheOldBlock) {
  struct Case {
    int from, to;
  };
  // One growing and one shrinking move; the bytes that must survive are the smaller of the two
  // sizes, 24 and then 10.
  for (Case c : {Case{24, 100}, Case{100, 10}}) {
    void* old = filled(c.from, 'k');
    // Drops the record of the previous round's final free, so that the count of 1 below can only
    // be the old block.
    Heap::freed.clear();
    Heap::watched_bytes = static_cast<std::size_t>(c.from) + 16;
    void* moved = resize_sqlite_block(old, c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, old);
    EXPECT_EQ(sqlite_block_size(moved), c.to);
    EXPECT_TRUE(holds(moved, std::min(c.from, c.to), 'k')) << c.from << "->" << c.to;
    ASSERT_EQ(Heap::freed.size(), 1u);
    EXPECT_TRUE(all_zero(Heap::freed[0])) << c.from << "->" << c.to;
    free_sqlite_block(moved);
  }
}

TEST_F(SqliteBlocks, LargestRequestsDoNotOverflowAndRefusalsKeepTheBlock) {
  EXPECT_EQ(allocate_sqlite_block(INT_MAX), nullptr);  // the recording heap will not serve 2 GiB
  // The header is added in size_t: 2147483647 + 16 = 2147483663, a sum that would overflow an int.
  EXPECT_EQ(Heap::last_size, std::size_t{INT_MAX} + 16);

  void* p = filled(32, 'k');
  EXPECT_EQ(resize_sqlite_block(p, INT_MAX), nullptr);
  EXPECT_EQ(Heap::last_size, std::size_t{INT_MAX} + 16);
  // 64 bytes is a size the heap would otherwise serve, so this covers an ordinary refusal next to
  // the oversized one above. The checks that follow hold for both.
  Heap::refuse = true;
  EXPECT_EQ(resize_sqlite_block(p, 64), nullptr);
  EXPECT_TRUE(Heap::freed.empty());
  EXPECT_EQ(sqlite_block_size(p), 32);
  EXPECT_TRUE(holds(p, 32, 'k'));
  free_sqlite_block(p);
}

TEST(SqliteMemory, RoundsUpToMultiplesOfEight) {
  struct Case {
    int n, rounded;
  };
  // The last case sits near the top of int: even with 7 added for rounding it is 0x7FFFFFF7, which
  // still fits.
  for (Case c : {Case{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {0x7FFFFFF0, 0x7FFFFFF0}})
    EXPECT_EQ(round_sqlite_size(c.n), c.rounded) << c.n;
}

// On failure the answer is SQLite's error message, so the caller's comparison fails and shows the
// reason. A failed prepare leaves the statement null, with nothing to finalize.
std::string count_rows(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*), sum(length(b)) FROM t", -1, &statement, nullptr) !=
      SQLITE_OK)
    return sqlite3_errmsg(db);
  // The text is copied into a string before the statement is finalized, because its columns can't
  // be read after that.
  std::string answer = sqlite3_step(statement) == SQLITE_ROW
                           ? std::to_string(sqlite3_column_int64(statement, 0)) + " rows, " +
                                 std::to_string(sqlite3_column_int64(statement, 1)) + " bytes"
                           : sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return answer;
}

TEST_F(SqliteBlocks, InstalledOnceDatabasesTakeTheirMemoryFromTheMethods) {
  sqlite3_shutdown();  // whatever ran before in this process, SQLite starts afresh
  install_sqlite_memory();
  EXPECT_FALSE(sqlite_memory_result().failed);

  sqlite3_mem_methods in_force{};
  // Has to be asked before sqlite3_open, which initialises the library; from then on this call
  // would be refused too.
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &in_force), SQLITE_OK);
  EXPECT_EQ(in_force.xMalloc, &allocate_sqlite_block);
  EXPECT_EQ(in_force.xFree, &free_sqlite_block);
  EXPECT_EQ(in_force.xRealloc, &resize_sqlite_block);
  EXPECT_EQ(in_force.xSize, &sqlite_block_size);
  EXPECT_EQ(in_force.xRoundup, &round_sqlite_size);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The recursive query counts from 1 to 200 and stores one blob of 1000 bytes for each number,
  // hence 200 rows and 200000 bytes.
  const char* script =
      "CREATE TABLE t(b BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
      "  INSERT INTO t SELECT randomblob(1000) FROM n;";
  ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(count_rows(db), "200 rows, 200000 bytes");
  EXPECT_GT(Heap::allocations, 200u);  // pages and statements came from the methods
  // An in-memory database keeps its pages in allocated memory, so the blobs alone carry SQLite's
  // own tally past this figure.
  EXPECT_GT(sqlite3_memory_used(), 200000);
  void* p = sqlite3_malloc(100);
  EXPECT_EQ(sqlite_block_size(p), 104);  // rounded by SQLite, sized by our header
  sqlite3_free(p);
  sqlite3_close(db);

  // SQLite is initialised now, so a second configuration would be refused, marked and logged.
  ::testing::internal::CaptureStderr();
  install_sqlite_memory();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(sqlite_memory_result().failed);
}

TEST(SqliteMemory, RefusedConfigurationIsLoggedAsOneTaggedLine) {
  // Puts the library in the state in which it refuses a new configuration, whichever tests ran
  // before.
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  ::testing::internal::CaptureStderr();
  configure_sqlite_memory();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sqlite_memory_result().failed);
  EXPECT_EQ(sqlite_memory_result().code, SQLITE_MISUSE);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check.
  EXPECT_EQ(log.rfind("SQLITEMEMORY: ", 0), 0u) << log;
  // 21 is the numeric value of SQLITE_MISUSE, the code checked above.
  EXPECT_NE(log.find("21"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // Leave SQLite as an install leaves it, for whatever runs next in this process.
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  // Called directly because a repeated install does not configure again. Success here also clears
  // the failed mark set earlier in the test.
  configure_sqlite_memory();
  EXPECT_FALSE(sqlite_memory_result().failed);
}

}  // namespace
}  // namespace tarnik::core
