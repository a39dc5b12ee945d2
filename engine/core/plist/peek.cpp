/*
 * Finds the first string of a top-level array, decoding the whole list only when the short way
 * fails. binary_first_string() goes from the trailer to the offset table, the top array, its first
 * reference and that string. It checks only what it touches, so a string from it does not show
 * that read() would accept the list. Every failed step returns nothing, which sends
 * peek_first_string() on to read().
 */
#include "engine/core/plist/peek.hpp"

#include <cstring>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/binary.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::core::plist {
namespace {

// The trailer fields the peek needs (binary.hpp has the layout).
struct Trailer {
  // binary_first_string() fills these fields by position, so their order must match its
  // initializer.
  unsigned offset_size = 0;
  unsigned ref_size = 0;
  std::uint64_t objects = 0;
  std::uint64_t top = 0;
  std::uint64_t table = 0;
};

// The offset of object `index` as the offset table gives it, inside the bytes.
std::optional<std::uint64_t> object_offset(std::span<const std::uint8_t> bytes, const Trailer& t, std::uint64_t index) {
  if (index >= t.objects) return std::nullopt;
  // The object count is itself an unchecked number from the file, so `index` may still be huge and
  // the product and sum must not wrap.
  auto entry = checked_mul(index, t.offset_size);
  auto at = entry ? checked_add(t.table, *entry) : std::nullopt;
  if (!at) return std::nullopt;
  auto offset = read_be_sized(bytes, *at, t.offset_size);
  // Callers index the bytes with the result directly, so an offset at or past the end is refused
  // here.
  if (!offset || *offset >= bytes.size()) return std::nullopt;
  return offset;
}

// The count of an object: its marker's low nibble, or (15) the integer object of 1, 2, 4 or 8 bytes
// after the marker; `pos` moves past it.
std::optional<std::uint64_t> object_count(std::span<const std::uint8_t> bytes, std::uint8_t marker, std::uint64_t& pos) {
  std::uint64_t count = marker & 0x0F;
  if (count != 0x0F) return count;
  auto int_marker = read_be<std::uint8_t>(bytes, pos);
  if (!int_marker || (*int_marker & 0xF0) != binary::kInteger || (*int_marker & 0x0F) > 3) return std::nullopt;
  unsigned width = 1u << (*int_marker & 0x0F);
  auto value = read_be_sized(bytes, pos + 1, width);
  if (!value) return std::nullopt;
  pos += 1 + width;
  return value;
}

// The peek through the trailer; none when any of its steps fails.
std::optional<std::string> binary_first_string(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size < binary::kMagicSize + binary::kTrailerSize ||
      std::memcmp(bytes.data(), binary::kMagic, binary::kMagicSize) != 0)
    return std::nullopt;
  // Counted from the end: byte 6 of the 32-byte trailer is at size - 26, so in a 100-byte list the
  // trailer starts at 68 and the offset size is at 74.
  Trailer t{bytes[size - 26], bytes[size - 25], *read_be<std::uint64_t>(bytes, size - 24),
            *read_be<std::uint64_t>(bytes, size - 16), *read_be<std::uint64_t>(bytes, size - 8)};
  if (t.offset_size < 1 || t.offset_size > 8 || t.ref_size < 1 || t.ref_size > 8) return std::nullopt;

  auto top = object_offset(bytes, t, t.top);
  if (!top || (bytes[*top] & 0xF0) != binary::kArray) return std::nullopt;
  std::uint64_t pos = *top + 1;
  auto elements = object_count(bytes, bytes[*top], pos);
  // An empty array has no first reference, and the bytes after its marker belong to something
  // else.
  if (!elements || *elements == 0) return std::nullopt;
  auto first_ref = read_be_sized(bytes, pos, t.ref_size);
  if (!first_ref) return std::nullopt;

  auto first = object_offset(bytes, t, *first_ref);
  if (!first) return std::nullopt;
  std::uint8_t marker = bytes[*first];
  pos = *first + 1;
  // Read before the kind is known. For an element that is not a string the number means something
  // else, and it is dropped at the end.
  auto length = object_count(bytes, marker, pos);
  if (!length) return std::nullopt;
  if ((marker & 0xF0) == binary::kAsciiString) {
    auto text = slice(bytes, pos, *length);
    if (!text) return std::nullopt;
    return utf8_lossy({reinterpret_cast<const char*>(text->data()), text->size()});
  }
  if ((marker & 0xF0) == binary::kUtf16String) {
    auto byte_length = checked_mul(*length, 2);
    auto text = byte_length ? slice(bytes, pos, *byte_length) : std::nullopt;
    if (!text) return std::nullopt;
    // Allocated only after slice() has found two bytes for each unit, so a false count cannot ask
    // for a huge string.
    std::u16string units(*length, u'\0');
    for (std::uint64_t i = 0; i < *length; ++i) units[i] = *read_be<std::uint16_t>(*text, 2 * i);
    return utf16_to_utf8(units);
  }
  return std::nullopt;
}

}  // namespace

const std::string* first_string(const Value& value) {
  const Array* array = value.array();
  if (array == nullptr || array->empty()) return nullptr;
  return array->front().string();
}

std::optional<std::string> peek_first_string(std::span<const std::uint8_t> bytes) {
  // The full decode serves XML, and also binary lists without a first string: for [7, "x"] the
  // short way stops at the integer, and the answer is none only after read().
  if (auto peeked = binary_first_string(bytes)) return peeked;
  auto value = read(bytes);
  if (!value) return std::nullopt;
  const std::string* text = first_string(*value);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace tarnik::core::plist
