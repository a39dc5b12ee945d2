#include "engine/device/reading/virtual_folder.hpp"

#include <algorithm>

#include "engine/core/utf8.hpp"

namespace tarnik::device {

namespace fs = std::filesystem;

std::string path_name_text(const fs::path& path) { return core::utf8_lossy(path.filename().native()); }

bool is_at_or_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path moved_under(const fs::path& path, const fs::path& from, const fs::path& to) {
  fs::path result = to;
  auto p = path.begin();
  for (auto f = from.begin(); f != from.end(); ++f) ++p;
  for (; p != path.end(); ++p) result /= *p;
  return result;
}

void VirtualFolder::add_file(const fs::path& path, ByteCounter counter) {
  if (!path.has_parent_path() || path.parent_path() == path) return;
  folders_[path.parent_path()][path_name_text(path)] = std::move(counter);
}

void VirtualFolder::remove_subtree(const fs::path& path) {
  auto it = folders_.lower_bound(path);
  while (it != folders_.end() && is_at_or_below(it->first, path)) it = folders_.erase(it);
  (void)take(path);
}

ByteCounter VirtualFolder::lookup(const fs::path& path) const {
  if (!path.has_parent_path() || path.parent_path() == path) return nullptr;
  auto folder = folders_.find(path.parent_path());
  if (folder == folders_.end()) return nullptr;
  auto file = folder->second.find(path_name_text(path));
  return file == folder->second.end() ? nullptr : file->second;
}

ByteCounter VirtualFolder::take(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return nullptr;
  auto folder = folders_.find(path.parent_path());
  if (folder == folders_.end()) return nullptr;
  auto file = folder->second.find(path_name_text(path));
  if (file == folder->second.end()) return nullptr;
  ByteCounter counter = std::move(file->second);
  folder->second.erase(file);
  if (folder->second.empty()) folders_.erase(folder);
  return counter;
}

bool VirtualFolder::has_folder_at_or_below(const fs::path& path) const {
  auto it = folders_.lower_bound(path);
  return it != folders_.end() && is_at_or_below(it->first, path);
}

std::size_t VirtualFolder::rekey(const fs::path& from, const fs::path& to, bool copy) {
  // Take the folders out first: `to` may lie below `from`, and the moved folders must not be met
  // again on the way.
  std::vector<std::pair<fs::path, Files>> taken;
  for (auto it = folders_.lower_bound(from); it != folders_.end() && is_at_or_below(it->first, from);) {
    if (copy) {
      Files files;
      for (const auto& [name, counter] : it->second) files.emplace(name, new_byte_counter(counter->load()));
      taken.emplace_back(moved_under(it->first, from, to), std::move(files));
      ++it;
    } else {
      taken.emplace_back(moved_under(it->first, from, to), std::move(it->second));
      it = folders_.erase(it);
    }
  }
  std::size_t count = 0;
  for (auto& [folder, files] : taken) {
    count += files.size();
    // A folder new to the map takes the files whole; one already there takes them name by name.
    auto [place, fresh] = folders_.try_emplace(std::move(folder), std::move(files));
    if (fresh) continue;
    for (auto& [name, counter] : files) place->second.insert_or_assign(name, std::move(counter));
  }
  return count;
}

const VirtualFolder::Files* VirtualFolder::files_in(const fs::path& path) const {
  auto it = folders_.find(path);
  return it == folders_.end() ? nullptr : &it->second;
}

std::vector<std::string> VirtualFolder::first_subfolders(const fs::path& path) const {
  std::vector<std::string> names;
  const auto depth = static_cast<std::size_t>(std::distance(path.begin(), path.end()));
  for (auto it = folders_.lower_bound(path); it != folders_.end() && is_at_or_below(it->first, path); ++it) {
    auto component = it->first.begin();
    std::advance(component, static_cast<std::ptrdiff_t>(depth));
    if (component == it->first.end()) continue;  // the folder itself
    std::string name = core::utf8_lossy(component->native());
    if (names.empty() || names.back() != name) {
      // Folders below one first component are adjacent in this order, so comparing with the last
      // name is enough.
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace tarnik::device
