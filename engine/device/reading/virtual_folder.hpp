// The virtual folder: what a reading shows the phone in place of the files it drops. Each dropped
// file is a name in its host folder with a byte counter, shared with the writer that counts the
// upload, so the size the phone sees grows as the file arrives. A folder is held only while it has
// at least one virtual file.
//
// A path is virtual when it is a virtual file, or when some held folder is at or below it
// (component by component). Not safe on its own: the keep delegate guards it with its state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnik::device {

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline ByteCounter new_byte_counter(std::uint64_t value = 0) {
  return std::make_shared<std::atomic<std::uint64_t>>(value);
}

// The last component of `path` as text, invalid UTF-8 replaced by U+FFFD; empty when it has none.
std::string path_name_text(const std::filesystem::path& path);
// True when `path` is `base` or lies below it, component by component.
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);
// The place below `to` that `path` (at or below `from`) takes when `from` becomes `to`.
std::filesystem::path moved_under(const std::filesystem::path& path, const std::filesystem::path& from,
                                  const std::filesystem::path& to);

class VirtualFolder {
 public:
  // A folder's virtual files, in ascending byte order of their names.
  using Files = std::map<std::string, ByteCounter>;

  // Puts the file at `path` with `counter`, replacing a file of the same name. A path without a
  // parent folder is never a virtual file: nothing is added.
  void add_file(const std::filesystem::path& path, ByteCounter counter);
  // Removes every folder at or below `path`, then the file named `path`.
  void remove_subtree(const std::filesystem::path& path);
  // The counter of the virtual file at `path`; null when there is none.
  ByteCounter lookup(const std::filesystem::path& path) const;
  // Takes the virtual file at `path` out and answers its counter; null when there is none.
  ByteCounter take(const std::filesystem::path& path);

  bool is_file(const std::filesystem::path& path) const { return lookup(path) != nullptr; }
  // Some held folder is at or below `path`.
  bool has_folder_at_or_below(const std::filesystem::path& path) const;
  bool is_virtual(const std::filesystem::path& path) const {
    return is_file(path) || has_folder_at_or_below(path);
  }

  // Puts every folder at or below `from` under the matching place below `to`. Copying gives each file
  // a new counter holding the current value; moving takes the files with their counters. Files
  // already at a destination with the same name are replaced. Answers the number of files re-keyed.
  std::size_t rekey(const std::filesystem::path& from, const std::filesystem::path& to, bool copy);

  // The virtual files of the folder `path` itself; null when it holds none.
  const Files* files_in(const std::filesystem::path& path) const;
  // For every held folder strictly below `path`, the first component below it, in the map's order,
  // each name once.
  std::vector<std::string> first_subfolders(const std::filesystem::path& path) const;

  bool empty() const { return folders_.empty(); }
  std::size_t folder_count() const { return folders_.size(); }

 private:
  // Ordered by component, so the folders at or below a path are one contiguous run.
  std::map<std::filesystem::path, Files> folders_;
};

}  // namespace tarnik::device
