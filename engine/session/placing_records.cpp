#include "engine/session/placing_records.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

#include "engine/core/encoding.hpp"

namespace tarnik::session {

namespace {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::FileIdentity;
using platform::FileResult;

constexpr std::string_view kFormLine = "tarnik-placing 1";

constexpr std::string_view kind_word(PlacingKind kind) {
  switch (kind) {
    case PlacingKind::export_files:
      return "export";
    case PlacingKind::copy:
      return "copy";
    case PlacingKind::removal:
      return "removal";
  }
  return "";
}

std::string hex_of(const fs::path& path) {
  const std::string& bytes = path.native();
  return core::hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<fs::path> path_of(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  auto bytes = core::hex_decode(hex);
  if (!bytes) return std::nullopt;
  return fs::path(std::string(bytes->begin(), bytes->end()));
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space == line.npos ? line.npos : space - at));
    if (space == line.npos) return fields;
    at = space + 1;
  }
}

template <class T>
bool number_of(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The whole record at `path`, when it is a plain file of a record's size.
std::optional<std::string> read_record(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::nullopt;
  auto size = platform::file_size(file->get());
  if (!size || *size > kPlacingRecordLargest) return std::nullopt;
  std::string text(static_cast<std::size_t>(*size), '\0');
  auto read = platform::read_at(file->get(), 0,
                                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!read || *read != text.size()) return std::nullopt;
  return text;
}

// Removes the file when it is still the one recorded; one that is gone or is another file now
// counts as done. Whether nothing of ours is left there.
bool remove_if_as_made(platform::FileSystem& files, const RecordedFile& file) {
  auto now = platform::file_identity(file.path);
  if (!now) return now.error() == std::errc::no_such_file_or_directory;
  if (*now != file.identity) return true;
  return platform::removed_or_absent(files.remove(file.path));
}

// Whether what was removed from `folder` is on the disk; a folder that is gone holds nothing.
bool synced(platform::FileSystem& files, const fs::path& folder) {
  auto done = files.sync_folder(folder);
  return done || done.error() == std::errc::no_such_file_or_directory;
}

// A set's folder is there when it stands on the file system its files were made on: an empty
// mount point of a disk not mounted is not it.
bool folder_there(const PlacingRecordContents& record) {
  auto facts = platform::entry_facts(record.folder, platform::Follow::links);
  if (!facts || facts->kind != platform::EntryKind::folder) return false;
  return record.files.empty() || facts->device == record.files.front().identity.device;
}

std::optional<platform::EntryFacts> facts_of(const fs::path& path) {
  auto facts = platform::entry_facts(path, platform::Follow::never);
  return facts ? std::optional(*facts) : std::nullopt;
}

bool same_file(const platform::EntryFacts& a, const platform::EntryFacts& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Writes `contents` as the record at `path`: whole under its ".new" name, synced, renamed over the
// record, the work area synced. Called with the records' lock held.
FileResult write_record_file(platform::FileSystem& files, const fs::path& work_area, const fs::path& path,
                             const PlacingRecordContents& contents) {
  const std::string text = encode_placing_record(contents);
  const fs::path fresh = path.native() + std::string(kPlacingRecordNewSuffix);
  TRY_VOID(files.make_folders(work_area, 0700));
  (void)files.remove(fresh);  // what an earlier version that failed half-way left
  auto file = files.create_exclusive(fresh, platform::FileSystem::Access::write_only, 0600);
  if (!file) return unexpected(file.error());
  auto written = [&]() -> FileResult {
    TRY_VOID(files.write_all(file->get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    TRY_VOID(files.full_sync(file->get()));
    file->close();
    TRY_VOID(files.rename(fresh, path));
    return files.sync_folder(work_area);
  }();
  if (!written) (void)files.remove(fresh);
  return written;
}

enum class Finished { cleared, kept };

// A removal's files still as made are removed, and the folders they were in synced.
Finished finish_removal(platform::FileSystem& files, const PlacingRecordContents& record) {
  bool all = true;
  for (const RecordedFile& file : record.files) all = remove_if_as_made(files, file) && all;
  all = sync_folders_of(files, record.files) && all;
  return all ? Finished::cleared : Finished::kept;
}

// What one record of a set that nobody holds comes to; `swept` gathers what the page is told.
Finished finish_set(platform::FileSystem& files, const fs::path& work_area, const fs::path& path,
                    const PlacingRecordContents& record, SweepTold told, PlacingsSwept& swept) {
  const bool tell = !record.said;
  if (!folder_there(record)) {
    // The folder may come back (a stick plugged in again, a disk mounted late): later. An export's
    // half-made files may be in it; the page hears so once.
    if (record.kind == PlacingKind::export_files && tell && told == SweepTold::page) {
      swept.found = true;
      swept.parts_left = true;
      PlacingRecordContents noted = record;
      noted.said = true;
      (void)write_record_file(files, work_area, path, noted);
    }
    return Finished::kept;
  }

  // What stands under each final and each temporary name now, before anything is removed.
  const std::size_t count = std::max(record.files.size(), record.temporaries.size());
  std::vector<std::optional<platform::EntryFacts>> finals(count), temporaries(count);
  for (std::size_t i = 0; i < record.files.size(); ++i) finals[i] = facts_of(record.files[i].path);
  for (std::size_t i = 0; i < record.temporaries.size(); ++i) temporaries[i] = facts_of(record.temporaries[i]);
  // On the link road a temporary name left beside its placed file is that file: it counts as gone.
  auto temporary_stands = [&](std::size_t i) {
    return temporaries[i] && !(finals[i] && same_file(*finals[i], *temporaries[i]));
  };
  bool placed = record.files.size() == 3;
  for (std::size_t i = 0; i < count && placed; ++i) placed = finals[i] && !temporary_stands(i);

  // The temporary names go either way; of a placed set they are at most the names of links.
  bool all = true;
  for (const fs::path& temporary : record.temporaries) all = platform::removed_or_absent(files.remove(temporary)) && all;
  // A placed set is whole, whatever the user has made of its files since; of any other, what still
  // stands as made goes.
  for (std::size_t i = 0; i < record.files.size() && !placed; ++i) {
    const RecordedFile& file = record.files[i];
    // An empty file under a final name whose temporary still stands as made is the placeholder a
    // placing made just before it was cut off.
    const bool placeholder = finals[i] && finals[i]->kind == platform::EntryKind::file && finals[i]->size == 0 &&
                             temporaries[i] && platform::identity_of(*temporaries[i]) == file.identity;
    if (placeholder) all = platform::removed_or_absent(files.remove(file.path)) && all;
    else all = remove_if_as_made(files, file) && all;
  }
  // Synced also for a placed set, as its placing may have been cut before it synced.
  all = synced(files, record.folder) && all;
  if (placed) return all ? Finished::cleared : Finished::kept;
  if (all) {
    swept.found = swept.found || tell;
    return Finished::cleared;
  }
  if (record.kind == PlacingKind::export_files && tell) {
    swept.found = true;
    swept.parts_left = true;
  }
  return Finished::kept;
}

}  // namespace

std::string encode_placing_record(const PlacingRecordContents& contents) {
  std::string text;
  text.append(kFormLine).append("\nkind ").append(kind_word(contents.kind)).append("\n");
  if (contents.kind != PlacingKind::removal) text.append("folder ").append(hex_of(contents.folder)).append("\n");
  for (const fs::path& path : contents.temporaries) text.append("temporary ").append(hex_of(path)).append("\n");
  for (const RecordedFile& file : contents.files) {
    const FileIdentity& id = file.identity;
    text.append("file ").append(hex_of(file.path));
    for (std::string number : {std::to_string(id.device), std::to_string(id.inode), std::to_string(id.size),
                               std::to_string(id.modified_seconds), std::to_string(id.modified_nanoseconds)})
      text.append(" ").append(number);
    text.append("\n");
  }
  if (contents.said) text.append("said\n");
  return text;
}

std::optional<PlacingRecordContents> decode_placing_record(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  PlacingRecordContents contents;
  bool kind_seen = false, folder_seen = false, said_seen = false;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at <= text.size(); ++line_number) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line_number == 0) {
      if (line != kFormLine) return std::nullopt;
      continue;
    }
    const auto fields = fields_of(line);
    const std::string_view key = fields[0];
    if (key == "kind" && fields.size() == 2 && !kind_seen) {
      kind_seen = true;
      if (fields[1] == "export") contents.kind = PlacingKind::export_files;
      else if (fields[1] == "copy") contents.kind = PlacingKind::copy;
      else if (fields[1] == "removal") contents.kind = PlacingKind::removal;
      else return std::nullopt;
    } else if (key == "folder" && fields.size() == 2 && !folder_seen) {
      folder_seen = true;
      auto folder = path_of(fields[1]);
      if (!folder) return std::nullopt;
      contents.folder = std::move(*folder);
    } else if (key == "said" && fields.size() == 1 && !said_seen) {
      said_seen = true;
      contents.said = true;
    } else if (key == "temporary" && fields.size() == 2) {
      auto path = path_of(fields[1]);
      if (!path) return std::nullopt;
      contents.temporaries.push_back(std::move(*path));
    } else if (key == "file" && fields.size() == 7) {
      auto path = path_of(fields[1]);
      FileIdentity id;
      if (!path || !number_of(fields[2], id.device) || !number_of(fields[3], id.inode) || !number_of(fields[4], id.size) ||
          !number_of(fields[5], id.modified_seconds) || !number_of(fields[6], id.modified_nanoseconds))
        return std::nullopt;
      contents.files.push_back({std::move(*path), id});
    } else {
      return std::nullopt;
    }
  }
  const bool set = contents.kind != PlacingKind::removal;
  if (!kind_seen || folder_seen != set || (said_seen && contents.kind != PlacingKind::export_files)) return std::nullopt;
  if (set && (contents.temporaries.size() > 3 || (contents.files.size() != 0 && contents.files.size() != 3)))
    return std::nullopt;
  return contents;
}

