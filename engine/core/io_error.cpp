#include "engine/core/io_error.hpp"

#include <cerrno>
#include <system_error>

namespace tarnik::core {

IoError IoError::system(int error_number) {
  Kind kind = error_number == ENOENT ? Kind::NotFound
              : error_number == EEXIST ? Kind::AlreadyExists
                                       : Kind::Other;
  return {kind, std::system_category().message(error_number), error_number};
}

IoError IoError::system(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return system(error.value());
  Kind kind = error == std::errc::no_such_file_or_directory ? Kind::NotFound
              : error == std::errc::file_exists            ? Kind::AlreadyExists
                                                           : Kind::Other;
  return {kind, error.message(), 0};
}

IoError IoError::no_random_numbers(int error_number) {
  return other("no random numbers from the system: " + std::system_category().message(error_number));
}

}  // namespace tarnik::core
