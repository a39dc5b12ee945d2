// Test fixtures of the work area: run folders holding a finished reading, locks of a chosen
// sequence, and a file and a folder outside the work area for links to point to.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kept/index_format.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/lock.hpp"
#include "tests/support/kept_files.hpp"

namespace tarnik::kept::testing {

// A key stretched with the cheapest settings a lock accepts.
inline LockKey small_lock_key(std::string_view password) {
  Salt salt{};
  salt.fill(7);
  return stretch_password(core::as_bytes(password), salt, Argon2Settings{64, 1, 1}).value();
}

// A valid lock of `sequence` in the folder.
inline void write_lock(const fs::path& folder, std::uint64_t sequence) {
  auto bytes = seal_lock(sequence, small_lock_key("pw"), test_key(9)).value();
  write_file(folder / kLockFileName, Bytes(bytes.begin(), bytes.end()));
}

// A finished reading's run folder: two kept files under the names the backup uses, and its index.
inline KeptIndex make_reading(const fs::path& folder, const CopyKey& key) {
  fs::create_directories(folder / "Backup" / "3d");
  std::vector<KeptEntry> entries;
  const std::pair<std::string, std::string> files[] = {{"Manifest.plist", "Backup/Manifest.plist"},
                                                       {"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Backup/3d/sms"}};
  std::size_t n = 0;
  for (const auto& [path, physical] : files) {
    Bytes plain = pattern(1000 + 20000 * n++);
    auto writer = KeptFileWriter::to_memory(key).value();
    EXPECT_TRUE(writer.write(plain));
    FinishedKeptFile finished = writer.finish().value();
    write_file(folder / physical, to_bytes(writer.take_sealed().span()));
    entries.push_back({path, physical, fs::path(path).filename(), FileKind::Index, "a file", finished.plaintext_length,
                       finished.sha256, finished.file_id, true});
  }
  auto plaintext = write_kept_index({"Backup", ReadingEnd::Complete, false}, entries, std::nullopt).value();
  write_file(folder / index_format::kFileName, seal(plaintext.span(), key));
  return read_kept_index(folder, key).value();
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file and a folder outside the work area, which links planted inside it point to.
struct Outside {
  TempDir dir;
  fs::path file = dir.path / "outside.txt";
  fs::path folder = dir.path / "outside";

  Outside() {
    write_file(file, Bytes{'o', 'u', 't'});
    fs::create_directories(folder);
    write_file(folder / "inner.txt", Bytes{'i', 'n'});
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(file), (Bytes{'o', 'u', 't'}));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"inner.txt"}));
    EXPECT_EQ(read_file(folder / "inner.txt"), (Bytes{'i', 'n'}));
  }
};

inline bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

}  // namespace tarnik::kept::testing
