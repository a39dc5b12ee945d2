/*
 * Tests property lists through the public read and write calls in both the binary and the XML
 * form. Values built in code go out through a writer and back through a reader, then hand-made
 * input probes each reader at its edges. For the binary form, assemble turns raw object bodies
 * into a complete list, so a test can place one wrong byte or one odd reference. The last test
 * covers how dates outside the four-digit year range are written in XML.
 */
#include "engine/core/plist/plist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/xml_dates.hpp"

namespace tarnik::core::plist {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) { return as_bytes(s); }

// One value holding each kind, picked for the edges. The date is a whole number of seconds because
// the XML form drops fractions, and the real is 0.5 because it is exact in binary. The carriage
// return in the text survives XML only when it is written as a character reference, since a parser
// turns a raw one into a line feed.
Value every_kind() {
  Dictionary inner;
  inner.insert("zeta", Value(1));
  inner.insert("alpha", Value("second key stays second"));
  Dictionary top;
  top.insert("dict", inner);
  top.insert("empty dict", Dictionary{});
  top.insert("empty array", Array{});
  top.insert("array", Array{Value(true), Value(false), Value(-1), Value(0.5)});
  top.insert("text", "caf\xC3\xA9 \xF0\x9F\x98\x80 <&> \r\n\t");
  top.insert("data", Data{0, 1, 2, 255});
  top.insert("date", Date{-86400.0 * 365});
  top.insert("uid", Uid{70000});
  top.insert("min", std::numeric_limits<std::int64_t>::min());
  top.insert("max unsigned", std::numeric_limits<std::uint64_t>::max());
  top.insert("", "empty key");
  return top;
}

// Compares the value read back with the original as a whole. Dictionary equality depends on entry
// order, so a reader or writer that sorted "zeta" and "alpha" would fail here too.
TEST(Plist, EveryKindRoundTripsThroughBothForms) {
  Value value = every_kind();
  auto binary = write_binary(value);
  ASSERT_TRUE(binary) << binary.error().text();
  auto from_binary = read(*binary);
  ASSERT_TRUE(from_binary) << from_binary.error().text();
  EXPECT_EQ(*from_binary, value);

  auto xml = write_xml(value);
  ASSERT_TRUE(xml) << xml.error().text();
  auto from_xml = read(bytes(*xml));
  ASSERT_TRUE(from_xml) << from_xml.error().text();
  EXPECT_EQ(*from_xml, value);

  // Key order is kept, and integers come back in the kind that fits.
  EXPECT_EQ(from_binary->dictionary()->entries()[1].key, "empty dict");
  // Value equality treats equal integers of the two kinds as the same, so the comparison above
  // cannot show which kind came back. The kind is checked separately at both ends of the range.
  EXPECT_EQ(from_binary->dictionary()->find("max unsigned")->kind(), Value::Kind::UnsignedInteger);
  EXPECT_EQ(from_xml->dictionary()->find("min")->kind(), Value::Kind::Integer);
}

TEST(Plist, XmlLayout) {
  Dictionary d;
  d.insert("Name", "x");
  d.insert("List", Array{Value(1), Array{}});
  d.insert("Uid", Uid{3});
  auto xml = write_xml(d);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Name</key>\n"
            "\t<string>x</string>\n"
            "\t<key>List</key>\n"
            "\t<array>\n"
            "\t\t<integer>1</integer>\n"
            "\t\t<array/>\n"
            "\t</array>\n"
            "\t<key>Uid</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>3</integer>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Plist, WritersRefuseWhatTheFormCannotCarry) {
  // U+0007 is valid UTF-8 but XML 1.0 has no way to hold it, even as a character reference. The
  // byte 0xFF occurs nowhere in UTF-8, so both forms must refuse that one.
  EXPECT_FALSE(write_xml(Value("bell \x07")));
  EXPECT_FALSE(write_xml(Value("\xFF")));
  EXPECT_FALSE(write_binary(Value("\xFF")));
  Value deep = Array{};
  // Each turn wraps the previous value in one more array, giving kMaxDepth + 3 nested arrays in
  // all, the innermost at depth kMaxDepth + 2 when the outermost counts as 0.
  for (int i = 0; i < kMaxDepth + 2; ++i) deep = Array{deep};
  EXPECT_FALSE(write_binary(deep));
  EXPECT_FALSE(write_xml(deep));
}

