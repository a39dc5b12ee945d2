// Reading a typedstream archive and the attributed string at its root.
//
// The byte stream. Where a number, string, class, object or C string begins, a byte means:
//   0x81  a signed 16-bit integer follows (2 bytes, in the stream's byte order)
//   0x82  a signed 32-bit integer follows (4 bytes)
//   0x83  a floating-point value follows (4 bytes for a float, 8 for a double; only for reals)
//   0x84  a new string, class, object or C string follows
//   0x85  nil
//   0x86  end of an object
//   other a number: the byte itself as a signed 8-bit value
// A reference is a number; the label it names is the number plus 110, so 0x92 names label 0.
// Strings have labels of their own; classes, objects and C strings share one table, each taking the
// next label when its 0x84 is read (an object before its class, a class before its superclass).
//
// Header: a number (stream version), a number L and L bytes: "streamtyped" for little-endian
// numbers, "typedstream" for big-endian (numbers before the signature are read little-endian),
// then a number (system version). The rest is a sequence of groups until the input ends.
//
// A group is a shared string, its type encoding, then one value per type in the encoding:
//   B i I l L q Q s S  integer      c C  char (a number)     f  float     d  double
//   * % :  C string               #  class                 @  object    +  bytes: a number n, n bytes
//   !  nothing                    [<count><type>]  array (an array of char is <count> raw bytes)
//   {name=<types>}  struct        r n N o O R V  qualifiers, skipped
// A shared string is 0x84, a number n and n bytes (new), 0x85 (nil) or a reference.
// A class is 0x84, its name (shared string), its version (number) and its superclass (a class);
// 0x85 ends the chain. An object is 0x84, its class, its groups and 0x86. A C string is 0x84 and a
// shared string. Where each may stand, 0x85 is nil and any other byte except 0x86 a reference.
//
// The attributed string: the first top-level group is "@" with the root object, kind of
// NSAttributedString. The root's first group "@" holds its text, an NSString whose group "+" holds
// the UTF-8 bytes. Then each run is a group of two numbers (attribute-set number, length in UTF-16
// code units), optionally followed by a group "@" with the set's NSDictionary the first time the set
// is used. A dictionary's first group is its entry count n; then come 2n object references, key
// then value. A number object (NSNumber, NSValue) holds a group "*" with its C type and a group with
// its value.
#include "engine/messages/typedstream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "engine/core/bytes.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::messages {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Label = std::uint32_t;
template <class T>
using Result = Expected<T, MessagesError>;

constexpr std::uint8_t kInt16 = 0x81;
constexpr std::uint8_t kInt32 = 0x82;
constexpr std::uint8_t kReal = 0x83;
constexpr std::uint8_t kNew = 0x84;
constexpr std::uint8_t kNil = 0x85;
constexpr std::uint8_t kEndOfObject = 0x86;
constexpr std::int64_t kLabelBias = 110;

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxTableEntries = 1'048'576;
constexpr int kMaxClassChain = 64;
constexpr std::size_t kUsualEntries = 16;  // strings, and classes and objects, in a message's body
constexpr std::size_t kUsualTypes = 4;     // types in one group's encoding

// What each kept item costs against the budget, in the budget's units.
constexpr std::uint64_t kBudgetPerInputByte = 256;
constexpr std::uint64_t kBudgetBase = 65'536;
constexpr std::uint64_t kEntryCost = 48;
constexpr std::uint64_t kValueCost = 32;
constexpr std::uint64_t kCopyCost = 24;
constexpr std::uint64_t kPairCost = 56;
constexpr std::uint64_t kCodeUnitCost = 16;

unexpected<MessagesError> failure(const char* text) { return unexpected(MessagesError::body_unreadable(text)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return core::checked_add(a, b).value_or(UINT64_MAX); }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return core::checked_mul(a, b).value_or(UINT64_MAX); }

