#include "engine/device-link/default_file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::link {
namespace {

namespace fs = std::filesystem;
using core::IoError;
using core::async::run_blocking;

IoError last_error() { return IoError::os_error(errno); }

// Passes a blocking operation's outcome on as the delegate's.
Expected<void, LinkError> as_link_result(const Expected<void, IoError>& result) {
  if (!result) return unexpected(LinkError::internal(result.error()));
  return {};
}

FileFacts facts_of(const struct stat& facts) {
  FileFacts out{S_ISDIR(facts.st_mode), S_ISREG(facts.st_mode), static_cast<std::uint64_t>(facts.st_size), {}};
  if (facts.st_mtim.tv_nsec >= 0 && facts.st_mtim.tv_nsec < 1'000'000'000)
    out.modified = FileTime{facts.st_mtim.tv_sec, static_cast<std::uint32_t>(facts.st_mtim.tv_nsec)};
  return out;
}

Expected<void, IoError> create_folder_chain(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno == ENOENT) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return unexpected(last_error());
    TRY_VOID(create_folder_chain(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
  }
  IoError error = last_error();
  // Something already has the name: success when it is a folder (another may have made it meanwhile).
  struct stat facts;
  if (error.error_number() == EEXIST && ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) return {};
  return unexpected(error);
}

Expected<void, IoError> remove_item_now(const fs::path& path) {
  auto removed = core::platform::remove_item(path);
  if (!removed) return unexpected(IoError::os_error(removed.error().value()));
  return {};
}

Expected<std::vector<FolderEntry>, IoError> list_folder_now(
    const fs::path& path, const std::function<void(const std::string&)>& before_facts) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return unexpected(last_error());
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or a failure: either way what was read is the listing
    std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    FolderEntry listed{core::utf8_lossy(raw)};
    if (before_facts) before_facts(raw);
    struct stat facts;
    if (::fstatat(::dirfd(dir), raw.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0) {
      FileFacts own = facts_of(facts);
      listed.is_folder = own.is_folder;
      listed.is_file = own.is_file;
      listed.size = own.size;
      listed.modified = own.modified;
    }
    entries.push_back(std::move(listed));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

Expected<FileFacts, IoError> file_metadata(const fs::path& path) {
  struct stat facts;
  if (::stat(path.c_str(), &facts) != 0) return unexpected(last_error());
  return facts_of(facts);
}

Task<Expected<void, LinkError>> default_create_folder(fs::path path) {
  auto create = [path] { return create_folder_chain(path); };
  auto created = co_await run_blocking(create);
  co_return as_link_result(created);
}

Task<bool> default_item_exists(fs::path path) {
  auto look = [path] { return file_metadata(path); };
  auto facts = co_await run_blocking(look);
  co_return facts.has_value();
}

Task<bool> default_is_folder(fs::path path) {
  auto look = [path] { return file_metadata(path); };
  auto facts = co_await run_blocking(look);
  co_return facts && facts->is_folder;
}

Task<Expected<void, LinkError>> default_remove_item(fs::path path) {
  auto remove = [path] { return remove_item_now(path); };
  auto removed = co_await run_blocking(remove);
  co_return as_link_result(removed);
}

Task<Expected<std::vector<FolderEntry>, LinkError>> default_list_folder(
    fs::path path, std::function<void(const std::string&)> before_facts) {
  auto list = [path, before_facts] { return list_folder_now(path, before_facts); };
  auto listing = co_await run_blocking(list);
  if (!listing) co_return unexpected(LinkError::internal(listing.error()));
  co_return std::move(*listing);
}

}  // namespace tarnik::link