TEST(Plist, BinaryIntegerWidths) {
  // 2^64 - 1 is written as the 16-byte form; negative values take 8 bytes.
  auto big = write_binary(Value(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(big);
  // Byte 8 is the marker of the first object, straight after the 8-byte header. The high four
  // bits, 1, mean integer, and the low four bits give the width as a power of two: 0x14 is 2^4 =
  // 16 bytes, and 0x13 below is 2^3 = 8 bytes.
  EXPECT_EQ((*big)[8], 0x14);
  auto negative = write_binary(Value(-2));
  ASSERT_TRUE(negative);
  EXPECT_EQ((*negative)[8], 0x13);
}

// Builds a binary property list from raw object bodies, with 1-byte references and offsets, so a
// test can say exactly which object points where.
std::vector<std::uint8_t> assemble(const std::vector<std::vector<std::uint8_t>>& objects, std::uint8_t top = 0) {
  std::vector<std::uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint8_t> offsets;
  for (const auto& object : objects) {
    // An offset must fit one byte, so the header and objects together have to stay below 256
    // bytes. The largest use here, 200 references to one string, puts the table at 213.
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  std::uint8_t table = static_cast<std::uint8_t>(out.size());
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The trailer is 32 bytes with big-endian fields: byte 6 is the offset size, byte 7 the
  // reference size, bytes 8 to 15 the object count, 16 to 23 the top object and 24 to 31 the
  // table's position. Setting the last byte of each field is enough for values below 256.
  std::uint8_t trailer[32] = {};
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<std::uint8_t>(objects.size());
  trailer[23] = top;
  trailer[31] = table;
  out.insert(out.end(), trailer, trailer + 32);
  return out;
}

TEST(Plist, BinaryReaderRefusesDamage) {
  // An array of the string "a" and the integer 7. The objects start at 8, 11 and 13, the offset
  // table at 15 and the trailer at 18, for 50 bytes in all. The undamaged list has to be accepted
  // first, or the refusals below would prove nothing.
  std::vector<std::uint8_t> good = assemble({{0xA2, 1, 2}, {0x51, 'a'}, {0x10, 7}});
  ASSERT_TRUE(read_binary(good));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  // Copies the good list and changes one byte, so each such case has a single cause.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto d = good;
    d[at] = v;
    return d;
  };
  // Positions counted from the end address the trailer and the table: size - 26 is 24, trailer
  // byte 6, and size - 35 is 15, the first table entry. Setting byte 8 to 0xAE claims 14
  // references where two are present. The extended count is 2^63 - 1, which also overflows if
  // multiplied by a reference size without a check. The 16-byte integer is exactly 2^64, the first
  // value no kind can hold. A repeated key is tried both as one shared object and as two objects
  // with equal text.
  std::vector<Case> cases = {
      {"header only", {good.begin(), good.begin() + 8}},
      {"bad magic", with(7, '1')},
      {"offset size 0", with(good.size() - 26, 0)},
      {"ref size 9", with(good.size() - 25, 9)},
      {"no objects", with(good.size() - 17, 0)},
      {"top out of range", with(good.size() - 9, 3)},
      {"table past trailer", with(good.size() - 1, 0xF0)},
      {"object offset outside", with(good.size() - 35, 0xF0)},
      {"object offset inside header", with(good.size() - 35, 2)},
      {"ref out of range", with(9, 5)},
      {"array count past data", with(8, 0xAE)},
      {"extended count past data", assemble({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, {0x10, 1}})},
      {"bytes after the table", [&] { auto d = good; d.insert(d.end() - 32, 0); return d; }()},
      {"cycle", assemble({{0xA1, 1}, {0xA1, 0}})},
      {"self reference", assemble({{0xA1, 0}})},
      {"duplicate key", assemble({{0xD2, 1, 1, 2, 2}, {0x51, 'k'}, {0x09}})},
      {"duplicate key by value", assemble({{0xD2, 1, 2, 3, 3}, {0x51, 'k'}, {0x51, 'k'}, {0x09}})},
      {"key not a string", assemble({{0xD1, 1, 1}, {0x10, 1}})},
      {"null object", assemble({{0x00}})},
      {"set", assemble({{0xC0}})},
      {"integer of 32 bytes", assemble({{0x15, 0, 0}})},
      {"integer beyond 64 bits", assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"real of 2 bytes", assemble({{0x21, 0, 0}})},
      {"UID of 9 bytes", assemble({{0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9}})},
      {"string past data", assemble({{0x55, 'a'}})},
      {"UTF-16 string past data", assemble({{0x62, 0, 'a', 0}})},
  };
  // The case name is printed on failure, since the bytes alone would not tell which damage got
  // through.
  for (const auto& c : cases) EXPECT_FALSE(read_binary(c.data)) << c.name;
}

TEST(Plist, BinaryReaderStopsDeepNestingAndSharedBlowUp) {
  // Each array holds the next one: deeper than the reader allows.
  std::vector<std::vector<std::uint8_t>> chain;
  // Object i is an array of one element that refers to object i + 1, and the last object is the
  // Boolean true.
  for (int i = 0; i < 100; ++i) chain.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  chain.push_back({0x09});
  std::vector<std::uint8_t> deep;
  {
    // 600 levels need 2-byte references; build them by hand.
    const int levels = 600;
    deep = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint16_t> offsets;
    // Each level takes 3 bytes, a marker and a two-byte big-endian reference, so the true value
    // lands at 8 + 600 * 3 = 1808 and the table at 1809. Both references and offsets therefore
    // need two bytes.
    for (int i = 0; i < levels; ++i) {
      offsets.push_back(static_cast<std::uint16_t>(deep.size()));
      deep.insert(deep.end(), {0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    }
    offsets.push_back(static_cast<std::uint16_t>(deep.size()));
    deep.push_back(0x09);
    std::uint16_t table = static_cast<std::uint16_t>(deep.size());
    for (auto o : offsets) deep.insert(deep.end(), {static_cast<std::uint8_t>(o >> 8), static_cast<std::uint8_t>(o)});
    std::uint8_t trailer[32] = {};
    trailer[6] = 2;
    trailer[7] = 2;
    // The count is 601 with the final Boolean, or 0x0259, so byte 14 gets 0x02 and byte 15 gets
    // 0x59.
    trailer[14] = static_cast<std::uint8_t>((levels + 1) >> 8);
    trailer[15] = static_cast<std::uint8_t>(levels + 1);
    trailer[30] = static_cast<std::uint8_t>(table >> 8);
    trailer[31] = static_cast<std::uint8_t>(table);
    deep.insert(deep.end(), trailer, trailer + 32);
  }
  auto too_deep = read_binary(deep);
  ASSERT_FALSE(too_deep);
  // The message is checked as well, so that a mistake in the hand-built bytes cannot pass for the
  // depth limit.
  EXPECT_NE(too_deep.error().text().find("deep"), std::string::npos);
  ASSERT_TRUE(read_binary(assemble(chain)));  // 100 levels are fine

  // Each array holds the next one twice: 2^40 leaves from 41 small objects.
  std::vector<std::vector<std::uint8_t>> doubling;
  // Only 40 levels deep, well under the 100 just accepted, so the depth limit cannot be what stops
  // it. The reader has to notice how much the shared arrays would expand.
  for (int i = 0; i < 40; ++i)
    doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back({0x09});
  auto blown = read_binary(assemble(doubling));
  ASSERT_FALSE(blown);
  EXPECT_NE(blown.error().text().find("shared"), std::string::npos);

  // Sharing a leaf many times is ordinary (writers share repeated strings).
  std::vector<std::uint8_t> repeated = {0xAF, 0x10, 200};
  repeated.insert(repeated.end(), 200, 1);
  auto shared = read_binary(assemble({repeated, {0x51, 'x'}}));
  ASSERT_TRUE(shared) << shared.error().text();
  EXPECT_EQ(shared->array()->size(), 200u);
}

TEST(Plist, XmlReaderAccepts) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  struct Case {
    std::string body;
    Value expected;
  };
  // The white-space string checks that blank text inside an element is kept, and the string with
  // CDATA that its pieces are joined. The two long integers are the ends of the unsigned and
  // signed ranges. The date is one day and one second after the epoch, 86400 + 1.
  std::vector<Case> cases = {
      {"<string>  </string>", Value("  ")},
      {"<string/>", Value("")},
      {"<string>a<![CDATA[<b>]]>&amp;&#233;&#13;</string>", Value("a<b>&\xC3\xA9\r")},
      {"<!-- note --><integer> 0x1F </integer>", Value(31)},
      {"<integer>18446744073709551615</integer>", Value(std::numeric_limits<std::uint64_t>::max())},
      {"<integer>-9223372036854775808</integer>", Value(std::numeric_limits<std::int64_t>::min())},
      {"<real>-1.5e3</real>", Value(-1500.0)},
      {"<date>2001-01-02T00:00:01Z</date>", Value(Date{86401})},
      {"<data>\n\tAAEC\n\t/w==\n</data>", Value(Data{0, 1, 2, 255})},
      {"<dict><key>CF$UID</key><integer>9</integer></dict>", Value(Uid{9})},
      {"<array>\n</array>", Value(Array{})},
      {"<dict>\n\t<key>b</key><true/>\n\t<key>a</key><false/>\n</dict>",
       [] { Dictionary d; d.insert("b", true); d.insert("a", false); return Value(d); }()},
  };
  for (const auto& c : cases) {
    std::string text = head + c.body + "</plist>\n";
    auto value = read(bytes(text));
    ASSERT_TRUE(value) << c.body << ": " << value.error().text();
    EXPECT_EQ(*value, c.expected) << c.body;
    // Needed beside the equality check because an integer of the wrong kind would still compare
    // equal.
    EXPECT_EQ(value->kind(), c.expected.kind()) << c.body;
  }
}

TEST(Plist, XmlReaderRefuses) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The two long integers lie one step outside the range: 2^64 and -2^63 - 1. Others are
  // well-formed XML that breaks a rule of property lists, such as a repeated key, a key without a
  // value, text between elements or 30 February.
  const std::string cases[] = {
      "<plist><true/></plist>trailing",
      "<plist><true/></plist><plist><true/></plist>",
      "<plist><true/><false/></plist>",
      "<plist></plist>",
      "<dict/>",
      "<plist><null/></plist>",
      "<plist><true>x</true></plist>",
      "<plist><dict><key>a</key><true/><key>a</key><true/></dict></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string><true/></dict></plist>",
      "<plist><array>x<true/></array></plist>",
      "<plist><integer>12a</integer></plist>",
      "<plist><integer>18446744073709551616</integer></plist>",
      "<plist><integer>-9223372036854775809</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><real>one</real></plist>",
      "<plist><date>2001-02-30T00:00:00Z</date></plist>",
      "<plist><date>2001-01-01 00:00:00</date></plist>",
      "<plist><data>A===</data></plist>",
      "<plist><string><b/></string></plist>",
      "<plist><string>\xFF</string></plist>",
      "<plist><string>unclosed</plist>",
      "<!DOCTYPE plist [<!ENTITY big \"lots\">]><plist><string>&big;</string></plist>",
  };
  for (const auto& body : cases) {
    std::string text = head + body;
    EXPECT_FALSE(read(bytes(text))) << body;
  }
}

TEST(Plist, XmlReaderRefusesDeepNesting) {
  // The tags are balanced, so the XML itself parses and the refusal has to come from the depth
  // check on the values.
  std::string text = "<plist>";
  for (int i = 0; i < kMaxDepth + 5; ++i) text += "<array>";
  for (int i = 0; i < kMaxDepth + 5; ++i) text += "</array>";
  text += "</plist>";
  EXPECT_FALSE(read(bytes(text)));
}


TEST(XmlDates, DatesBeyondTheFourDigitFormTakeItsEnds) {
  const double inf = std::numeric_limits<double>::infinity();
  // Half a second before the epoch belongs to the previous second, hence 23:59:59 and not
  // 00:00:00. The huge, infinite and not-a-number inputs would be undefined if converted to an
  // integer before clamping.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59Z"},
      {1e300, "9999-12-31T23:59:59Z"},
      {inf, "9999-12-31T23:59:59Z"},
      {-inf, "0001-01-01T00:00:00Z"},
      {std::nan(""), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_xml_date(Date{c.seconds}), c.text) << c.seconds;
}

}  // namespace
}  // namespace tarnik::core::plist