bool sync_folders_of(platform::FileSystem& files, const std::vector<RecordedFile>& named) {
  std::set<fs::path> folders;
  for (const RecordedFile& file : named) folders.insert(file.path.parent_path());
  bool all = true;
  for (const fs::path& folder : folders) all = synced(files, folder) && all;
  return all;
}

bool still_as_made(const RecordedFile& file) {
  auto now = platform::file_identity(file.path);
  return now && *now == file.identity;
}

WorkAreaRecord::WorkAreaRecord(SessionShared& shared, PlacingKind kind) : shared_(shared) {
  contents_.kind = kind;
  auto live = shared_.placings.lock();
  for (int attempt = 0; attempt < 16 && name_.empty(); ++attempt) {
    auto name = platform::random_file_name(kPlacingRecordPrefix, kPlacingRecordRandomChars, "");
    if (!name) break;
    if (live->insert(*name).second) name_ = std::move(*name);
  }
  if (!name_.empty()) path_ = shared_.work_area / name_;
}

WorkAreaRecord::~WorkAreaRecord() {
  if (name_.empty()) return;
  shared_.placings.lock()->erase(name_);
}

FileResult WorkAreaRecord::begin(const fs::path& folder, const std::array<fs::path, 3>& temporaries) {
  contents_.folder = folder;
  contents_.temporaries.assign(temporaries.begin(), temporaries.end());
  contents_.files.clear();
  return write();
}

