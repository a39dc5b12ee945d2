// The error of a call a test expects to fail.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "engine/core/expected.hpp"

namespace tarnik::test_support {

// The error `result` holds. A call that succeeded has none to read: then this throws
// std::logic_error naming the line, which GoogleTest reports as the test's failure.
template <class T, class E>
E error_of(const Expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (!result) return result.error();
  throw std::logic_error(std::string("the call was expected to fail but succeeded, at ") + where.file_name() + ":" +
                         std::to_string(where.line()));
}

}  // namespace tarnik::test_support
