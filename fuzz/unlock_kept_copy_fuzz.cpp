// Input: up to five sections (sections.hpp), the plaintexts of a kept copy: the kept record, then
// the backup's Manifest.plist, Manifest.db, sms.db and sms.db-wal. Each unit seals the files it
// has into one run folder under a fixed CopyKey, writes the index that lists them (with the
// record) and unlocks the copy with its password, up to the conversation list. The lock, sealed
// once, is stretched with the cheapest settings a lock may have.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/backup-crypto/unlock.hpp"
#include "engine/core/encoding.hpp"
#include "engine/core/sqlite_memory.hpp"
#include "engine/kept/kept_file.hpp"
#include "engine/kept/index_format.hpp"
#include "engine/kept/kept_index.hpp"
#include "engine/kept/lock.hpp"
#include "engine/messages/conversations.hpp"
#include "fuzz/sections.hpp"

namespace {

using namespace tarnik;
namespace fs = std::filesystem;

constexpr std::size_t kSections = 5;
constexpr std::size_t kMaxInput = 512 * 1024;
constexpr char kPassword[] = "kept password";
constexpr char kBackupFolder[] = "00000000-TARNIKFUZZ0000";

// The kept files after the record: path in the backup, keep-list name, kind.
struct KeptSlot {
  const char* path;
  const char* name;
  kept::FileKind kind;
};
constexpr KeptSlot kSlots[] = {
    {"Manifest.plist", "Manifest.plist", kept::FileKind::Index},
    {"Manifest.db", "Manifest.db", kept::FileKind::Index},
    {"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain-Library/SMS/sms.db", kept::FileKind::Messages},
    {"cd/cd47480f213dba9bc38ee792775d17e3f5a73a59", "HomeDomain-Library/SMS/sms.db-wal", kept::FileKind::Messages},
};

kept::CopyKey fuzz_key() {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return kept::CopyKey(bytes);
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  core::platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !core::platform::write_all(fd.get(), bytes)) std::abort();
}

// Seals `plaintext` to `path`; what the index records of it.
kept::FinishedKeptFile seal_to(const fs::path& path, std::span<const std::uint8_t> plaintext, const kept::CopyKey& key) {
  auto writer = kept::KeptFileWriter::to_memory(key);
  if (!writer || !writer->write(plaintext)) std::abort();
  auto finished = writer->finish();
  if (!finished) std::abort();
  write_file(path, writer->take_sealed().span());
  return *finished;
}

// The run folder with its lock, removed when the fuzzer exits.
struct RunFolder {
  explicit RunFolder(const kept::CopyKey& key) {
    char name[] = "/tmp/tarnik-unlock-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
    kept::Salt salt{};
    auto lock_key = kept::stretch_password(core::as_bytes(kPassword), salt, {8, 1, 1});
    if (!lock_key) std::abort();
    auto lock = kept::seal_lock(1, *lock_key, key);
    if (!lock) std::abort();
    write_file(path / kept::kLockFileName, *lock);
  }
  ~RunFolder() { fs::remove_all(path); }
  fs::path path;
};

void run(const std::vector<fuzz::Section>& sections, const RunFolder& run, const kept::CopyKey& key) {
  if (sections.empty()) return;
  std::vector<kept::KeptEntry> entries;
  for (std::size_t i = 0; i < std::size(kSlots); ++i) {
    const KeptSlot& slot = kSlots[i];
    const std::string physical = std::string(kBackupFolder) + "/" + slot.path;
    if (i + 1 >= sections.size()) {
      fs::remove(run.path / physical);
      continue;
    }
    auto finished = seal_to(run.path / physical, sections[i + 1], key);
    entries.push_back({slot.path, physical, slot.name, slot.kind, slot.name, finished.plaintext_length,
                       finished.sha256, finished.file_id, true});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  auto index = kept::write_kept_index({kBackupFolder, kept::ReadingEnd::Complete, std::nullopt}, entries,
                                      std::span<const std::uint8_t>(sections[0]));
  if (!index) return;
  seal_to(run.path / kept::index_format::kFileName, index->span(), key);

  std::atomic<bool> cancel{false};
  auto opened = backup::unlock_kept_copy(run.path, core::SecureString(kPassword), cancel);
  if (!opened) {
    if (opened.error().kind() == backup::BackupError::Kind::LockWrongPassword) std::abort();
    return;
  }
  (void)messages::list_conversation_rows(opened->backup.store);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  // Mostly sms.db; the others now and then.
  return tarnik::fuzz::mutate_sections(data, size, max_size, seed, kSections, 3);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    core::install_sqlite_memory();
    return true;
  }();
  (void)ready;
  static const kept::CopyKey key = fuzz_key();
  static const RunFolder folder(key);
  if (size > kMaxInput) return 0;
  run(fuzz::split_sections(data, size, kSections), folder, key);
  return 0;
}
