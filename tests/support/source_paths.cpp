/*
 * Joins a relative path to a folder fixed at compile time; the separating slash is already
 * supplied.
 */
#include "tests/support/source_paths.hpp"

namespace tarnik::test_support {

std::string source_file(std::string_view relative) {
  return std::string(TARNIK_SOURCE_DIR "/").append(relative);
}

std::string built_file(std::string_view relative) {
  return std::string(TARNIK_BINARY_DIR "/").append(relative);
}

}  // namespace tarnik::test_support
