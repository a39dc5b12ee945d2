/*
 * Finds and deletes the temporary files that an interrupted export leaves in its output folder.
 * Removal takes its paths from the listing, passes over those the caller holds, and gathers the
 * outcome in one result. Deleting and syncing go through the FileSystem passed in, while the
 * listing reads the folder directly.
 */
#include "engine/transcript/partial_files.hpp"

#include "engine/core/platform/files.hpp"
#include "engine/transcript/no_clobber.hpp"

namespace tarnik::transcript {

namespace fs = std::filesystem;

// The prefix and suffix are ASCII, which a reading of invalid UTF-8 as U+FFFD never changes, so the
// name's own bytes are compared; the path to delete keeps them too.
bool is_partial_file_name(std::string_view name) {
  return name.size() >= temporary_name_prefix.size() && name.starts_with(temporary_name_prefix) &&
         name.ends_with(temporary_name_suffix);
}

Expected<std::vector<fs::path>, std::error_code> list_partial_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
  if (error) return unexpected(error);
  std::vector<fs::path> partial;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return unexpected(error);
    if (is_partial_file_name(entries->path().filename().native())) partial.push_back(entries->path());
  }
  // An iterator that fails to advance becomes the end iterator, so the loop finishes as if the
  // folder were done and the error shows only here.
  if (error) return unexpected(error);
  return partial;
}

PartialFilesRemoval remove_partial_files(core::platform::FileSystem& files, const fs::path& folder,
                                         const PartialFileHeld& held) {
  auto listed = list_partial_files(folder);
  if (!listed) return {};
  PartialFilesRemoval removal{.all_gone = true};
  for (const fs::path& path : *listed) {
    if (held && held(path)) {
      removal.held = true;
      continue;
    }
    removal.found = true;
    if (!core::platform::removed_or_absent(files.remove(path))) removal.all_gone = false;
  }
  // With nothing to delete there is no sync, so a missing folder still reports all_gone.
  if (removal.found && !files.sync_folder(folder)) removal.all_gone = false;
  return removal;
}

}  // namespace tarnik::transcript
