// Input: an archived MBFile record (a property list, binary or XML).
#include "engine/backup-crypto/file_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnik::backup::parse_file_record(std::span(data, size));
  return 0;
}
