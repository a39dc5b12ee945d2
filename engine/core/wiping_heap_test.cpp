// Runs in a program whose heap is the wiping heap. The release hook looks at every block as it goes
// back to glibc; a test watches one block and then checks what the hook saw of it.
#include "engine/core/wiping_heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace tarnik::core {
namespace {

// The hook may not allocate, so it leaves what it saw in these.
std::atomic<const void*> watched{nullptr};
std::atomic<std::size_t> watched_size{0};  // the usable size the hook was told; 0: not released yet
// Set before watched_size, so it means something only once watched_size is no longer 0.
std::atomic<bool> watched_zero{false};
std::atomic<std::size_t> releases{0};
std::atomic<std::size_t> releases_not_zero{0};

// Runs inside free for each release while installed, so it works only with locals and the atomics
// above and leaves the judging to released_wiped and TearDown. A block counts as zero only if its
// whole usable size is, including bytes past what the caller asked for.
void observe(const void* block, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(block);
  bool zero = true;
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) zero = false;
  ++releases;
  if (!zero) ++releases_not_zero;
  // A failed compare_exchange_strong overwrites its first argument with the current value of
  // watched, so it gets a copy and not block itself.
  const void* expected = block;
  if (watched.compare_exchange_strong(expected, nullptr)) {  // once: the address may be reused
    // The verdict is stored before the size because a nonzero watched_size is what tells the test
    // that the release happened.
    watched_zero = zero;
    watched_size = size;
  }
}

// Nonzero, so one byte left behind is enough to fail the zero check in observe.
constexpr unsigned char marker = 0x5A;

// Each test gets two checks: released_wiped for the one block it watches, and the counters in
// TearDown for every other block released while the hook was installed.
class WipingHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    releases = releases_not_zero = 0;
    set_heap_release_hook(&observe);
  }
  void TearDown() override {
    // The hook goes first, so that blocks freed by the checks below cannot change the counts while
    // they are read.
    set_heap_release_hook(nullptr);
    EXPECT_GT(releases, 0u);
    EXPECT_EQ(releases_not_zero, 0u) << "of " << releases << " releases";
  }

  // Watches a block from now on; with a size, first fills that much of it with the marker.
  static void watch(const void* block, std::size_t fill = 0) {
    // The fill needs a block whose old content nobody needs. Strings, vectors and OpenSSL objects
    // are watched with no fill and keep their own bytes.
    if (fill != 0) std::memset(const_cast<void*>(block), marker, fill);
    watched_size = 0;
    watched_zero = false;
    // Armed last: a release that matched earlier would have its result cleared by the two lines
    // above.
    watched = block;
  }

  // The size is a lower bound, as the usable size may exceed the request: for 500, a release of
  // 504 bytes passes and one of 499 fails.
  static ::testing::AssertionResult released_wiped(std::size_t size) {
    if (watched_size == 0) return ::testing::AssertionFailure() << "the block was not released";
    if (watched_size < size)
      return ::testing::AssertionFailure() << "released as " << watched_size << " bytes, not " << size;
    if (!watched_zero) return ::testing::AssertionFailure() << "released with bytes left in it";
    return ::testing::AssertionSuccess();
  }

  static bool holds_marker(const void* block, std::size_t size) {
    auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i)
      if (bytes[i] != marker) return false;
    return true;
  }
};

