// Removing run folders: one tree with retries on timers (a folder the system is still busy with may
// go on a later try), and the sweep of every run folder that holds no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/async/task.hpp"

namespace tarnik::device {

using core::async::Task;

// What remove_tree_with_retries found: the last failure's text, and whether the folder is gone.
struct TreeRemoval {
  std::optional<std::string> failure;
  bool gone = false;
  bool operator==(const TreeRemoval&) const = default;
};

// What remove_unkept_work_areas found: every failure's text joined, and whether there was none.
struct UnkeptRemoval {
  std::optional<std::string> failure;
  bool clean = false;
  bool operator==(const UnkeptRemoval&) const = default;
};

// Removes the tree at `path`, never following a link, up to five times with waits of 100 to 500 ms
// between tries (on timers); then answers the last failure "{path}: {text}" and whether the folder
// is gone.
Task<TreeRemoval> remove_tree_with_retries(std::filesystem::path path);

// Removes every run folder of `work_folder` that holds no lock, once each. Blocking.
UnkeptRemoval remove_unkept_work_areas(const std::filesystem::path& work_folder);

}  // namespace tarnik::device
