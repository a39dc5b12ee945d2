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

IoError IoError::no_random_numbers(int error_number) {
  return other("no random numbers from the system: " + std::system_category().message(error_number));
}

}  // namespace tarnik::core
