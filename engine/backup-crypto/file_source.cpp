/*
 * Answers each request by looking the path up in the kept index: a whole file comes from the
 * verified read, a length from the file's index entry, and a range from the file's own reader.
 */
#include "engine/backup-crypto/file_source.hpp"

namespace tarnik::backup {

Expected<core::SecureBytes, core::IoError> KeptFileSource::read_whole(std::string_view path) const {
  return kept::read_verified(index_, path);
}

Expected<std::uint64_t, core::IoError> KeptFileSource::file_size(std::string_view path) const {
  // A failed lookup returns here with its own error, so a file that is not found stays
  // distinguishable.
  const kept::KeptFile* file = TRY(kept::find_kept(index_, path));
  return file->entry.size;
}

Expected<void, core::IoError> KeptFileSource::read_range(std::string_view path, std::uint64_t offset,
                                                         std::span<std::uint8_t> destination) const {
  const kept::KeptFile* file = TRY(kept::find_kept(index_, path));
  return kept::read_kept_at(file->reader, offset, destination);
}

}  // namespace tarnik::backup
