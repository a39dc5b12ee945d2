/*
 * Wraps the platform layer's blocking file calls as awaitable operations. Each default_ function
 * packs its path into a lambda, hands that to run_blocking and turns the outcome into the
 * delegate's terms: a LinkError, a plain bool or a list of entries. The helpers in the unnamed
 * namespace run inside those lambdas and report IoError, which becomes a LinkError only after the
 * await.
 */
#include "engine/device-link/default_file_operations.hpp"

#include "engine/core/async/blocking.hpp"
#include "engine/core/platform/folders.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::link {
namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;
using core::IoError;
using core::async::run_blocking;

// Keeps only the number of the error code, its category being dropped, so the code must be a
// system one.
IoError io_error(std::error_code error) { return IoError::os_error(error.value()); }

// Passes a blocking operation's outcome on as the delegate's.
Expected<void, LinkError> as_link_result(const Expected<void, IoError>& result) {
  if (!result) return unexpected(LinkError::internal(result.error()));
  return {};
}

FileFacts facts_of(const platform::EntryFacts& facts) {
  FileFacts out{facts.kind == platform::EntryKind::folder, facts.kind == platform::EntryKind::file, facts.size, {}};
  // Checked before the cast to 32 bits, where a negative value would wrap to a large one; out of
  // range leaves the time unset.
  if (facts.modified_nanoseconds >= 0 && facts.modified_nanoseconds < 1'000'000'000)
    out.modified = FileTime{facts.modified_seconds, static_cast<std::uint32_t>(facts.modified_nanoseconds)};
  return out;
}

Expected<void, IoError> create_folder_chain(const fs::path& path) {
  // An empty path counts as done without any call to the file system.
  if (path.empty()) return {};
  auto made = platform::make_folders(path, 0777);
  if (!made) return unexpected(io_error(made.error()));
  return {};
}

Expected<void, IoError> remove_item_now(const fs::path& path) {
  auto removed = platform::remove_item(path);
  if (!removed) return unexpected(io_error(removed.error()));
  return {};
}

Expected<std::vector<FolderEntry>, IoError> list_folder_now(
    const fs::path& path, const std::function<void(const std::string&)>& before_facts) {
  auto listing = platform::list_with_facts(path, before_facts);
  if (!listing) return unexpected(io_error(listing.error()));
  std::vector<FolderEntry> entries;
  entries.reserve(listing->size());
  for (const platform::ListedEntry& entry : *listing) {
    // Bytes that are not UTF-8 are replaced here, so the listed name may differ from the one on
    // disk.
    FolderEntry listed{core::utf8_lossy(entry.name)};
    // Without facts the entry keeps FolderEntry's defaults and is still added below.
    if (entry.facts) {
      FileFacts own = facts_of(*entry.facts);
      listed.is_folder = own.is_folder;
      listed.is_file = own.is_file;
      listed.size = own.size;
      listed.modified = own.modified;
    }
    entries.push_back(std::move(listed));
  }
  return entries;
}

}  // namespace

Expected<FileFacts, IoError> file_metadata(const fs::path& path) {
  auto facts = platform::entry_facts(path, platform::Follow::links);
  if (!facts) return unexpected(io_error(facts.error()));
  return facts_of(*facts);
}

Task<Expected<void, LinkError>> default_create_folder(fs::path path) {
  // The path is captured by value, so the work on the pool has its own copy.
  auto create = [path] { return create_folder_chain(path); };
  auto created = co_await run_blocking(create);
  co_return as_link_result(created);
}

Task<bool> default_item_exists(fs::path path) {
  auto look = [path] { return file_metadata(path); };
  auto facts = co_await run_blocking(look);
  // The reason for a failure is lost here: a path that cannot be examined looks the same as a
  // missing one.
  co_return facts.has_value();
}

Task<bool> default_is_folder(fs::path path) {
  auto look = [path] { return file_metadata(path); };
  auto facts = co_await run_blocking(look);
  // The facts are tested first, since a failed result has no value to look into.
  co_return facts && facts->is_folder;
}

Task<Expected<void, LinkError>> default_remove_item(fs::path path) {
  auto remove = [path] { return remove_item_now(path); };
  auto removed = co_await run_blocking(remove);
  co_return as_link_result(removed);
}

Task<Expected<std::vector<FolderEntry>, LinkError>> default_list_folder(
    fs::path path, std::function<void(const std::string&)> before_facts) {
  // before_facts is called from within this blocking work, not from the awaiting task.
  auto list = [path, before_facts] { return list_folder_now(path, before_facts); };
  auto listing = co_await run_blocking(list);
  if (!listing) co_return unexpected(LinkError::internal(listing.error()));
  co_return std::move(*listing);
}

}  // namespace tarnik::link