FileResult WorkAreaRecord::complete(const std::array<fs::path, 3>& finals, const std::array<FileIdentity, 3>& identities) {
  contents_.files.clear();
  for (std::size_t i = 0; i < finals.size(); ++i) contents_.files.push_back({finals[i], identities[i]});
  return write();
}

FileResult WorkAreaRecord::record_removal(std::vector<RecordedFile> files) {
  contents_.files = std::move(files);
  return write();
}

void WorkAreaRecord::clear() {
  if (name_.empty()) return;
  auto live = shared_.placings.lock();
  if (platform::removed_or_absent(shared_.files->remove(path_))) (void)shared_.files->sync_folder(shared_.work_area);
}

FileResult WorkAreaRecord::write() {
  if (name_.empty()) return unexpected(std::make_error_code(std::errc::file_exists));
  auto live = shared_.placings.lock();
  return write_record_file(*shared_.files, shared_.work_area, path_, contents_);
}

PlacingsSwept finish_placings(SessionShared& shared, SweepTold told) {
  PlacingsSwept swept;
  auto live = shared.placings.lock();
  auto listing = platform::list_with_facts(shared.work_area);
  if (!listing) return swept;
  platform::FileSystem& files = *shared.files;
  bool records_gone = false;
  for (const platform::ListedEntry& entry : *listing) {
    std::string_view name = entry.name;
    if (!name.starts_with(kPlacingRecordPrefix)) continue;
    const fs::path path = shared.work_area / entry.name;
    if (name.ends_with(kPlacingRecordNewSuffix)) {
      name.remove_suffix(kPlacingRecordNewSuffix.size());
      if (!live->contains(std::string(name))) (void)files.remove(path);
      continue;
    }
    if (live->contains(entry.name)) continue;
    if (!entry.facts || entry.facts->kind != platform::EntryKind::file) continue;
    auto text = read_record(path);
    auto record = text ? decode_placing_record(*text) : std::nullopt;
    const Finished finished = !record                                 ? Finished::cleared
                              : record->kind == PlacingKind::removal ? finish_removal(files, *record)
                                                                     : finish_set(files, shared.work_area, path, *record, told, swept);
    if (finished == Finished::cleared && platform::removed_or_absent(files.remove(path))) records_gone = true;
  }
  // Before the answer: a record said finished does not come back.
  if (records_gone) (void)files.sync_folder(shared.work_area);
  return swept;
}

}  // namespace tarnik::session
