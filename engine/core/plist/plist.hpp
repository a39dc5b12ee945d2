// Reading and writing property lists, binary ("bplist00") and XML.
//
// Readers take outside bytes and never trust them: duplicate dictionary keys, bytes after the top
// value, reference cycles, nesting deeper than kMaxDepth, offsets, counts and lengths outside the
// data, and objects shared so often that the tree would grow without bound are all refused with an
// IoError of kind InvalidData whose text says what is wrong. The XML reader never loads a DTD or expands an entity beyond XML's five.
//
// Writers keep dictionary key order. The XML form begins with the XML declaration and the
// property-list document type and indents nested elements by one tab per level. The binary form
// writes an unsigned value above the signed 64-bit range as a 16-byte integer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/plist/value.hpp"

namespace tarnik::core::plist {

inline constexpr int kMaxDepth = 512;

// Binary when the bytes begin with "bplist00", XML otherwise.
Expected<Value, IoError> read(std::span<const std::uint8_t> bytes);
Expected<Value, IoError> read_binary(std::span<const std::uint8_t> bytes);
Expected<Value, IoError> read_xml(std::span<const std::uint8_t> bytes);

Expected<std::vector<std::uint8_t>, IoError> write_binary(const Value& value);
// Fails on text that is not valid UTF-8 or holds characters XML cannot carry.
Expected<std::string, IoError> write_xml(const Value& value);

bool is_binary(std::span<const std::uint8_t> bytes);

}  // namespace tarnik::core::plist
