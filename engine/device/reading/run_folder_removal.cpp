// Removing run folders: one tree with retries on timers, and the sweep of the unkept ones.
#include <chrono>

#include "engine/core/async/blocking.hpp"
#include "engine/core/async/time.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/device/reading/run_folder_removal.hpp"
#include "engine/kept/work_area.hpp"

namespace tarnik::device {

namespace {

constexpr int kRemovalTries = 5;
constexpr auto kRemovalPauseStep = std::chrono::milliseconds(100);

// The system's text of a failed removal.
std::string failure_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return core::IoError::os_error(error.value()).text();
  return core::IoError::system(error).text();
}

// Compares against the portable condition, so a system code that maps to it, such as ENOENT,
// matches as well.
bool not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

}  // namespace

Task<TreeRemoval> remove_tree_with_retries(std::filesystem::path path) {
  TreeRemoval removal;
  for (int attempt = 1; attempt <= kRemovalTries; ++attempt) {
    auto remove = [path]() -> std::error_code {
      auto result = core::platform::remove_tree(path);
      return result ? std::error_code() : result.error();
    };
    auto removed = co_await core::async::run_blocking(std::move(remove));
    // The outer result fails when the blocking call itself failed, the inner code when the removal
    // did. A tree that is already missing counts as removed, and the fresh result drops the
    // failure text of earlier tries.
    if (removed && (!*removed || not_found(*removed))) co_return TreeRemoval{std::nullopt, true};
    const std::string text = removed ? failure_text(*removed) : removed.error().text();
    removal.failure = path.string() + ": " + text;
    // The wait grows from 100 to 500 ms and also follows the fifth try, so a tree that never goes
    // costs at least 1500 ms.
    co_await core::async::sleep_for(attempt * kRemovalPauseStep);
  }
  removal.gone = !core::platform::entry_facts(path, core::platform::Follow::links);
  co_return removal;
}

UnkeptRemoval remove_unkept_work_areas(const std::filesystem::path& work_folder) {
  auto runs = kept::list_unlocked_runs(work_folder);
  // A missing work folder leaves nothing to sweep, so it counts as clean although its error text
  // is returned.
  if (!runs) return UnkeptRemoval{runs.error().text(), runs.error().kind() == core::IoError::Kind::NotFound};
  std::string failures;
  for (const std::filesystem::path& run : *runs) {
    auto removed = core::platform::remove_tree(run);
    // One run that fails does not end the sweep; a run that vanished since the listing is no
    // failure.
    if (removed || not_found(removed.error())) continue;
    if (!failures.empty()) failures += "; ";
    failures += run.string() + ": " + failure_text(removed.error());
  }
  if (failures.empty()) return UnkeptRemoval{std::nullopt, true};
  return UnkeptRemoval{std::move(failures), false};
}

}  // namespace tarnik::device
