// Test helpers for typedstream archives: `hex` reads bytes written by hand, and TypedstreamWriter
// writes an archive from a small tree of objects, so that a test can state an archive by what it
// holds. The writer shares as the format does: a second use of the same object (by pointer) writes
// a reference, and classes and strings are written once and referenced after.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnik::messages::testing {

// Bytes from hexadecimal pairs and 'quoted text', white space between them ignored:
// hex("84 01 '@'") is the bytes 84 01 40.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(digit(c) << 4 | digit(text[i + 1])));
      i += 2;
    }
  }
  return out;
}

struct TsObject;
using TsRef = std::shared_ptr<TsObject>;  // nullptr writes nil

struct TsValue {
  enum class Kind { Number, Double, Object, Bytes, CString };
  Kind kind = Kind::Number;
  std::int64_t number = 0;
  double real = 0;
  TsRef object;
  std::string bytes;  // Bytes and CString
};
inline TsValue num(std::int64_t n) { return {TsValue::Kind::Number, n}; }
inline TsValue dbl(double d) { return {TsValue::Kind::Double, 0, d}; }
inline TsValue obj(TsRef o) { return {TsValue::Kind::Object, 0, 0, std::move(o)}; }
inline TsValue raw(std::string b) { return {TsValue::Kind::Bytes, 0, 0, nullptr, std::move(b)}; }
inline TsValue cstr(std::string s) { return {TsValue::Kind::CString, 0, 0, nullptr, std::move(s)}; }

// A group: its type encoding and one value per type, written as given.
struct TsGroup {
  std::string encoding;
  std::vector<TsValue> values;
};

struct TsObject {
  std::vector<std::string> classes;  // the class chain, the object's own class first; empty: no class
  std::vector<TsGroup> groups;
};

class TypedstreamWriter {
 public:
  explicit TypedstreamWriter(bool big_endian) : big_endian_(big_endian) {}

  std::vector<std::uint8_t> archive(const std::vector<TsGroup>& top) {
    number(4);
    number(11);
    text(big_endian_ ? "typedstream" : "streamtyped");
    number(1000);
    for (const auto& g : top) group(g);
    return std::move(out_);
  }

 private:
  void number(std::int64_t n) {
    if (n >= -128 && n <= 127 && !(n >= -127 && n <= -122)) {
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n >= INT16_MIN && n <= INT16_MAX) {
      out_.push_back(0x81);
      put(static_cast<std::uint16_t>(n), 2);
    } else {
      out_.push_back(0x82);
      put(static_cast<std::uint32_t>(n), 4);
    }
  }

  void put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }

  void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void reference(std::int64_t label) { number(label - 110); }

  void shared_string(const std::string& s) {
    if (auto known = strings_.find(s); known != strings_.end()) return reference(known->second);
    out_.push_back(0x84);
    number(static_cast<std::int64_t>(s.size()));
    text(s);
    strings_.emplace(s, next_string_++);
  }

  void class_chain(const std::vector<std::string>& classes, std::size_t i) {
    if (i == classes.size()) return out_.push_back(0x85);
    if (auto known = classes_.find(classes[i]); known != classes_.end()) return reference(known->second);
    out_.push_back(0x84);
    shared_string(classes[i]);
    number(0);
    classes_.emplace(classes[i], next_object_++);
    class_chain(classes, i + 1);
  }

  void object(const TsRef& o) {
    if (!o) return out_.push_back(0x85);
    if (auto known = objects_.find(o.get()); known != objects_.end()) return reference(known->second);
    out_.push_back(0x84);
    objects_.emplace(o.get(), next_object_++);
    class_chain(o->classes, 0);
    for (const auto& g : o->groups) group(g);
    out_.push_back(0x86);
  }

  void group(const TsGroup& g) {
    shared_string(g.encoding);
    for (const auto& v : g.values) {
      switch (v.kind) {
        case TsValue::Kind::Number: number(v.number); break;
        case TsValue::Kind::Double:
          out_.push_back(0x83);
          put(std::bit_cast<std::uint64_t>(v.real), 8);
          break;
        case TsValue::Kind::Object: object(v.object); break;
        case TsValue::Kind::Bytes:
          number(static_cast<std::int64_t>(v.bytes.size()));
          text(v.bytes);
          break;
        case TsValue::Kind::CString:
          out_.push_back(0x84);
          ++next_object_;
          shared_string(v.bytes);
          break;
      }
    }
  }

  bool big_endian_;
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::int64_t> strings_;
  std::map<std::string, std::int64_t> classes_;
  std::map<const TsObject*, std::int64_t> objects_;
  std::int64_t next_string_ = 0;
  std::int64_t next_object_ = 0;
};

// Builders for the objects an attributed message body holds.

inline TsRef object_of(std::vector<std::string> classes, std::vector<TsGroup> groups = {}) {
  return std::make_shared<TsObject>(TsObject{std::move(classes), std::move(groups)});
}
inline TsRef ns_string(std::string text) {
  return object_of({"NSString", "NSObject"}, {{"+", {raw(std::move(text))}}});
}
inline TsRef ns_number(std::int64_t n) {
  return object_of({"NSNumber", "NSValue", "NSObject"}, {{"*", {cstr("q")}}, {"q", {num(n)}}});
}
inline TsRef ns_double(double d) {
  return object_of({"NSNumber", "NSValue", "NSObject"}, {{"*", {cstr("d")}}, {"d", {dbl(d)}}});
}
inline TsRef ns_dictionary(const std::vector<std::pair<TsRef, TsRef>>& entries) {
  std::vector<TsGroup> groups{{"i", {num(static_cast<std::int64_t>(entries.size()))}}};
  for (const auto& [key, value] : entries) {
    groups.push_back({"@", {obj(key)}});
    groups.push_back({"@", {obj(value)}});
  }
  return object_of({"NSDictionary", "NSObject"}, std::move(groups));
}

// One run of an attributed string: its attribute-set number, its length in UTF-16 code units, and
// the group holding the set's dictionary after it (none: no such group; nullptr: a nil dictionary).
struct TsRun {
  std::int64_t set = 1;
  std::int64_t length = 0;
  std::optional<TsRef> dictionary;
};

inline const std::vector<std::string> kAttributedStringClasses{"NSMutableAttributedString",
                                                               "NSAttributedString", "NSObject"};

inline TsRef attributed_string(TsRef text, const std::vector<TsRun>& runs,
                               std::vector<std::string> classes = kAttributedStringClasses) {
  std::vector<TsGroup> groups{{"@", {obj(std::move(text))}}};
  for (const auto& run : runs) {
    groups.push_back({"iI", {num(run.set), num(run.length)}});
    if (run.dictionary) groups.push_back({"@", {obj(*run.dictionary)}});
  }
  return object_of(std::move(classes), std::move(groups));
}

// An archive whose first group holds `root`.
inline std::vector<std::uint8_t> typedstream(TsRef root, bool big_endian = false) {
  return TypedstreamWriter(big_endian).archive({{"@", {obj(std::move(root))}}});
}

}  // namespace tarnik::messages::testing
