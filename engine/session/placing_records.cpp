#include "engine/session/placing_records.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <span>

#include "engine/core/encoding.hpp"
#include "engine/core/hash.hpp"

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

// A SHA-256 as hex_encode writes it: 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view text) {
  auto bytes = core::hex_decode(text);
  return bytes && bytes->size() == std::tuple_size_v<core::Sha256Digest> && core::hex_encode(*bytes) == text;
}

template <class T>
bool number_of(std::string_view text, T& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The record at `path`, when it is a plain file of a record's size that reads as one.
std::optional<PlacingRecordContents> read_record(platform::FileSystem& files, const fs::path& path) {
  auto file = files.open_for_reading(path, platform::Follow::never);
  if (!file) return std::nullopt;
  auto size = platform::file_size(file->get());
  if (!size || *size > kPlacingRecordLargest) return std::nullopt;
  std::string text(static_cast<std::size_t>(*size), '\0');
  auto read = platform::read_at(file->get(), 0,
                                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!read || *read != text.size()) return std::nullopt;
  return decode_placing_record(text);
}

// A file's bytes are hashed this many at a time.
constexpr std::size_t kHashChunk = std::size_t{1} << 20;

// The file opened under a name, measured against a recorded size and SHA-256, with its facts as it
// was opened.
struct Measured {
  Standing standing = Standing::unknown;
  platform::FileDescriptor file;  // open when it was opened
  platform::EntryFacts at_open;
};

// Whether the file at `path` is a plain file of `size` bytes whose SHA-256 is `sha256`. What is
// opened is what is measured: the name may have been given to a link or a pipe since it was looked
// at.
Measured measure(platform::FileSystem& files, const fs::path& path, std::uint64_t size, std::string_view sha256) {
  Measured measured;
  auto file = files.open_for_reading(path, platform::Follow::never);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) measured.standing = Standing::gone;
    else if (file.error() == std::errc::too_many_symbolic_link_levels) measured.standing = Standing::other;
    return measured;
  }
  measured.file = std::move(*file);
  auto facts = platform::open_file_facts(measured.file.get());
  if (!facts) return measured;
  measured.at_open = *facts;
  if (facts->kind != platform::EntryKind::file || facts->size != size) {
    measured.standing = Standing::other;
    return measured;
  }
  core::Sha256 hash;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, size)));
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    auto got = platform::read_at(measured.file.get(), at, std::span(chunk).first(want));
    if (!got) return measured;
    if (*got == 0) {  // cut shorter since
      measured.standing = Standing::other;
      return measured;
    }
    hash.update(std::span(chunk).first(*got));
    at += *got;
  }
  auto digest = hash.finish();
  if (!digest) return measured;
  measured.standing = core::hex_encode(*digest) == sha256 ? Standing::as_made : Standing::other;
  return measured;
}

bool same_file(const platform::EntryFacts& a, const platform::EntryFacts& b) {
  return a.device == b.device && a.inode == b.inode;
}

// What a look at an entry that failed tells of it.
Standing standing_without(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory ? Standing::gone : Standing::unknown;
}

// What stands under the file's name, for its removal: as made only while the name stands for the
// bytes read. The entry under the name is the same file (device and inode) before the open and after
// the read, and the open file has the same size and modification time at the open and after the read
// (the entry is looked at first): a rename over the name, or a write to the file, while it was read
// makes it another file. The entry is compared with the entry and the open file with the open file,
// as a file system may number them apart (an overlay). Linux removes by name only, never by
// descriptor: the window left is between the last two looks and the removal, two system calls.
Standing standing_for_removal(platform::FileSystem& files, const RecordedFile& made) {
  if (made.sha256.empty()) return standing_of(files, made.path, made);
  const auto before = files.entry_facts(made.path, platform::Follow::never);
  if (!before) return standing_without(before.error());
  Measured measured = measure(files, made.path, made.identity.size, made.sha256);
  if (measured.standing != Standing::as_made) return measured.standing;
  const auto after = files.entry_facts(made.path, platform::Follow::never);
  if (!after) return standing_without(after.error());
  if (!same_file(*before, *after)) return Standing::other;
  auto open_after = platform::open_file_facts(measured.file.get());
  if (!open_after) return Standing::unknown;
  const platform::EntryFacts& at_open = measured.at_open;
  const bool unchanged = open_after->size == at_open.size && open_after->modified_seconds == at_open.modified_seconds &&
                         open_after->modified_nanoseconds == at_open.modified_nanoseconds;
  return unchanged ? Standing::as_made : Standing::other;
}

