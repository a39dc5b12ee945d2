// Test helper: a FileSystem that answers chosen calls with chosen error numbers and hands every
// other call to the real one, counting the calls of each kind.
#pragma once

#include <optional>

#include "engine/core/platform/files.hpp"

namespace tarnik::core::platform::testing {

// The answers of one kind of call: `error` (an errno name) for every call, or only for the
// `only_call`-th when that is set; 0 lets the real call run.
struct Fault {
  int error = 0;
  int only_call = 0;
  int calls = 0;

  std::optional<std::error_code> next() {
    ++calls;
    if (error == 0 || (only_call != 0 && only_call != calls)) return std::nullopt;
    return std::error_code(error, std::system_category());
  }
};

class FaultyFiles : public FileSystem {
 public:
  Fault create, write, sync, link_fault, rename_fault, exclusive_rename, remove_fault, make_folder_fault, open_fault;
  // The sync inside a folder's sync (after `sync`, which counts it too), for the folder
  // `folder_sync_of` only when that is set.
  Fault folder_sync;
  std::filesystem::path folder_sync_of;

  Expected<FileDescriptor, std::error_code> create_exclusive(const std::filesystem::path& path, Access access,
                                                             mode_t mode) override {
    if (auto error = create.next()) return unexpected(*error);
    return FileSystem::create_exclusive(path, access, mode);
  }
  FileResult write_all(int fd, std::span<const std::uint8_t> bytes) override {
    if (auto error = write.next()) return unexpected(*error);
    return FileSystem::write_all(fd, bytes);
  }
  FileResult full_sync(int fd) override {
    if (auto error = sync.next()) return unexpected(*error);
    if (in_folder_sync_)
      if (auto error = folder_sync.next()) return unexpected(*error);
    return FileSystem::full_sync(fd);
  }
  FileResult sync_folder(const std::filesystem::path& folder) override {
    in_folder_sync_ = folder_sync_of.empty() || folder == folder_sync_of;
    auto synced = FileSystem::sync_folder(folder);
    in_folder_sync_ = false;
    return synced;
  }
  FileResult link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto error = link_fault.next()) return unexpected(*error);
    return FileSystem::link(from, to);
  }
  FileResult rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto error = rename_fault.next()) return unexpected(*error);
    return FileSystem::rename(from, to);
  }
  FileResult remove(const std::filesystem::path& path) override {
    if (auto error = remove_fault.next()) return unexpected(*error);
    return FileSystem::remove(path);
  }
  Expected<FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path, Follow follow) override {
    if (auto error = open_fault.next()) return unexpected(*error);
    return FileSystem::open_for_reading(path, follow);
  }
  FileResult make_folder(const std::filesystem::path& path, mode_t mode) override {
    if (auto error = make_folder_fault.next()) return unexpected(*error);
    return FileSystem::make_folder(path, mode);
  }

 protected:
  FileResult rename_no_replace_call(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto error = exclusive_rename.next()) return unexpected(*error);
    return FileSystem::rename_no_replace_call(from, to);
  }

 private:
  bool in_folder_sync_ = false;
};

}  // namespace tarnik::core::platform::testing
