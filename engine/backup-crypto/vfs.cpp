/*
 * Translates SQLite's file calls into reads of a CipherFile. register_vfs puts the caller's
 * CipherVfsState in pAppData, vfs_open copies that pointer into the handle SQLite allocated, and
 * file_read and file_size reach the file through it. Handles opened through one registration share
 * that state, including its error slot. Connections must be closed before the CipherVfs is
 * destroyed, because SQLite keeps pointers into it.
 */
#include "engine/backup-crypto/vfs.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tarnik::backup {
namespace {

// Each registration attempt takes a number, even one SQLite then refuses, so names never repeat
// within the process.
std::atomic<std::uint64_t> next_number{1};

// The file handle SQLite allocates for us (szOsFile): the method table, then the shared state.
struct VfsFile {
  // Must stay the first member: SQLite sees only an sqlite3_file*, and the casts to VfsFile* rely
  // on both having the same address.
  sqlite3_file base;
  CipherVfsState* state;
};
static_assert(sizeof(VfsFile) == 16);

CipherVfsState& state_of(sqlite3_file* file) { return *reinterpret_cast<VfsFile*>(file)->state; }

int file_close(sqlite3_file*) { return SQLITE_OK; }

int file_read(sqlite3_file* handle, void* buffer, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  CipherVfsState& state = state_of(handle);
  const std::uint64_t length = state.file->plaintext_length();
  const auto at = static_cast<std::uint64_t>(offset);
  // Testing at >= length first keeps the unsigned length - at from wrapping. With length 10000,
  // offset 8192 and amount 4096, 1808 bytes are available; the other 2288 are zeroed below and
  // reported as a short read.
  const std::uint64_t available = at >= length ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(amount), length - at);
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (available > 0) {
    auto read = read_cipher_at(*state.file, at, std::span(out, available));
    if (!read) {
      // A later failure replaces this error, and a successful read does not clear it.
      state.read_error = std::move(read).error();
      return SQLITE_IOERR_READ;
    }
  }
  if (available < static_cast<std::uint64_t>(amount)) {
    std::memset(out + available, 0, static_cast<std::size_t>(amount) - available);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int file_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int file_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int file_sync(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* handle, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(state_of(handle).file->plaintext_length());
  return SQLITE_OK;
}

int file_lock(sqlite3_file*, int) { return SQLITE_OK; }
int file_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int file_sector_size(sqlite3_file*) { return 4096; }
// SQLite then skips locking and change checks, so the plaintext must not change while a connection
// is open.
int file_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kFileMethods = {
    1,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_lock,  // xUnlock
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the open is
  // accepted.
  file->pMethods = nullptr;
  constexpr int kRefused = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE;
  // A connection must ask for SQLITE_OPEN_READONLY; a read-write request fails here instead of
  // being downgraded.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & kRefused) != 0) return SQLITE_CANTOPEN;
  auto* handle = reinterpret_cast<VfsFile*>(file);
  handle->state = static_cast<CipherVfsState*>(vfs->pAppData);
  handle->base.pMethods = &kFileMethods;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

int vfs_access(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  std::size_t length = std::strlen(name);
  // The extra byte is the terminator: a 9-character name needs a size of at least 10.
  if (size <= 0 || length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int size, char* message) {
  if (size > 0) message[0] = '\0';
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}

int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  if (size <= 0) return 0;
  std::memset(out, 0, static_cast<std::size_t>(size));
  return size;
}

int vfs_sleep(sqlite3_vfs*, int microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(std::max(microseconds, 0)));
  return microseconds;
}

int vfs_current_time(sqlite3_vfs*, double* julian_day) {
  *julian_day = static_cast<double>(now_millis()) / 86400000.0 + 2440587.5;
  return SQLITE_OK;
}

int vfs_get_last_error(sqlite3_vfs*, int, char*) { return 0; }

// The offset is the Julian day of the Unix epoch in milliseconds: 2440587.5 * 86400000 =
// 210866760000000.
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* julian_millis) {
  *julian_millis = now_millis() + 210866760000000;
  return SQLITE_OK;
}

}  // namespace

std::uint64_t next_cipher_vfs_number() { return next_number.load(); }

std::int64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : millis;
}

Expected<std::unique_ptr<CipherVfs>, BackupError> CipherVfs::register_vfs(CipherVfsState& state) {
  // The object lives on the heap so that the addresses of vfs_ and name_, which SQLite keeps, stay
  // fixed when the owner is moved.
  std::unique_ptr<CipherVfs> vfs(new CipherVfs());
  vfs->name_ = fmt::format("tarnik-backup-crypto-{}", next_number.fetch_add(1));
  sqlite3_vfs& v = vfs->vfs_;
  // Version 2 is what tells SQLite that xCurrentTimeInt64 is present.
  v.iVersion = 2;
  v.szOsFile = sizeof(VfsFile);
  v.mxPathname = 512;
  v.zName = vfs->name_.c_str();
  v.pAppData = &state;
  v.xOpen = vfs_open;
  v.xDelete = vfs_delete;
  v.xAccess = vfs_access;
  v.xFullPathname = vfs_full_pathname;
  v.xDlOpen = vfs_dl_open;
  v.xDlError = vfs_dl_error;
  v.xDlSym = vfs_dl_sym;
  v.xDlClose = vfs_dl_close;
  v.xRandomness = vfs_randomness;
  v.xSleep = vfs_sleep;
  v.xCurrentTime = vfs_current_time;
  v.xGetLastError = vfs_get_last_error;
  v.xCurrentTimeInt64 = vfs_current_time_int64;
  int code = sqlite3_vfs_register(&v, 0);
  if (code != SQLITE_OK)
    return unexpected(BackupError::damaged(fmt::format("could not register the in-memory reader (SQLite {})", code)));
  // Set only on success, so that after a refusal the destructor does not unregister.
  vfs->registered_ = true;
  return vfs;
}

CipherVfs::~CipherVfs() {
  // Must come before the wipe, since SQLite's list of VFSes links through this structure.
  if (registered_) sqlite3_vfs_unregister(&vfs_);
  core::wipe(&vfs_, sizeof vfs_);
  core::wipe(name_.data(), name_.capacity());
}

}  // namespace tarnik::backup