// Removes the file when it is still as made; one that is gone or is another file now counts as
// done. Whether nothing of ours is left there.
bool remove_if_as_made(platform::FileSystem& files, const RecordedFile& file) {
  switch (standing_for_removal(files, file)) {
    case Standing::gone:
    case Standing::other:
      return true;
    case Standing::as_made:
      return platform::removed_or_absent(files.remove(file.path));
    case Standing::unknown:
      return false;
  }
  return false;
}

// Whether what was removed from `folder` is on the disk; a folder that is gone holds nothing.
bool synced(platform::FileSystem& files, const fs::path& folder) {
  auto done = files.sync_folder(folder);
  return done || done.error() == std::errc::no_such_file_or_directory;
}

std::optional<platform::EntryFacts> facts_of(platform::FileSystem& files, const fs::path& path) {
  auto facts = files.entry_facts(path, platform::Follow::never);
  return facts ? std::optional(*facts) : std::nullopt;
}

// Whether the numbers of the folder `now` tell it for the one recorded as `then`, rather than a
// folder of another disk at the same path.
bool numbers_tell(const FolderIdentity& then, const FolderIdentity::FileSystem& volume,
                  const platform::FolderFacts& now) {
  if (now.file_system_kind != volume.kind || now.file_system_id != volume.id || now.inode != then.inode) return false;
  switch (platform::numbers_that_tell(volume.kind)) {
    case platform::FolderNumbers::file_system_id:
      return true;
    case platform::FolderNumbers::device_and_inode:
      return now.device == then.device && !volume.root && !now.root;
    case platform::FolderNumbers::nothing:
      return false;
  }
  return false;
}

// Whether what stands at the record's folder path is the set's folder, not an empty mount point or
// another disk in its place. An earlier build's record knows its folder's device and inode, or only
// its files' device.
bool is_sets_folder(platform::FileSystem& files, const PlacingRecordContents& record) {
  const std::optional<FolderIdentity>& then = record.folder_identity;
  if (then && then->file_system) {
    auto now = files.folder_facts(record.folder);
    if (!now) return false;
    if (numbers_tell(*then, *then->file_system, *now)) return true;
  } else {
    auto facts = files.entry_facts(record.folder, platform::Follow::links);
    if (!facts || facts->kind != platform::EntryKind::folder) return false;
    if (!then) return record.files.empty() || facts->device == record.files.front().identity.device;
    if (facts->device == then->device || facts->inode == then->inode) return true;
  }
  for (const fs::path& temporary : record.temporaries)
    if (facts_of(files, temporary)) return true;
  for (const RecordedFile& file : record.files)
    if (standing_of(files, file.path, file) == Standing::as_made) return true;
  return false;
}

// What stands under each final and each temporary name of a set, read before anything is removed.
struct SetOnDisk {
  std::vector<std::optional<platform::EntryFacts>> finals, temporaries;
  bool placed = false;  // three finals stand and none of the temporary files does
};

SetOnDisk look_at_set(platform::FileSystem& files, const PlacingRecordContents& record) {
  SetOnDisk set;
  for (const RecordedFile& file : record.files) set.finals.push_back(facts_of(files, file.path));
  for (const fs::path& temporary : record.temporaries) set.temporaries.push_back(facts_of(files, temporary));
  // On the link road a temporary name left beside its placed file is that file: it counts as gone.
  auto temporary_stands = [&](std::size_t i) {
    return set.temporaries[i] && !(i < set.finals.size() && set.finals[i] && same_file(*set.finals[i], *set.temporaries[i]));
  };
  set.placed = record.files.size() == 3;
  for (std::size_t i = 0; i < set.finals.size() && set.placed; ++i) set.placed = set.finals[i].has_value();
  for (std::size_t i = 0; i < set.temporaries.size() && set.placed; ++i) set.placed = !temporary_stands(i);
  return set;
}

