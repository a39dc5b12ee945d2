// Peeking into a property list for the one value a reader wants before (or instead of) the whole:
// the first string of a top-level array, which names a DeviceLink message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/core/plist/value.hpp"

namespace tarnik::core::plist {

// Element 0 of `value` when it is an array whose first element is a string; null otherwise.
const std::string* first_string(const Value& value);

// The same, read from the encoded bytes. A binary list ("bplist00") is read through its trailer,
// its offset table and two objects only: the top array and its first element, an ASCII string
// (invalid UTF-8 read as U+FFFD) or a UTF-16 one. When any step of that fails, or the bytes are
// another form, the whole list is decoded as read() decodes it. None when there is no such string.
std::optional<std::string> peek_first_string(std::span<const std::uint8_t> bytes);

}  // namespace tarnik::core::plist