bool equals(Bytes bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

bool is_qualifier(std::uint8_t c) { return std::string_view("rnNoORV").find(static_cast<char>(c)) != std::string_view::npos; }

std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct TypeEncoding {
  enum class Kind { Integer, Char, Float, Double, CString, Class, Object, Bytes, Skip, Array, Struct };
  Kind kind;
  std::uint64_t count = 0;             // Array: the element count
  std::vector<TypeEncoding> children;  // Array: the element type; Struct: the field types
};

struct ArchiveValue;
struct Number { std::int64_t value; };
struct Real { double value; };
struct CStringValue { std::optional<Bytes> bytes; };  // absent for nil
struct BytesValue { Bytes bytes; };
struct ObjectRef { std::optional<Label> label; };  // absent for nil
struct ClassRef { std::optional<Label> label; };   // absent for no class
struct List { std::vector<ArchiveValue> items; };
struct Fields { std::vector<ArchiveValue> items; };
struct ArchiveValue {
  std::variant<Number, Real, CStringValue, BytesValue, ObjectRef, ClassRef, List, Fields> v;
};

struct ValueGroup {
  Bytes encoding;
  std::vector<ArchiveValue> values;
};

struct Pending {};  // an object or C string whose reading has begun and not ended
struct ClassEntry {
  Bytes name;
  std::int32_t version = 0;
  std::optional<Label> superclass;
};
struct ObjectEntry {
  std::optional<Label> class_label;
  std::vector<ValueGroup> groups;
  // Looked up once when the object ends, so that each later use of the object takes constant time
  // however many groups it has:
  std::optional<std::uint32_t> string_group;  // the first group "+" whose first value is bytes
  std::optional<std::uint32_t> number_group;  // the first group not "*" whose first value is a number or real
};
struct CStringEntry { Bytes bytes; };
using ArchiveObject = std::variant<Pending, ClassEntry, ObjectEntry, CStringEntry>;

// The first value of a group when it is of type T.
template <class T>
const T* first_value(const ValueGroup& group) {
  return group.values.empty() ? nullptr : std::get_if<T>(&group.values.front().v);
}

class ArchiveReader {
 public:
  explicit ArchiveReader(Bytes data)
      : data_(data), budget_(saturating_add(saturating_mul(data.size(), kBudgetPerInputByte), kBudgetBase)) {}

  Result<AttributedText> decode() {
    TRY_VOID(read_header());
    // Room for what a message's body usually holds at once, rather than by doubling.
    strings_.reserve(kUsualEntries);
    objects_.reserve(kUsualEntries);
    std::vector<ValueGroup> top;
    while (pos_ < data_.size()) {
      auto group = TRY(read_group(0));
      top.push_back(std::move(group));
    }
    strings_ = {};
    return read_attributed_string(top);
  }

 private:
  // ---- the byte stream

  Result<std::uint8_t> next_byte() {
    if (pos_ >= data_.size()) return failure("ends early");
    return data_[pos_++];
  }

  std::optional<std::uint8_t> peek_byte() const {
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_];
  }

  template <class T>
  Result<T> read_fixed() {
    auto value = big_endian_ ? core::read_be<T>(data_, pos_) : core::read_le<T>(data_, pos_);
    if (!value) return failure("ends early");
    pos_ += sizeof(T);
    return *value;
  }

  // The number that `first` begins.
  Result<std::int64_t> number_from(std::uint8_t first) {
    switch (first) {
      case kInt16: {
        auto v = TRY(read_fixed<std::uint16_t>());
        return static_cast<std::int16_t>(v);
      }
      case kInt32: {
        auto v = TRY(read_fixed<std::uint32_t>());
        return static_cast<std::int32_t>(v);
      }
      case kReal: return failure("a float where a number was expected");
      default: return static_cast<std::int8_t>(first);
    }
  }

  Result<std::int64_t> read_number() {
    auto first = TRY(next_byte());
    return number_from(first);
  }

  // The label that the reference beginning with `first` names.
  Result<std::uint64_t> label_from(std::uint8_t first) {
    auto number = TRY(number_from(first));
    if (number + kLabelBias < 0) return failure("reference below the first label");
    return static_cast<std::uint64_t>(number + kLabelBias);
  }

  Result<Bytes> take_bytes(std::uint64_t n) {
    if (n > data_.size() - pos_) return failure("length runs past the end");
    Bytes bytes = data_.subspan(pos_, n);
    pos_ += n;
    return bytes;
  }

  Result<Bytes> read_counted_bytes() {
    auto n = TRY(read_number());
    if (n < 0) return failure("negative length");
    return take_bytes(static_cast<std::uint64_t>(n));
  }

  Result<void> charge(std::uint64_t cost) {
    if (cost > budget_) {
      budget_ = 0;
      return failure("the archive would take far more memory to read than its size");
    }
    budget_ -= cost;
    return {};
  }

  Result<Label> new_object_label() {
    if (objects_.size() >= kMaxTableEntries) return failure("too many objects");
    TRY_VOID(charge(kEntryCost));
    objects_.emplace_back(Pending{});
    return static_cast<Label>(objects_.size() - 1);
  }

  // ---- the archive

  Result<void> read_header() {
    TRY(read_number());  // the stream version, any value
    auto signature = TRY(read_counted_bytes());
    if (equals(signature, "streamtyped")) big_endian_ = false;
    else if (equals(signature, "typedstream")) big_endian_ = true;
    else return failure("not a typedstream");
    TRY(read_number());  // the system version, any value
    return {};
  }

  // A shared string: new, a reference to an earlier one, or nil (nothing).
  Result<std::optional<Bytes>> read_shared_string() {
    auto first = TRY(next_byte());
    if (first == kNil) return std::nullopt;
    if (first == kEndOfObject) return failure("end of object where a string was expected");
    if (first == kNew) {
      auto bytes = TRY(read_counted_bytes());
      if (strings_.size() >= kMaxTableEntries) return failure("too many strings");
      TRY_VOID(charge(saturating_add(saturating_mul(bytes.size(), 2), kEntryCost)));
      strings_.push_back(bytes);
      return bytes;
    }
    auto label = TRY(label_from(first));
    if (label >= strings_.size()) return failure("reference to an unknown string");
    TRY_VOID(charge(saturating_add(strings_[label].size(), kCopyCost)));
    return strings_[label];
  }

  Result<TypeEncoding> parse_type_encoding(Bytes text, std::size_t& pos, int nesting) {
    using Kind = TypeEncoding::Kind;
    if (nesting > kMaxDepth) return failure("type encoding nested too deeply");
    while (pos < text.size() && is_qualifier(text[pos])) ++pos;
    if (pos >= text.size()) return failure("type encoding ends early");
    switch (text[pos++]) {
      case 'B': case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q': case 's': case 'S':
        return TypeEncoding{Kind::Integer};
      case 'c': case 'C': return TypeEncoding{Kind::Char};
      case 'f': return TypeEncoding{Kind::Float};
      case 'd': return TypeEncoding{Kind::Double};
      case '*': case '%': case ':': return TypeEncoding{Kind::CString};
      case '#': return TypeEncoding{Kind::Class};
      case '@': return TypeEncoding{Kind::Object};
      case '+': return TypeEncoding{Kind::Bytes};
      case '!': return TypeEncoding{Kind::Skip};
      case '[': {
        std::size_t digits = pos;
        std::uint64_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          auto next = core::checked_mul(count, 10).and_then(
              [&](std::uint64_t c) { return core::checked_add(c, text[pos] - '0'); });
          if (!next) return failure("array too long");
          count = *next;
          ++pos;
        }
        if (pos == digits) return failure("array without a length");
        auto element = TRY(parse_type_encoding(text, pos, nesting + 1));
        if (pos >= text.size() || text[pos] != ']') return failure("array without ]");
        ++pos;
        TypeEncoding array{Kind::Array, count};
        array.children.push_back(std::move(element));
        return array;
      }
      case '{': {
        while (pos < text.size() && text[pos] != '=' && text[pos] != '}') ++pos;
        if (pos >= text.size()) return failure("struct without }");
        TypeEncoding fields{Kind::Struct};
        if (text[pos++] == '}') return fields;
        while (true) {
          if (pos >= text.size()) return failure("struct without }");
          if (text[pos] == '}') break;
          auto field = TRY(parse_type_encoding(text, pos, nesting + 1));
          fields.children.push_back(std::move(field));
        }
        ++pos;
        return fields;
      }
      default: return failure("unsupported type in encoding");
    }
  }

  Result<ValueGroup> read_group(int depth) {
    auto encoding = TRY(read_shared_string());
    if (!encoding) return failure("nil type encoding");
    TRY_VOID(charge(saturating_add(saturating_mul(encoding->size(), kCopyCost), kEntryCost)));
    std::vector<TypeEncoding> types;
    types.reserve(std::min(encoding->size(), kUsualTypes));  // a type takes a byte at least
    for (std::size_t pos = 0; pos < encoding->size();) {
      auto type = TRY(parse_type_encoding(*encoding, pos, 0));
      types.push_back(std::move(type));
    }
    ValueGroup group{*encoding, {}};
    group.values.reserve(types.size());
    for (const auto& type : types) {
      auto value = TRY(read_value(type, depth));
      group.values.push_back(std::move(value));
    }
    return group;
  }

  Result<ArchiveValue> read_value(const TypeEncoding& type, int depth) {
    using Kind = TypeEncoding::Kind;
    if (depth > kMaxDepth) return failure("values nested too deeply");
    TRY_VOID(charge(kValueCost));
    switch (type.kind) {
      case Kind::Integer:
      case Kind::Char: {
        auto n = TRY(read_number());
        return ArchiveValue{Number{n}};
      }
      case Kind::Float:
      case Kind::Double: return read_real(type.kind == Kind::Float);
      case Kind::CString: return read_cstring();
      case Kind::Class: {
        auto label = TRY(read_class(depth + 1));
        return ArchiveValue{ClassRef{label}};
      }
      case Kind::Object: return read_object(depth);
      case Kind::Bytes: {
        auto bytes = TRY(read_counted_bytes());
        TRY_VOID(charge(bytes.size()));
        return ArchiveValue{BytesValue{bytes}};
      }
      case Kind::Skip: return ArchiveValue{List{}};
      case Kind::Array: {
        const TypeEncoding& element = type.children.front();
        if (element.kind == Kind::Char) {
          auto bytes = TRY(take_bytes(type.count));
          TRY_VOID(charge(bytes.size()));
          return ArchiveValue{BytesValue{bytes}};
        }
        if (type.count > data_.size() - pos_) return failure("array longer than the bytes left");
        List list;
        for (std::uint64_t i = 0; i < type.count; ++i) {
          auto item = TRY(read_value(element, depth + 1));
          list.items.push_back(std::move(item));
        }
        return ArchiveValue{std::move(list)};
      }
      case Kind::Struct: {
        Fields fields;
        for (const auto& field : type.children) {
          auto item = TRY(read_value(field, depth + 1));
          fields.items.push_back(std::move(item));
        }
        return ArchiveValue{std::move(fields)};
      }
    }
    return failure("unsupported type in encoding");
  }

  Result<ArchiveValue> read_real(bool single) {
    auto first = TRY(next_byte());
    if (first != kReal) {
      auto n = TRY(number_from(first));
      return ArchiveValue{Real{static_cast<double>(n)}};
    }
    if (single) {
      auto bits = TRY(read_fixed<std::uint32_t>());
      return ArchiveValue{Real{std::bit_cast<float>(bits)}};
    }
    auto bits = TRY(read_fixed<std::uint64_t>());
    return ArchiveValue{Real{std::bit_cast<double>(bits)}};
  }

  Result<ArchiveValue> read_cstring() {
    auto first = TRY(next_byte());
    if (first == kNil) return ArchiveValue{CStringValue{}};
    if (first == kEndOfObject) return failure("end of object where a C string was expected");
    if (first == kNew) {
      auto label = TRY(new_object_label());
      auto bytes = TRY(read_shared_string());
      if (!bytes) return failure("nil inside a C string");
      TRY_VOID(charge(bytes->size()));
      objects_[label] = CStringEntry{*bytes};
      return ArchiveValue{CStringValue{*bytes}};
    }
    auto label = TRY(label_from(first));
    const CStringEntry* entry = label < objects_.size() ? std::get_if<CStringEntry>(&objects_[label]) : nullptr;
    if (!entry) return failure("C string reference to something that is not a C string");
    TRY_VOID(charge(saturating_add(entry->bytes.size(), kCopyCost)));
    return ArchiveValue{CStringValue{entry->bytes}};
  }

  Result<ArchiveValue> read_object(int depth) {
    if (depth == kMaxDepth) return failure("objects nested too deeply");
    auto first = TRY(next_byte());
    if (first == kNil) return ArchiveValue{ObjectRef{}};
    if (first == kEndOfObject) return failure("end of object where an object was expected");
    if (first == kNew) {
      auto label = TRY(new_object_label());
      auto class_label = TRY(read_class(depth + 2));
      ObjectEntry object{class_label, {}};
      while (true) {
        auto next = peek_byte();
        if (!next) return failure("ends early");
        if (*next == kEndOfObject) break;
        auto group = TRY(read_group(depth + 2));
        object.groups.push_back(std::move(group));
      }
      ++pos_;
      note_groups(object);
      objects_[label] = std::move(object);
      return ArchiveValue{ObjectRef{label}};
    }
    auto label = TRY(label_from(first));
    if (label >= objects_.size() ||
        !(std::holds_alternative<Pending>(objects_[label]) || std::holds_alternative<ObjectEntry>(objects_[label])))
      return failure("object reference to something that is not an object");
    return ArchiveValue{ObjectRef{static_cast<Label>(label)}};
  }

  static void note_groups(ObjectEntry& object) {
    for (std::uint32_t g = 0; g < object.groups.size(); ++g) {
      const ValueGroup& group = object.groups[g];
      if (!object.string_group && equals(group.encoding, "+") && first_value<BytesValue>(group))
        object.string_group = g;
      if (!object.number_group && !equals(group.encoding, "*") &&
          (first_value<Number>(group) || first_value<Real>(group)))
        object.number_group = g;
    }
  }

  // A class and its superclasses; nothing for the end of a chain.
  Result<std::optional<Label>> read_class(int depth) {
    if (depth > kMaxDepth) return failure("classes nested too deeply");
    auto first = TRY(next_byte());
    if (first == kNil) return std::nullopt;
    if (first == kEndOfObject) return failure("end of object where a class was expected");
    if (first == kNew) {
      auto name = TRY(read_shared_string());
      if (!name) return failure("class without a name");
      auto version = TRY(read_number());
      auto label = TRY(new_object_label());
      objects_[label] = ClassEntry{*name, static_cast<std::int32_t>(version), std::nullopt};
      auto superclass = TRY(read_class(depth + 1));
      std::get<ClassEntry>(objects_[label]).superclass = superclass;
      return label;
    }
    auto label = TRY(label_from(first));
    if (label >= objects_.size() || !std::holds_alternative<ClassEntry>(objects_[label]))
      return failure("class reference to something that is not a class");
    return static_cast<Label>(label);
  }

  // ---- the finished object table

  const ObjectEntry* object_at(Label label) const {
    return label < objects_.size() ? std::get_if<ObjectEntry>(&objects_[label]) : nullptr;
  }

  // The names of the object's class and its superclasses, at most 64, up to a class without
  // superclass or a label that names no class; none when the label names no object with a class.
  template <class F>
  bool any_class_name(Label label, F matches) const {
    const ObjectEntry* object = object_at(label);
    std::optional<Label> next = object ? object->class_label : std::nullopt;
    for (int i = 0; next && i < kMaxClassChain; ++i) {
      const ClassEntry* cls = *next < objects_.size() ? std::get_if<ClassEntry>(&objects_[*next]) : nullptr;
      if (!cls) break;
      if (matches(cls->name)) return true;
      next = cls->superclass;
    }
    return false;
  }

  bool is_kind_of_class(Label label, std::string_view name) const {
    return any_class_name(label, [&](Bytes n) { return equals(n, name); });
  }

  std::optional<Bytes> first_class_name(Label label) const {
    std::optional<Bytes> name;
    any_class_name(label, [&](Bytes n) {
      name = n;
      return true;
    });
    return name;
  }

  // The text of a string object; nothing when the object is not one or its bytes are not UTF-8.
  Result<std::optional<std::string>> read_nsstring(Label label) {
    if (!is_kind_of_class(label, "NSString")) return std::nullopt;
    const ObjectEntry* object = object_at(label);
    if (!object->string_group) return std::nullopt;
    Bytes bytes = std::get<BytesValue>(object->groups[*object->string_group].values.front().v).bytes;
    TRY_VOID(charge(saturating_add(bytes.size(), kCopyCost)));
    if (!core::is_valid_utf8(as_text(bytes))) return std::nullopt;
    return std::string(as_text(bytes));
  }

  // The object references of a dictionary's groups after the first (its count), in order; collected
  // once per dictionary.
  const std::vector<const ObjectRef*>& dictionary_refs(Label label) {
    auto [known, added] = dictionary_refs_.try_emplace(label);
    if (added) {
      const auto& groups = object_at(label)->groups;
      for (std::size_t g = 1; g < groups.size(); ++g)
        for (const auto& value : groups[g].values)
          if (const auto* ref = std::get_if<ObjectRef>(&value.v)) known->second.push_back(ref);
    }
    return known->second;
  }

  // The entries of a dictionary object; nothing when the object is not a usable dictionary.
  Result<std::optional<AttributeSet>> read_attribute_value(Label label) {
    if (!is_kind_of_class(label, "NSDictionary")) return std::nullopt;
    const ObjectEntry* dict = object_at(label);
    const Number* count = dict->groups.empty() ? nullptr : first_value<Number>(dict->groups.front());
    if (!count || count->value < 0) return std::nullopt;
    const auto& refs = dictionary_refs(label);
    if (refs.size() % 2 != 0 || refs.size() / 2 != static_cast<std::uint64_t>(count->value)) return std::nullopt;

    AttributeSet set;
    for (std::size_t i = 0; i < refs.size(); i += 2) {
      TRY_VOID(charge(kPairCost));
      if (!refs[i]->label) return std::nullopt;
      auto key = TRY(read_nsstring(*refs[i]->label));
      if (!key) return std::nullopt;
      auto value = TRY(read_entry_value(*refs[i + 1]));
      set.push_back({std::move(*key), std::move(value)});
    }
    return set;
  }

  Result<AttributeValue> read_entry_value(const ObjectRef& ref) {
    if (!ref.label) return AttributeValue::make_nil();
    Label label = *ref.label;
    auto text = TRY(read_nsstring(label));
    if (text) return AttributeValue::make_text(std::move(*text));
    const ObjectEntry* object = object_at(label);
    if (object && object->number_group &&
        (is_kind_of_class(label, "NSNumber") || is_kind_of_class(label, "NSValue"))) {
      const ArchiveValue& value = object->groups[*object->number_group].values.front();
      if (const auto* n = std::get_if<Number>(&value.v)) return AttributeValue::make_integer(n->value);
      return AttributeValue::make_float(std::get<Real>(value.v).value);
    }
    auto name = first_class_name(label);
    TRY_VOID(charge(saturating_add(name ? name->size() : 0, kCopyCost)));
    return AttributeValue::make_class_name(name ? core::utf8_lossy(as_text(*name)) : std::string());
  }

  Result<AttributedText> read_attributed_string(const std::vector<ValueGroup>& top) {
    const ObjectRef* root_ref = !top.empty() && equals(top.front().encoding, "@") ? first_value<ObjectRef>(top.front()) : nullptr;
    if (!root_ref || !root_ref->label) return failure("the archive does not start with an object");
    Label root_label = *root_ref->label;
    if (!is_kind_of_class(root_label, "NSAttributedString")) return failure("the archive is not an attributed string");
    const auto& groups = object_at(root_label)->groups;

    const ObjectRef* text_ref = !groups.empty() && equals(groups.front().encoding, "@") ? first_value<ObjectRef>(groups.front()) : nullptr;
    if (!text_ref || !text_ref->label) return failure("attributed string without text");
    auto text = TRY(read_nsstring(*text_ref->label));
    if (!text) return failure("the text is not a UTF-8 string");
    AttributedText result{std::move(*text), {}, false};
    const std::uint64_t text_units = core::utf16_length(result.text);

    // Runs with their bounds in UTF-16 code units, as the archive counts them.
    std::vector<AttributeRun> runs;
    std::map<std::int64_t, std::shared_ptr<const AttributeSet>> sets;
    std::uint64_t offset = 0;
    bool complete = true;
    for (std::size_t g = 1; g < groups.size(); ++g) {
      const auto& values = groups[g].values;
      const Number* number = values.size() == 2 ? std::get_if<Number>(&values[0].v) : nullptr;
      const Number* length = values.size() == 2 ? std::get_if<Number>(&values[1].v) : nullptr;
      if (!number || !length) {
        complete = false;
        continue;
      }
      if (length->value < 0) return result;

      std::shared_ptr<const AttributeSet> set;
      bool charged = false;
      const ObjectRef* dict = g + 1 < groups.size() && equals(groups[g + 1].encoding, "@")
                                  ? first_value<ObjectRef>(groups[g + 1]) : nullptr;
      if (dict) {
        ++g;
        if (!dict->label) {
          TRY_VOID(charge(kCopyCost));
          charged = true;
          set = sets[number->value] = std::make_shared<const AttributeSet>();
        } else {
          auto entries = TRY(read_attribute_value(*dict->label));
          if (entries) set = sets[number->value] = std::make_shared<const AttributeSet>(std::move(*entries));
          else complete = false;
        }
      }
      if (!set) {
        auto known = sets.find(number->value);
        if (known != sets.end()) {
          set = known->second;
        } else {
          complete = false;
          set = std::make_shared<const AttributeSet>();
        }
      }
      if (!charged) TRY_VOID(charge(kCopyCost));
      auto run_length = static_cast<std::uint64_t>(length->value);
      runs.push_back({std::move(set), offset, run_length});
      offset = saturating_add(offset, run_length);
    }
    if (!complete || offset != text_units) return result;

    TRY_VOID(charge(saturating_add(saturating_add(saturating_mul(runs.size(), kCopyCost),
                                                  saturating_mul(text_units, kCodeUnitCost)),
                                   kCodeUnitCost)));
    if (!to_scalar_bounds(result.text, runs)) return result;
    result.runs = std::move(runs);
    result.runs_complete = true;
    return result;
  }

  // Turns run bounds counted in UTF-16 code units into bounds counted in scalar values; false when a
  // bound falls between the two halves of a surrogate pair. The runs are contiguous from 0.
  static bool to_scalar_bounds(std::string_view text, std::vector<AttributeRun>& runs) {
    std::uint64_t units = 0, scalars = 0;
    auto point = core::code_points(text).begin();
    // Advances to the given code-unit bound and answers its scalar index.
    auto scalar_at = [&](std::uint64_t bound) -> std::optional<std::uint64_t> {
      while (units < bound && point != std::default_sentinel) {
        units += point->value > 0xFFFF ? 2 : 1;
        ++scalars;
        ++point;
      }
      if (units != bound) return std::nullopt;
      return scalars;
    };
    for (auto& run : runs) {
      auto start = scalar_at(run.start);
      auto end = scalar_at(run.start + run.length);
      if (!start || !end) return false;
      run.start = *start;
      run.length = *end - *start;
    }
    return true;
  }

  Bytes data_;
  std::size_t pos_ = 0;
  bool big_endian_ = false;
  std::vector<Bytes> strings_;
  std::vector<ArchiveObject> objects_;
  std::unordered_map<Label, std::vector<const ObjectRef*>> dictionary_refs_;
  std::uint64_t budget_;
};

}  // namespace

Expected<AttributedText, MessagesError> decode_attributed_body(std::span<const std::uint8_t> blob) {
  return ArchiveReader(blob).decode();
}

}  // namespace tarnik::messages