// Removes the set's temporary names; whether none is left.
bool remove_temporaries(platform::FileSystem& files, const PlacingRecordContents& record) {
  bool all = true;
  for (const fs::path& temporary : record.temporaries) all = platform::removed_or_absent(files.remove(temporary)) && all;
  return all;
}

// Takes away what a set cut short left of its own: its temporary files, its finals still as made,
// and the empty placeholder under a final name whose temporary file still stands as made (what a
// placing made just before it was cut off). Whether nothing of it is left.
bool take_away_cut_set(platform::FileSystem& files, const PlacingRecordContents& record, const SetOnDisk& set) {
  bool all = true;
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const RecordedFile& file = record.files[i];
    const bool placeholder = set.finals[i] && set.finals[i]->kind == platform::EntryKind::file &&
                             set.finals[i]->size == 0 && i < record.temporaries.size() &&
                             standing_of(files, record.temporaries[i], file) == Standing::as_made;
    if (placeholder) all = platform::removed_or_absent(files.remove(file.path)) && all;
    else all = remove_if_as_made(files, file) && all;
  }
  return remove_temporaries(files, record) && all;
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

// The record stays for a later sweep, noted as said. At a start an export's half-made files may be
// left, and the page hears so; once.
Finished keep_record(platform::FileSystem& files, const fs::path& work_area, const fs::path& path,
                     const PlacingRecordContents& record, SweepTold told, PlacingsSwept& swept) {
  if (record.said) return Finished::kept;
  if (record.kind == PlacingKind::export_files && told == SweepTold::page) {
    swept.found = true;
    swept.parts_left = true;
  }
  PlacingRecordContents noted = record;
  noted.said = true;
  (void)write_record_file(files, work_area, path, noted);
  return Finished::kept;
}

// A removal's files still as made are removed, and the folders they were in synced.
Finished finish_removal(platform::FileSystem& files, const fs::path& work_area, const fs::path& path,
                        const PlacingRecordContents& record, SweepTold told, PlacingsSwept& swept) {
  return remove_files_as_made(files, record.files) ? Finished::cleared
                                                   : keep_record(files, work_area, path, record, told, swept);
}

// What one record of a set that nobody holds comes to; `swept` gathers what the page is told.
Finished finish_set(platform::FileSystem& files, const fs::path& work_area, const fs::path& path,
                    const PlacingRecordContents& record, SweepTold told, PlacingsSwept& swept) {
  auto keep = [&] { return keep_record(files, work_area, path, record, told, swept); };

  // Is this the set's folder? One that is away may come back (a stick plugged in again, a disk
  // mounted late): later.
  if (!is_sets_folder(files, record)) return keep();

  // Was the set placed? Then it is whole, whatever the user has made of its files since: only the
  // names of links are left to go. Synced also then, as its placing may have been cut before it
  // synced.
  const SetOnDisk set = look_at_set(files, record);
  if (set.placed) {
    const bool all = remove_temporaries(files, record);
    return synced(files, record.folder) && all ? Finished::cleared : Finished::kept;
  }

  // Take away what is as made; tell.
  // What was removed is synced even when something is left, so that it stays gone.
  const bool all = take_away_cut_set(files, record, set);
  if (!synced(files, record.folder) || !all) return keep();
  swept.found = swept.found || !record.said;
  return Finished::cleared;
}

}  // namespace

