/*
 * Encodes a tree of Values as a binary property list in two passes. number() first walks the tree
 * and gives every value and dictionary key an object number, noting each container's references.
 * Only then is the reference width known, and write_object() emits the objects in number order
 * while recording their offsets, which become the table before the trailer. The numbered objects
 * point into the caller's tree, which must stay unchanged meanwhile, and one BinaryWriter serves
 * one write() call.
 */
#include <bit>

#include "engine/core/bytes.hpp"
#include "engine/core/plist/binary.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::core::plist {
namespace {

// The smallest of 1, 2, 4 or 8 bytes that holds the value: 255 takes 1, 256 takes 2 and 65536
// takes 4.
unsigned width_for(std::uint64_t max_value) {
  if (max_value <= 0xFF) return 1;
  if (max_value <= 0xFFFF) return 2;
  if (max_value <= 0xFFFFFFFF) return 4;
  return 8;
}

class BinaryWriter {
 public:
  Expected<std::vector<std::uint8_t>, IoError> write(const Value& top) {
    // Objects are numbered top first, then depth first: a dictionary's keys, then its values.
    TRY_VOID(number(top, 0));
    // The highest object number decides, so 256 objects still fit 1-byte references and 257 need
    // 2. The top value is always numbered, so the subtraction cannot wrap.
    ref_size_ = width_for(objects_.size() - 1);
    out_.assign(binary::kMagic, binary::kMagic + binary::kMagicSize);
    offsets_.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) TRY_VOID(write_object(i));

    std::uint64_t table = out_.size();
    // The table starts after the last object, so a width that holds its position holds every
    // object's offset.
    unsigned offset_size = width_for(table);
    for (std::uint64_t offset : offsets_) put_sized(offset, offset_size);
    std::uint8_t trailer[binary::kTrailerSize] = {};
    trailer[6] = static_cast<std::uint8_t>(offset_size);
    trailer[7] = static_cast<std::uint8_t>(ref_size_);
    write_be<std::uint64_t>(trailer + 8, objects_.size());
    write_be<std::uint64_t>(trailer + 16, 0);
    write_be<std::uint64_t>(trailer + 24, table);
    out_.insert(out_.end(), trailer, trailer + sizeof trailer);
    return std::move(out_);
  }

 private:
  // An object to write: a value, or a dictionary key (a string that is not a Value). A container's
  // references sit in refs_ from `refs` on: a dictionary's keys, then its values.
  struct Object {
    // Exactly one of `value` and `key` is set; write_object() tells the two apart by `key`.
    const Value* value;
    const std::string* key;
    std::size_t refs;
  };

  Expected<void, IoError> number(const Value& value, int depth) {
    if (depth > kMaxDepth) return unexpected(IoError::invalid_data("property list nested too deeply to write"));
    objects_.push_back({&value, nullptr, refs_.size()});
    if (const Dictionary* dict = value.dictionary()) {
      std::size_t base = refs_.size(), n = dict->size();
      // The whole block is claimed before any child is numbered, so nested containers append
      // theirs behind it. For {a: [x]} the numbers are 0 dictionary, 1 key, 2 array, 3 x, and
      // refs_ becomes 1, 2, 3. Slots are reached by index because the recursion may reallocate
      // refs_.
      refs_.resize(base + 2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        refs_[base + i] = objects_.size();
        objects_.push_back({nullptr, &dict->entries()[i].key, 0});
      }
      for (std::size_t i = 0; i < n; ++i) {
        refs_[base + n + i] = objects_.size();
        TRY_VOID(number(dict->entries()[i].value, depth + 1));
      }
    } else if (const Array* array = value.array()) {
      std::size_t base = refs_.size(), n = array->size();
      refs_.resize(base + n);
      for (std::size_t i = 0; i < n; ++i) {
        refs_[base + i] = objects_.size();
        TRY_VOID(number((*array)[i], depth + 1));
      }
    }
    return {};
  }

