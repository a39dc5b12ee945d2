#include "engine/device-link/backup_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnik::link {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(BackupProgress, OnlyFiniteRealsAboveZeroArePercents) {
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {12.5, 12.5},           {std::nullopt, std::nullopt}, {0.0, std::nullopt},
      {-3.0, std::nullopt},   {std::nan(""), std::nullopt}, {kInfinity, std::nullopt},
      {-kInfinity, std::nullopt}, {5e-324, 5e-324},
  };
  for (const auto& [given, usable] : cases) EXPECT_EQ(usable_percent(given), usable) << given.value_or(-99);
}

// The estimated total is the bytes moved over the percent, truncated, and the largest count when the
// quotient does not fit one.
TEST(BackupProgress, TheEstimatedTotalStaysInRange) {
  struct Case {
    std::uint64_t bytes;
    double percent;
    std::uint64_t total;
  };
  const Case cases[] = {
      {1'000, 50, 2'000},
      {1'000, 30, 3'333},
      {0, 50, 0},
      {1'000, 5e-324, UINT64_MAX},                  // the divisor is 0 after /100
      {1'000, 1e-300, UINT64_MAX},                  // the quotient is infinite
      {UINT64_MAX, 99.9999, UINT64_MAX},            // above 18,446,744,073,709,549,568
      {UINT64_MAX / 4, 50, 9'223'372'036'854'775'808u},  // 2^62 as a double, doubled
      {1'000, 1e300, 0},
  };
  for (const auto& c : cases) {
    ProgressTracker tracker;
    auto report = finish_message_progress(tracker, c.bytes, 0, c.percent);
    EXPECT_EQ(report.estimated_total_bytes, c.total) << c.bytes << " at " << c.percent;
    EXPECT_EQ(report.bytes_total, c.bytes);
  }
  ProgressTracker none;
  auto unknown = finish_message_progress(none, 1'000, 0, std::nullopt);
  EXPECT_EQ(unknown.estimated_total_bytes, 0u);
  EXPECT_EQ(unknown.percent, -1.0);
}

TEST(BackupProgress, WithinAMessageTheEstimateMovesWithTheFractionDone) {
  ProgressTracker tracker;
  tracker.last_percent = 20;
  tracker.max_percent = 20;
  tracker.base_bytes = 100;
  auto quarter = estimate_backup_progress(tracker, 50, {1, 4, false}, 60.0);
  EXPECT_DOUBLE_EQ(quarter.percent, 30);
  EXPECT_EQ(quarter.bytes_total, 150u);
  EXPECT_EQ(quarter.announced_bytes, 0u);
  auto bytes = estimate_backup_progress(tracker, 50, {50, 0, true}, 60.0);  // no total announced: nothing done
  EXPECT_DOUBLE_EQ(bytes.percent, 30);                                      // the highest so far stays
  auto beyond = estimate_backup_progress(tracker, 900, {900, 100, true}, 60.0);
  EXPECT_DOUBLE_EQ(beyond.percent, 60);
  EXPECT_EQ(beyond.announced_bytes, 100u);
  EXPECT_EQ(tracker.last_percent, 20);  // raised only when a message ends
}

}  // namespace
}  // namespace tarnik::link
