/*
 * Decodes a binary property list into a tree of Values, and picks the binary or the XML decoder by
 * the first bytes. BinaryReader::read() must check the trailer first: it sets the sizes, the table
 * position and the node budget on which the other methods rely. read_object() then recurses from
 * the top object, and read_array() and read_dictionary() call back into it for their elements. The
 * first error ends the whole read, so no partly filled tree is returned.
 */
#include <bit>
#include <cstring>
#include <unordered_set>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/binary.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::core::plist {
namespace {

using Bytes = std::span<const std::uint8_t>;

IoError binary_fail(std::string message) { return IoError::invalid_data("binary property list: " + std::move(message)); }

class BinaryReader {
 public:
  explicit BinaryReader(Bytes data) : data_(data) {}

  Expected<Value, IoError> read() {
    if (data_.size() < binary::kMagicSize + binary::kTrailerSize)
      return unexpected(binary_fail("too short"));
    if (std::memcmp(data_.data(), binary::kMagic, binary::kMagicSize) != 0)
      return unexpected(binary_fail("no bplist00 header"));
    // The size check above keeps this subtraction from wrapping and lets the trailer reads below
    // be dereferenced unchecked.
    std::uint64_t trailer = data_.size() - binary::kTrailerSize;
    offset_size_ = data_[trailer + 6];
    ref_size_ = data_[trailer + 7];
    object_count_ = *read_be<std::uint64_t>(data_, trailer + 8);
    std::uint64_t top = *read_be<std::uint64_t>(data_, trailer + 16);
    table_ = *read_be<std::uint64_t>(data_, trailer + 24);

    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
      return unexpected(binary_fail("offset or reference size out of range"));
    if (object_count_ == 0 || top >= object_count_) return unexpected(binary_fail("top object out of range"));
    // Count and table position come from the file and may be near 2^64, where a plain product or
    // sum could wrap to a small number and pass the bounds check.
    auto table_size = checked_mul(object_count_, offset_size_);
    auto table_end = table_size ? checked_add(table_, *table_size) : std::nullopt;
    if (table_ < binary::kMagicSize || !table_end || *table_end > trailer)
      return unexpected(binary_fail("offset table outside the data"));
    // The table must end exactly where the trailer begins: 3 objects with 1-byte offsets and a
    // table at 20 end at 23, so the file is 55 bytes long.
    if (*table_end != trailer) return unexpected(binary_fail("bytes after the offset table"));

    // Every object lies between the header and the offset table.
    objects_ = data_.first(table_);
    // The table check has shown at least one byte of data per object, so this allocation cannot
    // outgrow the input.
    on_path_.assign(object_count_, false);
    // A tree that shares no container has at most one node per reference, plus the top. Sharing
    // may not take it past that: it is how a small file would blow up into a huge tree.
    node_budget_ = objects_.size() / ref_size_ + 2;
    Value value;
    TRY_VOID(read_object(top, 0, value));
    return value;
  }

 private:
  Expected<std::uint64_t, IoError> offset_of(std::uint64_t object) {
    if (object >= object_count_) return unexpected(binary_fail("object reference out of range"));
    // Dereferenced unchecked because `object` is below the count and read() has shown that the
    // table lies wholly inside the data.
    std::uint64_t offset = *read_be_sized(data_, table_ + object * offset_size_, offset_size_);
    if (offset < binary::kMagicSize || offset >= objects_.size())
      return unexpected(binary_fail("object offset outside the data"));
    return offset;
  }

  // The count in a marker's low nibble, or the integer object after it; `pos` moves past both.
  Expected<std::uint64_t, IoError> read_count(std::uint8_t marker, std::uint64_t& pos) {
    // Bytes 5F 10 28 show the long form: the nibble is 15, the integer marker 10 announces one
    // byte, and 0x28 gives a count of 40, with `pos` moved on by 2.
    std::uint64_t count = marker & 0x0F;
    if (count != 0x0F) return count;
    auto int_marker = read_be<std::uint8_t>(objects_, pos);
    // A nibble above 3 would mean an integer wider than 8 bytes, which the 64-bit count could not
    // hold.
    if (!int_marker || (*int_marker & 0xF0) != binary::kInteger || (*int_marker & 0x0F) > 3)
      return unexpected(binary_fail("bad count"));
    unsigned width = 1u << (*int_marker & 0x0F);
    auto value = read_be_sized(objects_, pos + 1, width);
    if (!value) return unexpected(binary_fail("count outside the data"));
    pos += 1 + width;
    return *value;
  }

