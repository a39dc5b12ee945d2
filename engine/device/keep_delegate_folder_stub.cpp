// Stand-ins for the keep delegate's folder operations until their own file lands: the plain folder
// operations work on the disk alone (no virtual folder, no records), the rest refuse. Removed
// together with this file.
#include "engine/device-link/default_file_operations.hpp"
#include "engine/device/keep_delegate.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

namespace {
link::LinkError not_here() { return link::LinkError::InternalError{"not available"}; }
}  // namespace

std::uint64_t KeepDelegate::free_disk_space(const fs::path&) { return 0; }

Task<Expected<std::unique_ptr<link::ByteReader>, link::LinkError>> KeepDelegate::open_for_read(fs::path) {
  co_return unexpected(not_here());
}

Task<Expected<void, link::LinkError>> KeepDelegate::create_folder(fs::path path) {
  return link::default_create_folder(std::move(path));
}
Task<Expected<void, link::LinkError>> KeepDelegate::remove_item(fs::path path) {
  return link::default_remove_item(std::move(path));
}
Task<Expected<void, link::LinkError>> KeepDelegate::move_item(fs::path, fs::path) { co_return unexpected(not_here()); }
Task<Expected<void, link::LinkError>> KeepDelegate::copy_item(fs::path, fs::path) { co_return unexpected(not_here()); }
Task<bool> KeepDelegate::item_exists(fs::path path) { return link::default_item_exists(std::move(path)); }
Task<bool> KeepDelegate::is_folder(fs::path path) { return link::default_is_folder(std::move(path)); }

Task<Expected<std::vector<link::FolderEntry>, link::LinkError>> KeepDelegate::list_folder(fs::path path) {
  return link::default_list_folder(std::move(path));
}

void KeepDelegate::end_writes(KeepState&, const fs::path&) {}
void KeepDelegate::rekey_records(KeepState&, const fs::path&, const fs::path&, bool) {}

}  // namespace tarnik::device
