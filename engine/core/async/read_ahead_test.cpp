#include "engine/core/async/read_ahead.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "engine/core/async/memory_stream.hpp"
#include "tests/support/run_task.hpp"

namespace tarnik::core::async {
namespace {

using test_support::run_task;

// The bytes of a memory stream, then (when `fails`) a connection reset instead of the end; records
// the size of every read asked of it.
class RecordingStream final : public ByteStream {
 public:
  RecordingStream(std::span<const std::uint8_t> input, std::size_t piece, bool fails)
      : memory_(input, piece), fails_(fails) {}

  Task<Expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    asked.push_back(buffer.size());
    auto n = co_await memory_.read_some(buffer);
    if (n && *n == 0 && fails_) co_return unexpected(IoError::os_error(ECONNRESET));
    co_return n;
  }
  Task<Expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
    return memory_.write_some(bytes);
  }
  Task<Expected<void, IoError>> flush() override { return memory_.flush(); }
  Task<Expected<void, IoError>> shutdown() override { return memory_.shutdown(); }

  std::vector<std::size_t> asked;
  MemoryStream memory_;

 private:
  bool fails_;
};

struct Drained {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> reads;  // what each read gave
  Expected<std::size_t, IoError> last = 0;  // the read that ended it: 0, or the failure
};

// Reads `stream` to its end (or failure) with reads of the sizes in `sizes`, round and round, every
// other one a view, then asks once more.
Task<Drained> drain(ByteStream& stream, std::vector<std::size_t> sizes) {
  Drained out;
  for (std::size_t i = 0;; ++i) {
    std::vector<std::uint8_t> buffer(sizes[i % sizes.size()]);
    Expected<std::size_t, IoError> n = 0;
    if (i % 2 == 0) {
      n = co_await stream.read_some(buffer);
      if (n) out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    } else {
      auto view = co_await stream.read_view(buffer);
      if (view) out.bytes.insert(out.bytes.end(), view->begin(), view->end());
      n = view ? Expected<std::size_t, IoError>(view->size()) : unexpected(std::move(view).error());
    }
    if (!n || *n == 0) {
      out.last = n;
      break;
    }
    out.reads.push_back(*n);
  }
  std::uint8_t more = 0;
  auto again = co_await stream.read_some({&more, 1});
  if (out.last && (!again || *again != 0)) out.last = unexpected(IoError::other("a read after the end gave bytes"));
  co_return out;
}

// Every byte in order whatever the sizes of the inner stream's pieces, the buffer and the reads; a
// read gives no more than it was asked for and at least one byte, and the end or the failure comes
// only after the last byte.
TEST(ReadAheadStream, GivesEveryByteInOrderThenTheEndOrTheFailure) {
  std::vector<std::uint8_t> input(5000);
  std::iota(input.begin(), input.end(), 0);
  struct Case {
    std::size_t piece, capacity;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {SIZE_MAX, 64, {1, 4, 13}},       {1, 64, {1, 4, 13}},         {7, 16, {5, 64, 3}},
      {300, 1, {2, 1}},                 {SIZE_MAX, 4096, {4100, 9}}, {999, 1000, {1000, 1, 1500, 7}},
      {SIZE_MAX, kReadAhead, {32'773}}, {4096, 100, {4, 1, 100, 4}},
  };
  for (const Case& c : cases) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(testing::Message() << "piece " << c.piece << " capacity " << c.capacity << " fails " << fails);
      auto inner = std::make_unique<RecordingStream>(input, c.piece, fails);
      ReadAheadStream stream(std::move(inner), c.capacity);
      Drained out = run_task(drain(stream, c.sizes));
      EXPECT_EQ(out.bytes, input);
      for (std::size_t i = 0; i < out.reads.size(); ++i) {
        ASSERT_GE(out.reads[i], 1u);
        ASSERT_LE(out.reads[i], c.sizes[i % c.sizes.size()]);
      }
      EXPECT_EQ(stream.held(), 0u);
      if (fails) {
        ASSERT_FALSE(out.last);
        EXPECT_EQ(out.last.error().error_number(), ECONNRESET);
      } else {
        ASSERT_TRUE(out.last);
        EXPECT_EQ(*out.last, 0u);
      }
    }
  }
}

// Small reads are served from what was read ahead: the inner stream is read only once what is held
// is used up, a buffer at a time; a read as large as the buffer goes straight through.
TEST(ReadAheadStream, ReadsTheInnerStreamABufferAtATime) {
  std::vector<std::uint8_t> input(1000, 0x5A);  // 1000 bytes: enough for every read below
  auto owned = std::make_unique<RecordingStream>(input, SIZE_MAX, false);
  RecordingStream& inner = *owned;
  ReadAheadStream stream(std::move(owned), 64);
  auto body = [&]() -> Task<void> {
    std::uint8_t small[5];
    for (int i = 0; i < 12; ++i) EXPECT_EQ(*co_await stream.read_some(small), 5u);
    EXPECT_EQ(inner.asked, (std::vector<std::size_t>{64}));
    EXPECT_EQ(*co_await stream.read_some(small), 4u);  // what is left, without waiting for more
    EXPECT_EQ(*co_await stream.read_some(small), 5u);
    EXPECT_EQ(inner.asked, (std::vector<std::size_t>{64, 64}));
    EXPECT_EQ(stream.held(), 59u);
    // A view lends what is held; the scratch buffer stays untouched.
    std::uint8_t scratch[10] = {};
    auto lent = co_await stream.read_view(scratch);
    EXPECT_EQ(lent->size(), 10u);
    EXPECT_NE(lent->data(), scratch);
    EXPECT_EQ((*lent)[0], 0x5A);
    EXPECT_EQ(scratch[0], 0);
    std::vector<std::uint8_t> large(200);
    EXPECT_EQ(*co_await stream.read_some(large), 49u);
    EXPECT_EQ(*co_await stream.read_some(large), 200u);  // straight in
    auto view = co_await stream.read_view(large);        // straight into the scratch buffer
    EXPECT_EQ(view->data(), large.data());
    EXPECT_EQ(view->size(), 200u);
    EXPECT_EQ(inner.asked, (std::vector<std::size_t>{64, 64, 200, 200}));
    // Writes go through untouched.
    const std::uint8_t out[3] = {1, 2, 3};
    EXPECT_EQ(*co_await stream.write_some(out), 3u);
    EXPECT_TRUE(co_await stream.flush());
  };
  run_task(body());
  EXPECT_EQ(inner.memory_.written(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(inner.memory_.flushes(), (std::vector<std::size_t>{1}));
}

// A stream that ends inside what read_exact wants gives the unexpected end, after the bytes before it.
TEST(ReadAheadStream, AnEndInsideAnExactReadIsAnUnexpectedEnd) {
  std::vector<std::uint8_t> input(100);
  std::iota(input.begin(), input.end(), 0);
  ReadAheadStream stream(std::make_unique<MemoryStream>(input, 30), 16);
  auto body = [&]() -> Task<std::pair<std::vector<std::uint8_t>, Expected<void, IoError>>> {
    std::vector<std::uint8_t> first(90);
    EXPECT_TRUE(co_await read_exact(stream, first));
    std::vector<std::uint8_t> rest(20);
    auto cut = co_await read_exact(stream, rest);
    co_return std::pair(first, cut);
  };
  auto [first, cut] = run_task(body());
  EXPECT_EQ(first, std::vector<std::uint8_t>(input.begin(), input.begin() + 90));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace tarnik::core::async