  // The bytes of `count` items of `unit` bytes each, starting at `pos`. Callers read inside the
  // result without further checks and size their allocations by `count`, so it must be called
  // before either.
  Expected<Bytes, IoError> body(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) {
    auto length = checked_mul(count, unit);
    auto bytes = length ? slice(objects_, pos, *length) : std::nullopt;
    if (!bytes) return unexpected(binary_fail("object extends past the data"));
    return *bytes;
  }

  // The i-th reference of a body that body() has already bounded.
  std::uint64_t ref_at(Bytes refs, std::uint64_t i) const { return *read_be_sized(refs, i * ref_size_, ref_size_); }

  // Reads the object into `out`, in place: a container's elements are read straight into it.
  Expected<void, IoError> read_object(std::uint64_t object, int depth, Value& out) {
    // The top object has depth 0, so depth 512 is still read and 513 is refused. This bounds the
    // recursion and so the stack.
    if (depth > kMaxDepth) return unexpected(binary_fail("nested too deeply"));
    // Each call spends one node, dictionary keys included. With 40 bytes before the table and
    // 1-byte references the budget is 42, so the 43rd call fails. The counter wraps on that call,
    // but the error ends the read.
    if (node_budget_-- == 0) return unexpected(binary_fail("too many shared objects"));
    if (object >= object_count_) return unexpected(binary_fail("object reference out of range"));
    // Only containers still being read are marked. Two siblings may therefore share an object,
    // while a container that reaches itself is refused.
    if (on_path_[object]) return unexpected(binary_fail("reference cycle"));
    std::uint64_t pos = TRY(offset_of(object));
    std::uint8_t marker = objects_[pos++];
    std::uint8_t low = marker & 0x0F;

    switch (marker & 0xF0) {
      case 0x00:
        if (marker == binary::kFalse) out = Value(false);
        else if (marker == binary::kTrue) out = Value(true);
        else return unexpected(binary_fail("unsupported object"));
        return {};
      case binary::kInteger: {
        Value integer = TRY(read_integer(pos, low));
        out = std::move(integer);
        return {};
      }
      case binary::kReal: {
        if (low != 2 && low != 3) return unexpected(binary_fail("bad real size"));
        Bytes b = TRY(body(pos, 1u << low, 1));
        if (low == 2) out = Value(static_cast<double>(std::bit_cast<float>(*read_be<std::uint32_t>(b, 0))));
        else out = Value(std::bit_cast<double>(*read_be<std::uint64_t>(b, 0)));
        return {};
      }
      case 0x30: {
        if (marker != binary::kDate) return unexpected(binary_fail("bad date"));
        Bytes b = TRY(body(pos, 8, 1));
        out = Value(Date{std::bit_cast<double>(*read_be<std::uint64_t>(b, 0))});
        return {};
      }
      case binary::kData: {
        std::uint64_t count = TRY(read_count(marker, pos));
        Bytes b = TRY(body(pos, count, 1));
        out = Value(Data(b.begin(), b.end()));
        return {};
      }
      case binary::kAsciiString: {
        std::uint64_t count = TRY(read_count(marker, pos));
        Bytes b = TRY(body(pos, count, 1));
        out = Value(utf8_lossy({reinterpret_cast<const char*>(b.data()), b.size()}));
        return {};
      }
      case binary::kUtf16String: {
        std::uint64_t count = TRY(read_count(marker, pos));
        Bytes b = TRY(body(pos, count, 2));
        // body() has already found two bytes for each unit, so a huge count fails before this
        // allocation.
        std::u16string units(count, u'\0');
        for (std::uint64_t i = 0; i < count; ++i) units[i] = *read_be<std::uint16_t>(b, i * 2);
        out = Value(utf16_to_utf8(units));
        return {};
      }
      case binary::kUid: {
        if (low > 7) return unexpected(binary_fail("UID wider than 64 bits"));
        // The nibble holds the width less one: marker 0x83 is followed by 4 bytes.
        auto v = read_be_sized(objects_, pos, low + 1u);
        if (!v) return unexpected(binary_fail("object extends past the data"));
        out = Value(Uid{*v});
        return {};
      }
      case binary::kArray:
        return read_array(marker, pos, object, depth, out);
      case binary::kDictionary:
        return read_dictionary(marker, pos, object, depth, out);
      default:
        return unexpected(binary_fail("unsupported object"));
    }
  }