std::string encode_placing_record(const PlacingRecordContents& contents) {
  std::string text;
  text.append(kFormLine).append("\nkind ").append(kind_word(contents.kind)).append("\n");
  if (contents.kind != PlacingKind::removal) {
    text.append("folder ").append(hex_of(contents.folder));
    if (const auto& id = contents.folder_identity) {
      text.append(" ").append(std::to_string(id->device)).append(" ").append(std::to_string(id->inode));
      if (const auto& volume = id->file_system)
        text.append(" ").append(std::to_string(volume->kind)).append(" ").append(std::to_string(volume->id))
            .append(volume->root ? " 1" : " 0");
    }
    text.append("\n");
  }
  for (const fs::path& path : contents.temporaries) text.append("temporary ").append(hex_of(path)).append("\n");
  for (const RecordedFile& file : contents.files) {
    const FileIdentity& id = file.identity;
    text.append("file ").append(hex_of(file.path));
    for (std::string number : {std::to_string(id.device), std::to_string(id.inode), std::to_string(id.size),
                               std::to_string(id.modified_seconds), std::to_string(id.modified_nanoseconds)})
      text.append(" ").append(number);
    if (!file.sha256.empty()) text.append(" ").append(file.sha256);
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
    } else if (key == "folder" && (fields.size() == 2 || fields.size() == 4 || fields.size() == 7) && !folder_seen) {
      folder_seen = true;
      auto folder = path_of(fields[1]);
      if (!folder) return std::nullopt;
      contents.folder = std::move(*folder);
      if (fields.size() >= 4) {
        FolderIdentity id;
        if (!number_of(fields[2], id.device) || !number_of(fields[3], id.inode)) return std::nullopt;
        if (fields.size() == 7) {
          FolderIdentity::FileSystem volume;
          if (!number_of(fields[4], volume.kind) || !number_of(fields[5], volume.id) ||
              (fields[6] != "0" && fields[6] != "1"))
            return std::nullopt;
          volume.root = fields[6] == "1";
          id.file_system = volume;
        }
        contents.folder_identity = id;
      }
    } else if (key == "said" && fields.size() == 1 && !said_seen) {
      said_seen = true;
      contents.said = true;
    } else if (key == "temporary" && fields.size() == 2) {
      auto path = path_of(fields[1]);
      if (!path) return std::nullopt;
      contents.temporaries.push_back(std::move(*path));
    } else if (key == "file" && (fields.size() == 7 || fields.size() == 8)) {
      auto path = path_of(fields[1]);
      FileIdentity id;
      if (!path || !number_of(fields[2], id.device) || !number_of(fields[3], id.inode) || !number_of(fields[4], id.size) ||
          !number_of(fields[5], id.modified_seconds) || !number_of(fields[6], id.modified_nanoseconds))
        return std::nullopt;
      std::string sha256;
      if (fields.size() == 8) {
        if (!is_sha256_hex(fields[7])) return std::nullopt;
        sha256 = fields[7];
      }
      contents.files.push_back({std::move(*path), id, std::move(sha256)});
    } else {
      return std::nullopt;
    }
  }
  const bool set = contents.kind != PlacingKind::removal;
  if (!kind_seen || folder_seen != set) return std::nullopt;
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

Standing standing_of(platform::FileSystem& files, const fs::path& path, const RecordedFile& made) {
  if (made.sha256.empty()) {
    auto facts = files.entry_facts(path, platform::Follow::never);
    if (!facts) return standing_without(facts.error());
    return platform::identity_of(*facts) == made.identity ? Standing::as_made : Standing::other;
  }
  return measure(files, path, made.identity.size, made.sha256).standing;
}

bool remove_files_as_made(platform::FileSystem& files, const std::vector<RecordedFile>& named) {
  bool all = true;
  for (const RecordedFile& file : named) all = remove_if_as_made(files, file) && all;
  return sync_folders_of(files, named) && all;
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
    if (live->live.insert(*name).second) {
      live->written.insert(*name);
      name_ = std::move(*name);
    }
  }
  if (!name_.empty()) path_ = shared_.work_area / name_;
}

WorkAreaRecord::~WorkAreaRecord() {
  if (name_.empty()) return;
  shared_.placings.lock()->live.erase(name_);
}

