// Input: a backup's Manifest.plist, binary or XML.
#include <cstdlib>

#include "engine/backup-crypto/manifest_plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = tarnik::backup::parse_backup_manifest(std::span(data, size));
  if (manifest && manifest->keybag && manifest->keybag->size() > size) std::abort();
  return 0;
}