  // Widths of 1, 2 and 4 bytes are unsigned and 8 bytes are signed: a single byte FF is 255, while
  // eight bytes FF are -1.
  Expected<Value, IoError> read_integer(std::uint64_t pos, std::uint8_t low) {
    if (low > 4) return unexpected(binary_fail("bad integer size"));
    Bytes b = TRY(body(pos, 1u << low, 1));
    if (low < 3) return integer_value(*read_be_sized(b, 0, 1u << low));
    if (low == 3) return Value(static_cast<std::int64_t>(*read_be<std::uint64_t>(b, 0)));
    // 16 bytes: a signed 128-bit integer, accepted when it fits one of the 64-bit kinds.
    std::uint64_t high = *read_be<std::uint64_t>(b, 0), value = *read_be<std::uint64_t>(b, 8);
    if (high == 0) return integer_value(value);
    // A high half of all ones is only the sign extension when the low half has its top bit set
    // too: a low half ending in FE after all FF bytes gives -2. With that bit clear the number is
    // below the signed 64-bit range.
    if (high == UINT64_MAX && value > static_cast<std::uint64_t>(INT64_MAX))
      return Value(static_cast<std::int64_t>(value));
    return unexpected(binary_fail("integer does not fit in 64 bits"));
  }

  Expected<void, IoError> read_array(std::uint8_t marker, std::uint64_t pos, std::uint64_t object, int depth,
                                        Value& out) {
    std::uint64_t count = TRY(read_count(marker, pos));
    Bytes refs = TRY(body(pos, count, ref_size_));
    // Set before the elements are read so that a reference back to this array is caught. Error
    // returns leave it set, which does no harm because the read ends there.
    on_path_[object] = true;
    Array array;
    array.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) TRY_VOID(read_object(ref_at(refs, i), depth + 1, array.emplace_back()));
    on_path_[object] = false;
    out = Value(std::move(array));
    return {};
  }

  Expected<void, IoError> read_dictionary(std::uint8_t marker, std::uint64_t pos, std::uint64_t object, int depth,
                                             Value& out) {
    std::uint64_t count = TRY(read_count(marker, pos));
    auto doubled = checked_mul(count, 2);
    if (!doubled) return unexpected(binary_fail("object extends past the data"));
    Bytes refs = TRY(body(pos, *doubled, ref_size_));
    on_path_[object] = true;
    Dictionary dict;
    auto& entries = dict.entries();
    entries.reserve(count);  // so that an entry stays where it is while its value is read into it
    // Keys fill the first half of the references and values the second: with 3 entries, entry 1
    // takes references 1 and 4.
    for (std::uint64_t i = 0; i < count; ++i) {
      Value key;
      // A key is an object like any other, so its kind is known only after it has been read.
      TRY_VOID(read_object(ref_at(refs, i), depth + 1, key));
      if (key.string() == nullptr) return unexpected(binary_fail("dictionary key is not a string"));
      entries.push_back({std::move(*key.string()), Value()});
      TRY_VOID(read_object(ref_at(refs, count + i), depth + 1, entries.back().value));
    }
    if (has_duplicate_key(dict)) return unexpected(binary_fail("duplicate dictionary key"));
    on_path_[object] = false;
    out = Value(std::move(dict));
    return {};
  }

  Bytes data_;
  // The part of data_ before the offset table. It starts at byte 0 too, so offsets from the file
  // index it directly, and a read bounded by it cannot run into the table.
  Bytes objects_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t object_count_ = 0;
  std::uint64_t table_ = 0;
  // One flag per object number, set while that container's elements are being read.
  std::vector<bool> on_path_;
  std::uint64_t node_budget_ = 0;
};

}  // namespace

bool is_binary(std::span<const std::uint8_t> bytes) {
  // Input shorter than the magic is not binary, so read() hands it, even when empty, to the XML
  // reader.
  return bytes.size() >= binary::kMagicSize && std::memcmp(bytes.data(), binary::kMagic, binary::kMagicSize) == 0;
}

Expected<Value, IoError> read_binary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).read(); }

Expected<Value, IoError> read(std::span<const std::uint8_t> bytes) {
  return is_binary(bytes) ? read_binary(bytes) : read_xml(bytes);
}

}  // namespace tarnik::core::plist
