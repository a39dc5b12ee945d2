// Placing records: what the work area keeps of each set of files being placed in a folder outside
// it (an export's three files in the Downloads folder, a saved copy's three in a folder the user
// picked), and of the made files a clean-up is about to remove. A kill, a forced exit or a power cut
// at any instant is then finished by a later sweep: a set is left whole or taken away, and a file is
// removed only while it is still as this program made it. A record names conversations, so it never
// outlives the call that wrote it or the sweep that finishes it.
//
// A record is the file "placing-" followed by 12 random letters and digits in the work area. Each
// version is written whole under the same name followed by ".new", synced, renamed over the record,
// and the work area synced. Its text is one fact a line, fields split by single spaces:
//   "tarnik-placing 1"                      the form, always the first line
//   "kind export" | "kind copy" | "kind removal"
//   "folder <path>"                         where the set goes (not for a removal)
//   "temporary <path>"                      each temporary file of the set, three of them
//   "file <path> <device> <inode> <size> <seconds> <nanoseconds>"
//                                           each final path with the identity of the file made to
//                                           stand there: three once a set is complete, any number
//                                           for a removal
//   "said"                                  an export's folder was away at a start's sweep and the
//                                           page was told so: later sweeps say nothing of it
// A path is written as its bytes in lowercase hexadecimal: a folder's name need not be UTF-8.
//
// Order on the disk. A removal of files named by a record is on the disk (their folder synced)
// before the record goes, and the record's removal (the work area synced) before anyone is told of
// the end: a power cut then brings back neither files said gone nor a record that would take away
// files said made.
//
// Liveness. A record belongs to its writer from before its first version until it is cleared or its
// writer goes; while it does, this process's sweeps leave it alone (the exit sweep may run while a
// placing is still under way). The live names and the record files are changed only under
// SessionShared::placings' lock, held for a record's writing or clearing and for a sweep, never
// across the syncs of the files being placed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/platform/files.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/session/session.hpp"
#include "engine/transcript/no_clobber.hpp"

namespace tarnik::session {

inline constexpr std::string_view kPlacingRecordPrefix = "placing-";
inline constexpr std::string_view kPlacingRecordNewSuffix = ".new";
inline constexpr std::size_t kPlacingRecordRandomChars = 12;
// A record longer than this is not one of ours.
inline constexpr std::size_t kPlacingRecordLargest = std::size_t{64} << 20;

enum class PlacingKind { export_files, copy, removal };

struct RecordedFile {
  std::filesystem::path path;
  core::platform::FileIdentity identity;
  bool operator==(const RecordedFile&) const = default;
};

struct PlacingRecordContents {
  PlacingKind kind = PlacingKind::export_files;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> temporaries;
  std::vector<RecordedFile> files;
  bool said = false;
  bool operator==(const PlacingRecordContents&) const = default;
};

std::string encode_placing_record(const PlacingRecordContents& contents);
// None for anything that is not a record in the form above.
std::optional<PlacingRecordContents> decode_placing_record(std::string_view text);

// One record of the work area, written through the Session's file system. Dropping it ends its
// liveness and leaves on disk whatever was not cleared.
class WorkAreaRecord final : public transcript::PlacingRecord {
 public:
  WorkAreaRecord(SessionShared& shared, PlacingKind kind);
  ~WorkAreaRecord() override;
  WorkAreaRecord(const WorkAreaRecord&) = delete;
  WorkAreaRecord& operator=(const WorkAreaRecord&) = delete;

  core::platform::FileResult begin(const std::filesystem::path& folder,
                                   const std::array<std::filesystem::path, 3>& temporaries) override;
  core::platform::FileResult complete(const std::array<std::filesystem::path, 3>& finals,
                                      const std::array<core::platform::FileIdentity, 3>& identities) override;
  // Removes the record and syncs the work area.
  void clear() override;
  // A removal's one version: the files about to be removed.
  core::platform::FileResult record_removal(std::vector<RecordedFile> files);

  const std::filesystem::path& path() const { return path_; }

 private:
  core::platform::FileResult write();

  SessionShared& shared_;
  std::string name_;  // empty when no name could be drawn: every write then fails
  std::filesystem::path path_;
  PlacingRecordContents contents_;
};

// What a sweep of the records made of them.
struct PlacingsSwept {
  bool found = false;       // an export or a copy was cut off, and what it had made is gone
  bool parts_left = false;  // something an export made could not be removed; its record stays
  bool operator==(const PlacingsSwept&) const = default;
};

// Who hears what a sweep found: the page, at a start's first sweep, or nobody (the exit sweep).
enum class SweepTold { page, nobody };

// Finishes every record of the work area that no writer of this process holds:
// - a set whose folder is away (not there, or another file system mounted in its place: a stick
//   unplugged, a disk not mounted yet) keeps its record for a later sweep; an export's is `found`
//   and `parts_left` the first time the page is told, and noted as said;
// - a set that was placed (its three final names stand, whatever they hold now, and none of its
//   temporary files does, a link to its final file counting as gone) is left whole;
// - any other set of an export or a copy is taken away (its files still as made, its temporary
//   files, the empty placeholder of a placing cut short), and is `found`; what cannot be removed
//   keeps the record, as `parts_left` for an export, silently for a copy;
// - a removal is finished (files still as made), with no word of it.
// An export noted as said is finished with no further word. A record that cannot be read is
// dropped. Never fails.
PlacingsSwept finish_placings(SessionShared& shared, SweepTold told);

// Syncs the folder of every file named, so that their removal outlasts a crash; whether each is on
// the disk (a folder that is gone holds nothing).
bool sync_folders_of(core::platform::FileSystem& files, const std::vector<RecordedFile>& named);

// Whether the file at `path` is still the one with `identity`.
bool still_as_made(const RecordedFile& file);

}  // namespace tarnik::session
