// Stand-ins for the keep delegate's folder operations until their own file lands: every request
// fails or answers nothing, so that the delegate links. Removed together with this file.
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

Task<Expected<void, link::LinkError>> KeepDelegate::create_folder(fs::path) { co_return unexpected(not_here()); }
Task<Expected<void, link::LinkError>> KeepDelegate::remove_item(fs::path) { co_return unexpected(not_here()); }
Task<Expected<void, link::LinkError>> KeepDelegate::move_item(fs::path, fs::path) { co_return unexpected(not_here()); }
Task<Expected<void, link::LinkError>> KeepDelegate::copy_item(fs::path, fs::path) { co_return unexpected(not_here()); }
Task<bool> KeepDelegate::item_exists(fs::path) { co_return false; }
Task<bool> KeepDelegate::is_folder(fs::path) { co_return false; }

Task<Expected<std::vector<link::FolderEntry>, link::LinkError>> KeepDelegate::list_folder(fs::path) {
  co_return unexpected(not_here());
}

void KeepDelegate::end_writes(KeepState&, const fs::path&) {}
void KeepDelegate::rekey_records(KeepState&, const fs::path&, const fs::path&, bool) {}

}  // namespace tarnik::device
