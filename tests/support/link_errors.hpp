// The device link's error texts as the tests expect them, written out rather than taken from the code.
#pragma once

#include <string>

namespace tarnik::test_support {

// The text of the error for an answer the phone should not have given, `what` saying what was wrong.
inline std::string unexpected_text(const char* what) { return std::string("unexpected response from device: ") + what; }

}  // namespace tarnik::test_support
