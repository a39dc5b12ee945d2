#include "engine/core/plist/peek.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::core::plist {
namespace {

Value list(std::initializer_list<Value> elements) { return Value(Array(elements)); }

// The peek gives the decoder's first string in both forms: through the trailer for a binary list
// (ASCII and UTF-16 strings, counts past a marker's nibble), by decoding for XML.
TEST(PlistPeek, TheFirstStringIsTheDecodersInEitherForm) {
  const Value lists[] = {
      list({"DLMessageUploadFiles", Dictionary(), 12.5}),
      list({"DLMessageName\xc3\xa9\xf0\x9f\x98\x80", 1}),
      list({std::string(40, 'n'), Array(20, Value(1))}),
      list({std::string(300, 'm')}),
  };
  for (const Value& value : lists) {
    const std::string& name = *first_string(value);
    EXPECT_EQ(peek_first_string(*write_binary(value)), name);
    EXPECT_EQ(peek_first_string(as_bytes(*write_xml(value))), name);
  }
}

TEST(PlistPeek, NoneWithoutAFirstString) {
  Dictionary dictionary;
  dictionary.insert("a", Value("b"));
  const Value values[] = {list({7, "x"}), list({}), Value(dictionary), Value("alone")};
  for (const Value& value : values) {
    EXPECT_EQ(first_string(value), nullptr);
    EXPECT_EQ(peek_first_string(*write_binary(value)), std::nullopt);
    EXPECT_EQ(peek_first_string(as_bytes(*write_xml(value))), std::nullopt);
  }
  // Neither the trailer nor the decoder reads these.
  auto cut = *write_binary(list({"DLMessageUploadFiles"}));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(peek_first_string(cut), std::nullopt);
  EXPECT_EQ(peek_first_string(as_bytes("bplist00")), std::nullopt);
}

}  // namespace
}  // namespace tarnik::core::plist
