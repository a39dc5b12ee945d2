// Input: a plain Manifest.db, looked up for the wanted files through the private VFS. Every
// opening registers and removes its own VFS.
#include <sqlite3.h>

#include <cstdlib>

#include "engine/backup-crypto/manifest_db.hpp"
#include "tests/support/memory_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnik::backup;
  tarnik::test_support::MemorySource source("Manifest.db", std::span(data, size));
  std::uint64_t number = next_cipher_vfs_number();
  auto entries = lookup_manifest_files(source, std::nullopt, wanted_manifest_files());
  if (entries && entries->size() != wanted_manifest_files().size()) std::abort();
  std::string name = "tarnik-backup-crypto-" + std::to_string(number);
  if (sqlite3_vfs_find(name.c_str()) != nullptr) std::abort();
  return 0;
}