FileResult WorkAreaRecord::begin(const fs::path& folder, const std::array<fs::path, 3>& temporaries) {
  // The folder as its placing begins, so that a sweep knows it again wherever its disk comes back.
  auto facts = shared_.files->folder_facts(folder);
  if (!facts) return unexpected(facts.error());
  contents_.folder = folder;
  contents_.folder_identity = FolderIdentity{
      facts->device, facts->inode, FolderIdentity::FileSystem{facts->file_system_kind, facts->file_system_id, facts->root}};
  contents_.temporaries.assign(temporaries.begin(), temporaries.end());
  contents_.files.clear();
  return write();
}

FileResult WorkAreaRecord::complete(const transcript::PlacedFiles& finals) {
  contents_.files.clear();
  for (std::size_t i = 0; i < finals.paths.size(); ++i)
    contents_.files.push_back({finals.paths[i], finals.identities[i], finals.sha256s[i]});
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

namespace {

// Calls `each` with the contents of every record of the work area that reads as one, with the
// records' lock held by the caller.
void for_each_record(SessionShared& shared, const std::function<void(const PlacingRecordContents&)>& each) {
  auto listing = platform::list_with_facts(shared.work_area);
  if (!listing) return;
  for (const platform::ListedEntry& entry : *listing) {
    const std::string_view name = entry.name;
    if (!name.starts_with(kPlacingRecordPrefix) || name.ends_with(kPlacingRecordNewSuffix)) continue;
    if (!entry.facts || entry.facts->kind != platform::EntryKind::file) continue;
    if (const auto record = read_record(*shared.files, shared.work_area / entry.name)) each(*record);
  }
}

}  // namespace

PlacingsSwept finish_placings(SessionShared& shared, SweepTold told, SweepOf of) {
  PlacingsSwept swept;
  auto names = shared.placings.lock();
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
      if (!names->live.contains(std::string(name))) (void)files.remove(path);
      continue;
    }
    if (names->live.contains(entry.name)) continue;
    if (of == SweepOf::this_process && !names->written.contains(entry.name)) continue;
    if (!entry.facts || entry.facts->kind != platform::EntryKind::file) continue;
    const auto record = read_record(files, path);
    const Finished finished = !record                                 ? Finished::cleared
                              : record->kind == PlacingKind::removal ? finish_removal(files, shared.work_area, path, *record, told, swept)
                                                                     : finish_set(files, shared.work_area, path, *record, told, swept);
    if (finished == Finished::cleared && platform::removed_or_absent(files.remove(path))) records_gone = true;
  }
  // Before the answer: a record said finished does not come back.
  if (records_gone) (void)files.sync_folder(shared.work_area);
  return swept;
}

std::set<std::string> names_in_records(SessionShared& shared) {
  std::set<std::string> names;
  auto held = shared.placings.lock();
  for_each_record(shared, [&](const PlacingRecordContents& record) {
    for (const RecordedFile& file : record.files) names.insert(file.path.filename().native());
  });
  return names;
}

transcript::PartialFilesRemoval remove_partial_files_of_no_record(SessionShared& shared) {
  auto held = shared.placings.lock();
  // Each temporary name of the records, with the paths the records give it.
  std::multimap<std::string, fs::path> temporaries;
  for_each_record(shared, [&](const PlacingRecordContents& record) {
    for (const fs::path& temporary : record.temporaries) temporaries.emplace(temporary.filename().native(), temporary);
  });
  platform::FileSystem& files = *shared.files;
  auto a_records = [&](const fs::path& partial) {
    auto [from, to] = temporaries.equal_range(partial.filename().native());
    for (auto it = from; it != to; ++it) {
      auto facts = files.entry_facts(it->second, platform::Follow::never);
      // Not knowing is not knowing that nothing stands there.
      if (facts || (facts.error() != std::errc::no_such_file_or_directory && facts.error() != std::errc::not_a_directory))
        return true;
    }
    return false;
  };
  return transcript::remove_partial_files(files, shared.config.downloads, a_records);
}

}  // namespace tarnik::session
