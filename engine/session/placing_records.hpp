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
//   "folder <path> <device> <inode> <kind> <id> <root>"
//                                           where the set goes (not for a removal), and that
//                                           folder as its placing began: its own device and inode,
//                                           its file system's kind and id (FolderFacts), and 1 when
//                                           it is that file system's root, else 0
//   "temporary <path>"                      each temporary file of the set, three of them
//   "file <path> <device> <inode> <size> <seconds> <nanoseconds> <sha256>"
//                                           each final path with the identity of the file made to
//                                           stand there and its bytes' SHA-256 (64 lowercase
//                                           hexadecimal digits): three once a set is complete, any
//                                           number for a removal
//   "said"                                  the record was kept by a sweep: at a start's (the page
//                                           told of an export's), or at the end of a run (whose
//                                           page heard its placing fail). Later sweeps say nothing
//                                           of it
// A path is written as its bytes in lowercase hexadecimal: a folder's name need not be UTF-8.
// Records of earlier builds have a folder line without its file system's facts, or without its
// device and inode too, and file lines without their SHA-256; they are read and finished as they
// always were. Earlier builds drop a record with the later fields, or a copy's or a removal's
// "said", unread, as any record they cannot read.
//
// Order on the disk. A removal of files named by a record is on the disk (their folder synced)
// before the record goes, and the record's removal (the work area synced) before anyone is told of
// the end: a power cut then brings back neither files said gone nor a record that would take away
// files said made.
//
// Liveness. A record belongs to its writer from before its first version until it is cleared or its
// writer goes; while it does, this process's sweeps leave it alone (the exit sweep may run while a
// placing is still under way). The names this process has drawn are kept after their writers go,
// for the exit sweep. The names and the record files are changed only under SessionShared::placings'
// lock, held for a record's writing or clearing and for a sweep, never across the syncs of the files
// being placed.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/platform/files.hpp"
#include "engine/core/platform/paths.hpp"
#include "engine/session/session.hpp"
#include "engine/transcript/no_clobber.hpp"
#include "engine/transcript/partial_files.hpp"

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
  std::string sha256;  // lowercase hexadecimal; empty in an earlier build's record
  bool operator==(const RecordedFile&) const = default;
};

// A folder's own place: the device it is on and its number there; the kind and id of that file
// system, and whether the folder is its root (FolderFacts), none in an earlier build's record.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct FileSystem {
    std::uint64_t kind = 0;
    std::uint64_t id = 0;
    bool root = false;
    bool operator==(const FileSystem&) const = default;
  };
  std::optional<FileSystem> file_system;
  bool operator==(const FolderIdentity&) const = default;
};

struct PlacingRecordContents {
  PlacingKind kind = PlacingKind::export_files;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> temporaries;
  std::vector<RecordedFile> files;
  bool said = false;
  std::optional<FolderIdentity> folder_identity;  // none in an earlier build's record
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
  core::platform::FileResult complete(const transcript::PlacedFiles& finals) override;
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

// Whose records a sweep takes: every one, or only those this process wrote (an exit sweep before the
// run's first sweep has finished: an earlier run's are the next start's to tell).
enum class SweepOf { all, this_process };

// Finishes every record of the work area (of `of`) that no writer of this process holds, reading
// the disk through the Session's file system:
// - what stands at a set's folder path is its folder when its numbers tell it from a folder of
//   another disk (numbers_that_tell: on the same file system by its kind and id with the recorded
//   inode, and, for a kind whose id does not tell, on the recorded device too, where neither is a
//   file system's root), or when it holds a file of the set (a temporary by its name, or a final as
//   made). Otherwise the folder is away (a stick unplugged, a disk not mounted yet, an empty mount
//   point or another disk in its place): nothing is removed there and the record stays for a later
//   sweep;
// - a set that was placed (its three final names stand, whatever they hold now, and none of its
//   temporary files does, a link to its final file counting as gone) is left whole;
// - of any other set of an export or a copy, its temporary files, its finals still as made and the
//   empty placeholder of a placing cut short are taken away, and it is `found`; what cannot be
//   removed keeps the record;
// - a removal is finished (files still as made), with no word of it.
// A file is as made while its size and SHA-256 are the recorded ones, whatever its device, inode
// and time now (in an earlier build's record: while its identity is). A record that is kept is
// noted as said: at a start's sweep an export's is first `found` and `parts_left`, a copy's and a
// removal's silently; at the exit sweep silently, as the page heard its placing fail (or, this run's
// first sweep not finished, took none of an earlier run's). A
// record noted so is never told again, neither when a later sweep keeps it nor when one finishes
// it: `found` is for what a run that did not end cleanly left. A record that cannot be read is
// dropped. Never fails.
PlacingsSwept finish_placings(SessionShared& shared, SweepTold told, SweepOf of = SweepOf::all);

// The file names that the records of the work area name as final files, whoever wrote them: an
// export's, a copy's and a removal's. A sweep takes a file under such a name, in whatever folder,
// for the record's own when its bytes are the recorded ones, so a new set must not use the name.
std::set<std::string> names_in_records(SessionShared& shared);

// Removes the partial files of the Downloads folder (transcript::remove_partial_files) but those a
// record's: a partial file whose name a record of the work area gives one of its temporary files
// (whoever wrote it, and whatever path it gives the folder, as a folder has more than one) is that
// record's while the record's own path for it names an entry, and its sweep reaches it. Such a file
// is neither removed nor counted, only `held`. Under the records' lock, taken after the making lock
// where both are held.
transcript::PartialFilesRemoval remove_partial_files_of_no_record(SessionShared& shared);

// What stands under `path` now, measured against the file `made` recorded: the one test of a file
// as made. By its size and SHA-256, which survive a disk coming back under another device number
// and a file system that numbers its files anew at each mount; in an earlier build's record, which
// has no SHA-256, by its identity. Only a plain file is read, never through a link, and no more of
// it than the recorded size. Unknown when it cannot be looked at or read.
enum class Standing { gone, as_made, other, unknown };
Standing standing_of(core::platform::FileSystem& files, const std::filesystem::path& path, const RecordedFile& made);

// Syncs the folder of every file named, so that their removal outlasts a crash; whether each is on
// the disk (a folder that is gone holds nothing).
bool sync_folders_of(core::platform::FileSystem& files, const std::vector<RecordedFile>& named);

// Removes each file named that is still as made (standing_of) while its name still stands for the
// bytes read (the same entry before and after, the open file unchanged while it was read), then
// syncs their folders, so that the removals outlast a crash: whether nothing of them is left and
// that is on the disk. A file gone, or another file under its name now, counts as done; one that
// cannot be read is left.
bool remove_files_as_made(core::platform::FileSystem& files, const std::vector<RecordedFile>& named);

// Whether the file at `file.path` still has its recorded identity: a quick look, by metadata.
bool still_as_made(const RecordedFile& file);

}  // namespace tarnik::session
