// The binary property-list layout, as read and written here.
//
//   offset 0        "bplist00"
//   offset 8        objects, each a marker byte then its body
//   offset T        the offset table: one big-endian offset (offset_size bytes) per object
//   length - 32     the trailer:
//                     6 bytes unused, 1 byte sort version,
//                     1 byte offset_size (1-8), 1 byte ref_size (1-8),
//                     8 bytes object count, 8 bytes top object, 8 bytes T (all big-endian)
//
// Markers (high nibble kind, low nibble size or count; a count of 15 means an integer object
// holding the count follows):
//   0x08 false  0x09 true
//   0x1n integer of 2^n bytes (1, 2, 4 unsigned; 8 signed; 16 signed 128-bit)
//   0x2n real of 2^n bytes (4 or 8)   0x33 date: 8-byte real, seconds since 2001
//   0x4n data   0x5n ASCII string   0x6n UTF-16BE string (count in units)
//   0x8n UID of n+1 bytes   0xAn array of refs   0xDn dictionary: n key refs, then n value refs
#pragma once

#include <cstdint>

namespace tarnik::core::plist::binary {

inline constexpr char kMagic[] = "bplist00";
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kTrailerSize = 32;

enum Marker : std::uint8_t {
  kFalse = 0x08,
  kTrue = 0x09,
  kInteger = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAsciiString = 0x50,
  kUtf16String = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kDictionary = 0xD0,
};

}  // namespace tarnik::core::plist::binary