TEST_F(WipingHeap, NewAndDeleteInEveryForm) {
  struct Secret {
    char bytes[200];
  };
  // An alignment above the default one for new makes the new and delete expressions pick the
  // std::align_val_t overloads. It also pads the 200 bytes to a sizeof of 256, all of which watch
  // fills.
  struct alignas(64) AlignedSecret {
    char bytes[200];
  };
  auto* secret = new Secret;
  watch(secret, sizeof(Secret));
  delete secret;
  EXPECT_TRUE(released_wiped(sizeof(Secret)));

  auto* aligned = new AlignedSecret;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  watch(aligned, sizeof(AlignedSecret));
  delete aligned;
  EXPECT_TRUE(released_wiped(sizeof(AlignedSecret)));

  constexpr std::size_t n = 300;
  constexpr auto a64 = std::align_val_t{64};
  struct Form {
    const char* name;
    std::function<void*()> take;
    std::function<void(void*)> give_back;
  };
  // Each row pairs an allocation with the deallocation form that matches it. Calling the operators
  // by name fixes which overload runs, where a delete expression would leave that choice to the
  // compiler.
  const Form forms[] = {
      {"array", [] { return ::operator new[](n); }, [](void* p) { ::operator delete[](p); }},
      {"sized", [] { return ::operator new(n); }, [](void* p) { ::operator delete(p, n); }},
      {"sized array", [] { return ::operator new[](n); }, [](void* p) { ::operator delete[](p, n); }},
      {"nothrow", [] { return ::operator new(n, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow array", [] { return ::operator new[](n, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"aligned", [] { return ::operator new(n, a64); }, [](void* p) { ::operator delete(p, a64); }},
      {"aligned array", [] { return ::operator new[](n, a64); },
       [](void* p) { ::operator delete[](p, a64); }},
      {"aligned sized", [] { return ::operator new(n, a64); },
       [](void* p) { ::operator delete(p, n, a64); }},
      {"aligned sized array", [] { return ::operator new[](n, a64); },
       [](void* p) { ::operator delete[](p, n, a64); }},
      {"aligned nothrow", [] { return ::operator new(n, a64, std::nothrow); },
       [](void* p) { ::operator delete(p, a64, std::nothrow); }},
      {"aligned nothrow array", [] { return ::operator new[](n, a64, std::nothrow); },
       [](void* p) { ::operator delete[](p, a64, std::nothrow); }},
  };
  for (const Form& form : forms) {
    void* block = form.take();
    ASSERT_NE(block, nullptr) << form.name;
    // The name decides whether alignment is checked, so a row that asks for a64 needs a name
    // starting with "aligned".
    if (std::string_view(form.name).starts_with("aligned")) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << form.name;
    }
    watch(block, n);
    form.give_back(block);
    EXPECT_TRUE(released_wiped(n)) << form.name;
  }
}

TEST_F(WipingHeap, MallocFamily) {
  constexpr std::size_t n = 500;
  struct Form {
    const char* name;
    std::function<void*()> take;
    std::size_t alignment;
  };
  // Every block here goes back through plain free, whichever function made it. calloc gets 125
  // elements of 4 bytes, which is 500 again, and strdup copies 499 characters and the terminator,
  // reaching malloc from inside the C library.
  const Form forms[] = {
      {"malloc", [] { return std::malloc(n); }, 16},
      {"calloc", [] { return std::calloc(n / 4, 4); }, 16},
      {"posix_memalign",
       [] {
         // Stays null on failure, which the ASSERT_NE in the loop then reports.
         void* p = nullptr;
         return posix_memalign(&p, 128, n) == 0 ? p : nullptr;
       },
       128},
      {"aligned_alloc", [] { return std::aligned_alloc(64, n); }, 64},
      {"memalign", [] { return memalign(256, n); }, 256},
      {"valloc", [] { return valloc(n); }, 4096},
      {"pvalloc", [] { return pvalloc(n); }, 4096},
      {"strdup", [] { return static_cast<void*>(strdup(std::string(n - 1, 's').c_str())); }, 16},
  };
  for (const Form& form : forms) {
    void* block = form.take();
    ASSERT_NE(block, nullptr) << form.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % form.alignment, 0u) << form.name;
    watch(block, n);
    std::free(block);
    EXPECT_TRUE(released_wiped(n)) << form.name;
  }

  void* block = nullptr;
  EXPECT_EQ(posix_memalign(&block, 24, 64), EINVAL);  // not a power of two
  EXPECT_EQ(posix_memalign(&block, 4, 64), EINVAL);   // below the size of a pointer
}

TEST_F(WipingHeap, ReallocAlwaysMovesAndWipesTheOldBlock) {
  // One shrink and one growth. Shrinking to 10 leaves 10 marker bytes to compare, growing to 10000
  // leaves the original 100; the old block must be wiped whole in both cases.
  for (std::size_t to : {10u, 10000u}) {
    void* old = std::malloc(100);
    watch(old, 100);
    void* moved = std::realloc(old, to);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, old);
    EXPECT_TRUE(holds_marker(moved, std::min<std::size_t>(100, to))) << to;
    EXPECT_TRUE(released_wiped(100)) << to;
    std::free(moved);
  }

  void* fresh = std::realloc(nullptr, 50);  // as malloc
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(malloc_usable_size(fresh), 50u);

  watch(fresh, 50);
  // Null here means freed and not failed, so fresh must not be freed again.
  EXPECT_EQ(std::realloc(fresh, 0), nullptr);  // frees, as glibc does
  EXPECT_TRUE(released_wiped(50));

  // Called through a pointer: the compiler would otherwise take kept for freed by the failed call.
  void* (*volatile reallocate_array)(void*, std::size_t, std::size_t) = &reallocarray;
  void* kept = std::malloc(64);
  watch(kept, 64);
  errno = 0;
  EXPECT_EQ(reallocate_array(kept, SIZE_MAX / 2, 4), nullptr);  // count times size overflows
  EXPECT_EQ(errno, ENOMEM);
  // The failed call must leave kept allocated and unchanged. Its watch therefore stays armed, and
  // the successful call below is the one that releases it.
  EXPECT_EQ(watched_size, 0u);
  EXPECT_TRUE(holds_marker(kept, 64));
  void* grown = reallocate_array(kept, 100, 8);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(holds_marker(grown, 64));
  EXPECT_TRUE(released_wiped(64));
  std::free(grown);
}

