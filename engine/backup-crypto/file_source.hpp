// FileSource: how backup decryption reads the kept copy. Files are named by their path inside the
// backup ("Manifest.db", "3d/3d0d7e5f...") as the kept index lists them. A file the copy does not
// have is an I/O error of kind not found, which callers tell apart from every other failure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/core/secure.hpp"
#include "engine/core/io_error.hpp"
#include "engine/kept/kept_index.hpp"

namespace tarnik::backup {

class FileSource {
 public:
  virtual ~FileSource() = default;
  // The whole plaintext, checked against the fingerprint it had as it arrived.
  virtual Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const = 0;
  // The plaintext length.
  virtual Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const = 0;
  // Fills `destination` with the plaintext at `offset`. Called from several threads at once.
  virtual Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                                   std::span<std::uint8_t> destination) const = 0;
};

// The kept copy behind an opened index, which must outlive it. Its readers serialise their own
// caches, so one source may serve several threads.
class KeptFileSource final : public FileSource {
 public:
  explicit KeptFileSource(const kept::KeptIndex& index) : index_(index) {}

  Expected<core::SecureBytes, core::IoError> read_whole(std::string_view path) const override;
  Expected<std::uint64_t, core::IoError> file_size(std::string_view path) const override;
  Expected<void, core::IoError> read_range(std::string_view path, std::uint64_t offset,
                                           std::span<std::uint8_t> destination) const override;

 private:
  const kept::KeptIndex& index_;
};

}  // namespace tarnik::backup