  void put_sized(std::uint64_t v, unsigned width) {
    // Most significant byte first: 0x0102 at width 2 gives 01 then 02.
    for (unsigned i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void put_integer(std::uint64_t v) {
    unsigned width = width_for(v);
    // The nibble is the power of two of the width: 4 bytes give 2, so the marker is 0x12.
    out_.push_back(static_cast<std::uint8_t>(binary::kInteger | std::countr_zero(width)));
    put_sized(v, width);
  }

  void put_header(std::uint8_t kind, std::uint64_t count) {
    // 15 in the nibble announces a separate count, so 14 is the last that fits: an ASCII string of
    // 14 has marker 5E, one of 15 starts 5F 10 0F.
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(kind | count));
    } else {
      out_.push_back(static_cast<std::uint8_t>(kind | 0x0F));
      put_integer(count);
    }
  }

  void put_real(std::uint8_t marker, double v) {
    out_.push_back(marker);
    put_sized(std::bit_cast<std::uint64_t>(v), 8);
  }

  Expected<void, IoError> put_string(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
      put_header(binary::kAsciiString, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return {};
    }
    auto units = utf8_to_utf16(text);
    if (!units) return unexpected(IoError::invalid_data("a string to write is not valid UTF-8"));
    // The count is in UTF-16 units, so a character outside the basic plane counts as 2.
    put_header(binary::kUtf16String, units->size());
    for (char16_t u : *units) put_sized(u, 2);
    return {};
  }

  // `count` goes into the header and `refs` is how many references follow: a dictionary of 3
  // entries has count 3 and 6 references.
  void put_refs(std::uint8_t kind, std::size_t first, std::size_t count, std::size_t refs) {
    put_header(kind, count);
    for (std::size_t i = 0; i < refs; ++i) put_sized(refs_[first + i], ref_size_);
  }

  Expected<void, IoError> write_object(std::size_t index) {
    // Must happen once per object and before its first byte, since entry i of the offset table is
    // taken as object i's offset.
    offsets_.push_back(out_.size());
    const Object& object = objects_[index];
    if (object.key != nullptr) return put_string(*object.key);
    const Value& value = *object.value;
    switch (value.kind()) {
      case Value::Kind::Boolean:
        out_.push_back(*value.boolean() ? binary::kTrue : binary::kFalse);
        break;
      case Value::Kind::Integer: {
        std::int64_t v = *value.signed_integer();
        // Negative values always take 8 bytes because shorter integers are read back as unsigned:
        // -1 in one byte would return as 255.
        if (v < 0) {
          out_.push_back(binary::kInteger | 3);
          put_sized(static_cast<std::uint64_t>(v), 8);
        } else {
          put_integer(static_cast<std::uint64_t>(v));
        }
        break;
      }
      case Value::Kind::UnsignedInteger: {
        std::uint64_t v = *value.unsigned_integer();
        // Eight bytes are read back as signed, so 2^63 and above need the 16-byte form with a zero
        // high half.
        if (v > static_cast<std::uint64_t>(INT64_MAX)) {
          out_.push_back(binary::kInteger | 4);
          put_sized(0, 8);
          put_sized(v, 8);
        } else {
          put_integer(v);
        }
        break;
      }
      case Value::Kind::Real:
        put_real(binary::kReal | 3, *value.real());
        break;
      case Value::Kind::Date:
        put_real(binary::kDate, value.date()->seconds);
        break;
      case Value::Kind::Data:
        put_header(binary::kData, value.data()->size());
        out_.insert(out_.end(), value.data()->begin(), value.data()->end());
        break;
      case Value::Kind::String:
        TRY_VOID(put_string(*value.string()));
        break;
      case Value::Kind::Uid: {
        std::uint64_t v = value.uid()->value;
        unsigned width = width_for(v);
        // A UID's nibble is its width less one, not a power of two: 4 bytes give 0x83.
        out_.push_back(static_cast<std::uint8_t>(binary::kUid | (width - 1)));
        put_sized(v, width);
        break;
      }
      case Value::Kind::Array:
        put_refs(binary::kArray, object.refs, value.array()->size(), value.array()->size());
        break;
      case Value::Kind::Dictionary:
        put_refs(binary::kDictionary, object.refs, value.dictionary()->size(), 2 * value.dictionary()->size());
        break;
    }
    return {};
  }

  std::vector<Object> objects_;
  std::vector<std::size_t> refs_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint8_t> out_;
  unsigned ref_size_ = 1;
};

}  // namespace

Expected<std::vector<std::uint8_t>, IoError> write_binary(const Value& value) {
  return BinaryWriter().write(value);
}

}  // namespace tarnik::core::plist