TEST_F(WipingHeap, StringAndVectorGrowthWipeEachOldBlock) {
  {
    // Long enough not to fit in the string object itself, so the text is on the heap.
    std::string text(100, 'p');
    watch(text.data());
    text.append(1000, 'q');  // outgrows its block
    // 100 characters and the terminator.
    EXPECT_TRUE(released_wiped(101));
    // The first release used up the watch, so the new block needs its own; it is released when the
    // scope ends.
    watch(text.data());
  }
  EXPECT_TRUE(released_wiped(1101));

  std::size_t bytes = 0;
  {
    std::vector<std::uint64_t> numbers(64, 0x5A5A5A5A5A5A5A5A);
    watch(numbers.data());
    numbers.push_back(1);  // outgrows its block
    EXPECT_TRUE(released_wiped(64 * sizeof(std::uint64_t)));
    // Read while the vector still exists, since its block is released only at the closing brace.
    bytes = numbers.capacity() * sizeof(std::uint64_t);
    watch(numbers.data());
  }
  EXPECT_TRUE(released_wiped(bytes));
}

TEST_F(WipingHeap, OpenSslBlocksAreWiped) {
  unsigned char secret[64];
  std::memset(secret, marker, sizeof secret);
  BIGNUM* number = BN_bin2bn(secret, sizeof secret, nullptr);
  ASSERT_NE(number, nullptr);
  // Watched without a fill, which would destroy the fields BN_free reads.
  watch(number);
  std::size_t before = releases;
  BN_free(number);  // frees the number's words and then the number: no wiping of its own
  // BIGNUM is an opaque type with no size to name here, so a release of at least 1 byte will do.
  // The block of words is not watched; TearDown's count covers it.
  EXPECT_TRUE(released_wiped(1));
  EXPECT_GE(releases - before, 2u);
}

// The mapping flags the kernel lists for the address: "hg" marks memory asked to sit on large pages.
std::string mapping_flags(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    // Only a mapping's header line, such as "7f00-7f80 rw-p", yields two numbers. "AnonHugePages:"
    // yields one, as its A reads as hexadecimal and no dash follows, so inside keeps its value
    // until VmFlags.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2)
      inside = start <= address && address < end;
    else if (inside && line.starts_with("VmFlags:"))
      return line;
  }
  // No flags found also means no " hg", so a failed lookup fails the test.
  return "";
}

// Blocks of 4 MiB or more, each on a mapping of its own, are marked for large pages.
TEST(WipingHeapPages, LargeBlocksAskForLargePages) {
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  // Picks an address surely past the first large-page boundary in the block, as the bytes before
  // it may lie outside the marked range. For a block 16 bytes past a 2 MiB boundary, first is the
  // next boundary, and the result is 1 MiB beyond that, about 3 MiB into the block.
  auto middle = [&](const void* block, std::size_t size) {
    auto first = (reinterpret_cast<std::uintptr_t>(block) + kLargePage - 1) / kLargePage * kLargePage;
    return reinterpret_cast<const void*>(first + (size >= 2 * kLargePage ? kLargePage / 2 : 0));
  };
  for (std::size_t size : {std::size_t{8} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    // Must run before the free, while the mapping still exists.
    EXPECT_NE(mapping_flags(middle(block, size)).find(" hg"), std::string::npos);
    std::free(block);
    auto* array = new char[size];
    EXPECT_NE(mapping_flags(middle(array, size)).find(" hg"), std::string::npos);
    delete[] array;
  }
}

}  // namespace
}  // namespace tarnik::core
