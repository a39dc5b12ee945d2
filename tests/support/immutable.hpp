// Making a removal fail on demand: the immutable attribute, which not even root may pass. An
// immutable file cannot be removed, renamed or written; an immutable folder cannot gain or lose
// entries.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnik::test_support {

class Immutable {
 public:
  // Sets the attribute on `path` until the guard is dropped; none when this file system or this
  // process cannot set it (a test then skips).
  static std::optional<Immutable> set(const std::filesystem::path& path);

  Immutable(Immutable&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Immutable& operator=(Immutable&&) = delete;
  ~Immutable();

 private:
  explicit Immutable(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tarnik::test_support
