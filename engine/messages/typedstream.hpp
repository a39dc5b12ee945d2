// Attributed message bodies: archived attributed strings in the typedstream format, decoded
// without any system library.
//
// decode_attributed_body parses the whole archive into its tables of strings, classes and objects,
// checks that the root object is an attributed string and returns its text with its attribute runs.
// The input is outside bytes and is only read: the decoder never reads past it, limits nesting to
// 64 levels and each table to 1,048,576 entries, and charges everything it keeps against a budget of
// 256 units per input byte plus 65,536, so the work done grows with the input's length and not with
// what its references would expand to. A failure is one short fixed English text; callers count it
// and go on. Runs that cannot be understood never fail the decode: the text comes back with
// `runs_complete` false and no runs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"

namespace tarnik::messages {

// One value of an attribute dictionary.
struct AttributeValue {
  enum class Kind {
    Text,       // a string object
    Integer,    // a number object holding an integer
    Float,      // a number object holding a floating-point value
    Nil,        // the archive stored nil
    ClassName,  // any other object: its class name, empty when it has no class
  };
  Kind kind = Kind::Nil;
  std::string text;          // Text and ClassName
  std::int64_t integer = 0;  // Integer
  double real = 0;           // Float

  static AttributeValue make_text(std::string value) { return {Kind::Text, std::move(value), 0, 0}; }
  static AttributeValue make_integer(std::int64_t value) { return {Kind::Integer, {}, value, 0}; }
  static AttributeValue make_float(double value) { return {Kind::Float, {}, 0, value}; }
  static AttributeValue make_nil() { return {}; }
  static AttributeValue make_class_name(std::string name) { return {Kind::ClassName, std::move(name), 0, 0}; }
  bool operator==(const AttributeValue&) const = default;
};

struct AttributeEntry {
  std::string key;
  AttributeValue value;
  bool operator==(const AttributeEntry&) const = default;
};

// The entries of one attribute dictionary, in archive order.
using AttributeSet = std::vector<AttributeEntry>;

struct AttributeRun {
  // Runs that name the same attribute set in the archive share one set.
  std::shared_ptr<const AttributeSet> attributes;
  std::uint64_t start = 0;   // first character, counted in Unicode scalar values
  std::uint64_t length = 0;  // in Unicode scalar values
};

struct AttributedText {
  std::string text;  // UTF-8
  std::vector<AttributeRun> runs;  // in archive order; empty unless runs_complete
  // Every run was understood and the runs cover the whole text exactly.
  bool runs_complete = false;
};

// Fails with a MessagesError of kind BodyUnreadable, its text one of the decoder's fixed texts.
Expected<AttributedText, MessagesError> decode_attributed_body(std::span<const std::uint8_t> blob);

}  // namespace tarnik::messages
