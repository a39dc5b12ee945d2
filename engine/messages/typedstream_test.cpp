// The decoder is checked against archives written by hand from the format's byte tables, in both
// byte orders, and against a table of archives made by the test writer.
#include "engine/messages/typedstream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/messages/test_typedstream.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using Bounds = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (start, length) per run

// Keeps only where the runs lie, leaving out their attribute sets. When the decoder drops the runs
// the result is an empty list, so a test that expects no bounds must also look at `runs_complete`
// to tell dropped runs from an empty text.
Bounds bounds_of(const AttributedText& decoded) {
  Bounds out;
  for (const auto& run : decoded.runs) out.emplace_back(run.start, run.length);
  return out;
}

// A blob that decodes yields the word "decoded", so an unexpected success shows up as a plain
// string mismatch and error() is read only after a failure.
std::string error_of(const Bytes& blob) {
  auto decoded = decode_attributed_body(blob);
  return decoded ? "decoded" : decoded.error().text();
}

// An attributed string "Hi" with one run over both characters whose dictionary maps "k" to the
// number 300 and "f" to the double 0.5. Written with both byte orders; the run's length is a 32-bit
// number, 300 a 16-bit one. Labels: strings 0 "@", 1-3 the root's class names, 4 NSString, 5 "+",
// 6 "iI", 7 NSDictionary, 8 "i", 9 NSNumber, 10 NSValue, 11 "*", 12 "q", 13 "d"; objects 0 the root,
// 1-3 its classes, 4 the text, 5 class NSString, 6 the dictionary, 7 its class, 8 key "k", 9 the
// number 300, 10-11 its classes, 12 C string "q", 13 key "f", 14 the double, 15 C string "d".
std::string hand_written(bool big_endian) {
  // The signature tells the byte order: "typedstream" goes with numbers stored high byte first,
  // "streamtyped" with low byte first. The number after it is 1000, 0x03e8, in that same order.
  std::string signature = big_endian ? "'typedstream' 81 03 e8" : "'streamtyped' 81 e8 03";
  // The value 2 would fit in a single byte. The tag 82 and four bytes make the decoder apply the
  // byte order to a 32-bit number as well, and accept a number stored wider than it needs to be.
  std::string length = big_endian ? "82 00 00 00 02" : "82 02 00 00 00";
  std::string n300 = big_endian ? "81 01 2c" : "81 2c 01";
  // 0.5 is 3f e0 followed by six zero bytes as an IEEE double, stored here after the tag 83.
  std::string half = big_endian ? "83 3f e0 00 00 00 00 00 00" : "83 00 00 00 00 00 00 e0 3f";
  // Labels start at 0x92, so a reference byte less 0x92 is the label. Strings and objects are
  // numbered separately and the position decides which table is meant: in "84 97 97" the first 97
  // is object 5, the class NSString, and the second is string 5, the encoding "+". Adding or
  // removing a new string or object (84) shifts the later labels of its table, and the references
  // after it must be changed to match.
  return "04 0b " + signature +
         " 84 01 '@'"
         " 84"
         "   84 84 19 'NSMutableAttributedString' 00"
         "   84 84 12 'NSAttributedString' 00"
         "   84 84 08 'NSObject' 00 85"
         "   92 84 84 84 08 'NSString' 01 95 84 01 '+' 02 'Hi' 86"
         "   84 02 'iI' 01 " + length +
         "   92 84 84 84 0c 'NSDictionary' 00 95"
         "     84 01 'i' 02"
         "     92 84 97 97 01 'k' 86"
         "     92 84 84 84 08 'NSNumber' 00 84 84 07 'NSValue' 00 95"
         "        84 01 '*' 84 84 01 'q' 9e " + n300 + " 86"
         "     92 84 97 97 01 'f' 86"
         "     92 84 9c 9d 84 84 01 'd' 9f " + half + " 86"
         "   86"
         " 86";
}

TEST(Typedstream, HandWrittenArchiveInBothByteOrders) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    auto decoded = decode_attributed_body(hex(hand_written(big_endian)));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->text, "Hi");
    EXPECT_TRUE(decoded->runs_complete);
    // Stops the test here on a mismatch, because the next check indexes the first run.
    ASSERT_EQ(bounds_of(*decoded), (Bounds{{0, 2}}));
    EXPECT_EQ(*decoded->runs[0].attributes,
              (AttributeSet{{"k", AttributeValue::make_integer(300)}, {"f", AttributeValue::make_float(0.5)}}));
  }
}

struct RunsCase {
  const char* name;
  TsRef root;
  std::string text;
  Bounds runs;  // in scalar values; empty unless complete
  // Needed beside `runs`, since an empty text without runs is complete while a text whose runs
  // were dropped is not, and both have no bounds.
  bool complete;
};

TEST(Typedstream, RunsCoverTheTextOrAreDropped) {
  TsRef dict = ns_dictionary({{ns_string("k"), ns_string("v")}});
  TsRef other = ns_dictionary({{ns_string("k"), ns_string("w")}});
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
  // A run is written as set number, length in UTF-16 units and, when the set is stored with it,
  // its dictionary. A run without a dictionary names a set stored earlier; nullptr instead stores
  // a nil dictionary, which is accepted. In "emoji counted once" the lengths 2 and 1 in UTF-16
  // units become (0, 1) and (1, 1) in scalar values, while a length of 1 over the emoji alone
  // would split its surrogate pair and drops the runs.
  RunsCase cases[] = {
      {"one run", attributed_string(ns_string("Hi"), {{1, 2, dict}}), "Hi", {{0, 2}}, true},
      {"run longer than the text", attributed_string(ns_string("Hi"), {{1, 3, dict}}), "Hi", {}, false},
      {"run shorter than the text", attributed_string(ns_string("Hi"), {{1, 1, dict}}), "Hi", {}, false},
      {"empty text, no runs", attributed_string(ns_string(""), {}), "", {}, true},
      {"text without runs", attributed_string(ns_string("Hi"), {}), "Hi", {}, false},
      {"emoji counted once", attributed_string(ns_string(emoji + "a"), {{1, 2, dict}, {2, 1, other}}),
       emoji + "a", {{0, 1}, {1, 1}}, true},
      {"bound inside a surrogate pair", attributed_string(ns_string(emoji), {{1, 1, dict}, {1, 1}}), emoji, {}, false},
      {"set used again", attributed_string(ns_string("ab"), {{1, 1, dict}, {1, 1}}), "ab", {{0, 1}, {1, 1}}, true},
      {"set never stored", attributed_string(ns_string("ab"), {{1, 1, dict}, {2, 1}}), "ab", {}, false},
      {"nil dictionary", attributed_string(ns_string("Hi"), {{1, 2, nullptr}}), "Hi", {{0, 2}}, true},
      {"negative length", attributed_string(ns_string("Hi"), {{1, 2, dict}, {1, -1}}), "Hi", {}, false},
      {"subclass of the root class",
       attributed_string(ns_string("Hi"), {{1, 2, dict}}, {"Mine", "NSMutableAttributedString", "NSAttributedString", "NSObject"}),
       "Hi", {{0, 2}}, true},
      {"string subclass", attributed_string(object_of({"NSMutableString", "NSString", "NSObject"}, {{"+", {raw("Hi")}}}), {{1, 2, dict}}),
       "Hi", {{0, 2}}, true},
      {"dictionary count off by one",
       attributed_string(ns_string("Hi"), {{1, 2, object_of({"NSDictionary", "NSObject"}, {{"i", {num(2)}}, {"@", {obj(ns_string("k"))}}, {"@", {obj(nullptr)}}})}}),
       "Hi", {}, false},
      {"dictionary key not a string", attributed_string(ns_string("Hi"), {{1, 2, ns_dictionary({{ns_number(1), ns_string("v")}})}}),
       "Hi", {}, false},
      {"set that is not a dictionary", attributed_string(ns_string("Hi"), {{1, 2, ns_string("x")}}), "Hi", {}, false},
  };
  for (const auto& c : cases) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big_endian ? ", big-endian" : ""));
      auto decoded = decode_attributed_body(typedstream(c.root, big_endian));
      // Holds for the incomplete cases too: bad runs cost the caller the runs but never the text.
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(decoded->text, c.text);
      EXPECT_EQ(bounds_of(*decoded), c.runs);
      EXPECT_EQ(decoded->runs_complete, c.complete);
    }
  }
  // A group that is not a run spoils the runs.
  TsRef root = attributed_string(ns_string("Hi"), {{1, 2, dict}});
  // The run already covers "Hi" exactly, so the extra group is the only thing that can make the
  // runs incomplete.
  root->groups.push_back({"i", {num(7)}});
  EXPECT_FALSE(decode_attributed_body(typedstream(root))->runs_complete);
}

TEST(Typedstream, RunsShareTheSetTheyName) {
  TsRef first = ns_dictionary({{ns_string("k"), ns_string("v")}});
  TsRef second = ns_dictionary({{ns_string("k"), ns_string("w")}});
  // The third run stores a new dictionary under number 1, which is already taken. From there on
  // the number means the second set, while the first two runs keep the set they were given.
  auto decoded = decode_attributed_body(
      typedstream(attributed_string(ns_string("abcd"), {{1, 1, first}, {1, 1}, {1, 1, second}, {1, 1}})));
  ASSERT_TRUE(decoded && decoded->runs_complete);
  const auto& runs = decoded->runs;
  // Shared pointers compare by address, so these checks are about sharing one set and not about
  // two sets with equal entries.
  EXPECT_EQ(runs[0].attributes, runs[1].attributes);
  EXPECT_EQ(runs[2].attributes, runs[3].attributes);
  EXPECT_NE(runs[1].attributes, runs[2].attributes);
  EXPECT_EQ(runs[3].attributes->front().value, AttributeValue::make_text("w"));
  // A nil dictionary gives the run a pointer to an empty set, not a null pointer.
  EXPECT_TRUE(decode_attributed_body(typedstream(attributed_string(ns_string("Hi"), {{1, 2, nullptr}})))
                  ->runs.front().attributes->empty());
}

TEST(Typedstream, AttributeValuesByKind) {
  // The second group's encoding is the text of the C string before it, a struct of two integers.
  // The decoder has to read through it correctly to reach the entries that follow, though only the
  // class name is kept.
  TsRef range = object_of({"NSValue", "NSObject"}, {{"*", {cstr("{_NSRange=QQ}")}}, {"{_NSRange=QQ}", {num(1), num(2)}}});
  // The entries are checked by index below, so their order here matters. The last class name is
  // split into two literals because B, a and d are hex digits and would otherwise be taken into
  // the \xFF escape.
  TsRef dict = ns_dictionary({
      {ns_string("__kIMFileTransferGUIDAttributeName"), ns_string("at_0_GUID")},
      {ns_string("int"), ns_number(5)},
      {ns_string("wide"), ns_number(-100000)},
      {ns_string("real"), ns_double(2.5)},
      {ns_string("nan"), ns_double(std::nan(""))},
      {ns_string("nil"), nullptr},
      {ns_string("link"), object_of({"NSURL", "NSObject"}, {{"@", {obj(ns_string("https://x.invalid"))}}})},
      {ns_string("range"), range},
      {ns_string("no class"), object_of({})},
      {ns_string("odd name"), object_of({"\xFF" "Bad", "NSObject"})},
  });
  for (bool big_endian : {false, true}) {
    auto decoded = decode_attributed_body(typedstream(attributed_string(ns_string("x"), {{1, 1, dict}}), big_endian));
    ASSERT_TRUE(decoded && decoded->runs_complete);
    const AttributeSet& set = *decoded->runs.front().attributes;
    ASSERT_EQ(set.size(), 10u);
    EXPECT_EQ(set[0], (AttributeEntry{"__kIMFileTransferGUIDAttributeName", AttributeValue::make_text("at_0_GUID")}));
    EXPECT_EQ(set[1].value, AttributeValue::make_integer(5));
    EXPECT_EQ(set[2].value, AttributeValue::make_integer(-100000));
    EXPECT_EQ(set[3].value, AttributeValue::make_float(2.5));
    // NaN is unequal to itself, so comparing whole values would fail even on a correct result;
    // kind and number are checked apart.
    EXPECT_EQ(set[4].value.kind, AttributeValue::Kind::Float);
    EXPECT_TRUE(std::isnan(set[4].value.real));
    EXPECT_EQ(set[5].value, AttributeValue::make_nil());
    EXPECT_EQ(set[6].value, AttributeValue::make_class_name("NSURL"));
    EXPECT_EQ(set[7].value, AttributeValue::make_class_name("NSValue"));
    EXPECT_EQ(set[8].value, AttributeValue::make_class_name(""));
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD in a class name. The body text
    // is treated more strictly: there the same byte fails the whole decode.
    EXPECT_EQ(set[9].value, AttributeValue::make_class_name("\xEF\xBF\xBD" "Bad"));
  }
}

// The trailing space separates the last header byte from whatever a test appends. No strings or
// objects are stored yet, so the first new one of either kind gets label 0, referenced as 92.
const std::string kHeader = "04 0b 'streamtyped' 81 e8 03 ";

TEST(Typedstream, FailuresNameTheirCause) {
  // Each archive is cut off or spoiled at the point its error names. Some pairs differ only in
  // type: a count of 1,000,000,000 is refused as too many elements for "i", but as a length past
  // the end for "c", whose elements are read as one block of bytes. Labels are checked for kind as
  // well as range, so an "@" value that refers to a stored class is an error.
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "ends early"},
      {"04 0b 'streamtypes' 81 e8 03", "not a typedstream"},
      {"04 05 'typed'", "not a typedstream"},
      {"04 0b 'streamtyped'", "ends early"},
      {"04 ff", "negative length"},
      {"04 20 'streamtyped'", "length runs past the end"},
      {kHeader + "91", "reference below the first label"},
      {kHeader + "85", "nil type encoding"},
      {kHeader + "86", "end of object where a string was expected"},
      {kHeader + "92", "reference to an unknown string"},
      {kHeader + "84 01 'i' 83", "a float where a number was expected"},
      {kHeader + "84 01 'i' 81 01", "ends early"},
      {kHeader + "84 01 'd' 83 00 00", "ends early"},
      {kHeader + "84 01 'x' 00", "unsupported type in encoding"},
      {kHeader + "84 02 'ir' 00", "type encoding ends early"},
      {kHeader + "84 02 '[i'", "array without a length"},
      {kHeader + "84 03 '[2i' 00 00", "array without ]"},
      {kHeader + "84 17 '[99999999999999999999i]'", "array too long"},
      {kHeader + "84 03 '{a='", "struct without }"},
      {kHeader + "84 02 '{a'", "struct without }"},
      {kHeader + "84 0d '[1000000000i]' 00", "array longer than the bytes left"},
      {kHeader + "84 0d '[1000000000c]' 00", "length runs past the end"},
      {kHeader + "84 01 '+' 82 00 ca 9a 3b 'abc'", "length runs past the end"},
      {kHeader + "84 01 '+' ff", "negative length"},
      {kHeader + "84 01 '@' 86", "end of object where an object was expected"},
      {kHeader + "84 01 '@' 92", "object reference to something that is not an object"},
      {kHeader + "84 01 '#' 84 84 01 'A' 00 85 84 01 '@' 92", "object reference to something that is not an object"},
      {kHeader + "84 01 '@' 84 86", "end of object where a class was expected"},
      {kHeader + "84 01 '@' 84 84 85", "class without a name"},
      {kHeader + "84 01 '@' 84 92", "class reference to something that is not a class"},
      {kHeader + "84 01 '@' 84 85 92", "ends early"},
      {kHeader + "84 01 '*' 86", "end of object where a C string was expected"},
      {kHeader + "84 01 '*' 84 85", "nil inside a C string"},
      {kHeader + "84 01 '*' 92", "C string reference to something that is not a C string"},
      {kHeader + "84 01 '*' 85", "the archive does not start with an object"},
      {kHeader + "84 01 '@' 85", "the archive does not start with an object"},
      {kHeader + "84 01 '@' 84 85 86", "the archive is not an attributed string"},
      {kHeader + "84 01 '@' 84 84 84 08 'NSObject' 00 85 86", "the archive is not an attributed string"},
      {kHeader + "84 01 '@' 84 84 84 12 'NSAttributedString' 00 85 86", "attributed string without text"},
      {kHeader + "84 01 '@' 84 84 84 12 'NSAttributedString' 00 85 92 85 86", "attributed string without text"},
      {kHeader + "84 01 '@' 84 84 84 12 'NSAttributedString' 00 85"
                 " 92 84 84 84 08 'NSString' 01 85 84 01 '+' 01 ff 86 86",
       "the text is not a UTF-8 string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(hex(c.bytes)), c.error) << c.bytes;
}

// Objects nested `levels` deep, each the only value of its parent's group "@", the innermost
// holding `innermost` (bytes after its class). Object k sits at depth 2k.
Bytes nested_objects(int levels, const std::string& innermost) {
  // The outermost object has a nil class (85) and sits at depth 0. Its encoding "@" becomes string
  // 0, which the 92 in the loop refers to for every deeper object.
  std::string s = kHeader + "84 01 '@' 84 85";
  for (int i = 1; i < levels; ++i) s += " 92 84 85";
  s += " " + innermost;
  for (int i = 0; i < levels; ++i) s += " 86";
  return hex(s);
}

// A group whose type is `levels` arrays of one element nested in each other around an integer.
Bytes nested_arrays(int levels) {
  // Leaves two places per level for "[1", which the loop fills in; two levels give "[1[1i]]".
  std::string encoding = std::string(levels * 2, ' ') + "i" + std::string(levels, ']');
  for (int i = 0; i < levels; ++i) encoding[2 * i] = '[', encoding[2 * i + 1] = '1';
  Bytes out = hex(kHeader + "84 81");
  // The encoding is 3 * levels + 1 characters, 193 for 64 levels, too long for a one-byte signed
  // length. It is therefore written as a 16-bit number, low byte here and zero high byte next,
  // which works up to 255 characters.
  out.push_back(static_cast<std::uint8_t>(encoding.size()));
  out.push_back(0);
  out.insert(out.end(), encoding.begin(), encoding.end());
  out.push_back(5);
  return out;
}

TEST(Typedstream, NestingStopsAtDepth64) {
  // These objects have no class, so this error means that the whole archive was read and only the
  // final check of the root refused it.
  const char* parsed = "the archive is not an attributed string";
  EXPECT_EQ(error_of(nested_objects(32, "84 01 'i' 05")), parsed);  // a number at depth 64
  // The innermost of 32 objects is at depth 62, so its value is at depth 64. A plain number is
  // still read there, but an object or array is refused, even a nil object.
  EXPECT_EQ(error_of(nested_objects(32, "84 01 '@' 85")), "objects nested too deeply");
  EXPECT_EQ(error_of(nested_objects(32, "84 04 '[1i]' 05")), "values nested too deeply");
  EXPECT_EQ(error_of(nested_objects(31, "84 01 '@' 85")), parsed);
  // The struct adds one level and so reaches the limit from an odd depth: the innermost object is
  // at 60, the struct at 62, its member object at 63 and that object's class at 64.
  EXPECT_EQ(error_of(nested_objects(31, "84 05 '{a=@}' 84 85 86")), "classes nested too deeply");
  // Sixty-four nested arrays are read in full and fail only because the root is an integer. One
  // more is refused while the encoding is parsed.
  EXPECT_EQ(error_of(nested_arrays(64)), "the archive does not start with an object");
  EXPECT_EQ(error_of(nested_arrays(65)), "type encoding nested too deeply");

  std::string chain = kHeader + "84 01 '#'";  // a chain of 65 classes
  // Every class is written out as new with the next one as its superclass, and the closing 85
  // would end the chain. The 65th class lies at depth 64.
  for (int i = 0; i < 65; ++i) chain += " 84 84 02 'C" + std::string(1, static_cast<char>('0' + i % 10)) + "' 00";
  EXPECT_EQ(error_of(hex(chain + " 85")), "classes nested too deeply");
}

// A C string of 1,000 bytes, then a group of `refs` references to it: each reference costs far
// more than its one byte.
Bytes repeated_references(int refs) {
  // The C string becomes object 0, so each 92 byte added below refers to it again.
  Bytes out = hex(kHeader + "84 01 '*' 84 84 81 e8 03");
  out.insert(out.end(), 1000, 'a');
  std::string encoding = "[" + std::to_string(refs) + "*]";
  out.push_back(0x84);
  out.push_back(static_cast<std::uint8_t>(encoding.size()));
  out.insert(out.end(), encoding.begin(), encoding.end());
  out.insert(out.end(), refs, 0x92);
  return out;
}

TEST(Typedstream, BudgetGrowsWithTheInputNotItsReferences) {
  // With 200 references the input is 1,232 bytes and the budget 380,928 units, enough for 200
  // times 1,000 bytes. With 2,000 it is 3,033 bytes and 841,984 units, well short of 2,000,000.
  EXPECT_EQ(error_of(repeated_references(200)), "the archive does not start with an object");
  EXPECT_EQ(error_of(repeated_references(2000)), "the archive would take far more memory to read than its size");
}

TEST(Typedstream, TablesHoldAtMostAMillionEntries) {
  // Must equal the decoder's own table limit, as the tests step from exactly full to one entry
  // over.
  constexpr int kLimit = 1'048'576;
  // Top-level groups with new empty encodings, one string each.
  auto strings = [](int n) {
    Bytes out = hex(kHeader);
    // 84 starts a new string and 00 is its length. An empty encoding describes no values, so each
    // group takes two bytes and adds one string and no object.
    for (int i = 0; i < n; ++i) out.insert(out.end(), {0x84, 0x00});
    return out;
  };
  EXPECT_EQ(error_of(strings(kLimit)), "the archive does not start with an object");
  EXPECT_EQ(error_of(strings(kLimit + 1)), "too many strings");

  // One array of new C strings that all share the empty string.
  auto cstrings = [](int n) {
    std::string encoding = "[" + std::to_string(n) + "*]";
    Bytes out = hex(kHeader + "84");
    out.push_back(static_cast<std::uint8_t>(encoding.size()));
    out.insert(out.end(), encoding.begin(), encoding.end());
    out.insert(out.end(), {0x84, 0x84, 0x00});
    // 84 starts a new C string object and 93 refers to string 1, the empty string stored by the
    // first element; string 0 is the encoding. The string table stays at two entries, so the
    // object table is the one that overflows.
    for (int i = 1; i < n; ++i) out.insert(out.end(), {0x84, 0x93});
    return out;
  };
  EXPECT_EQ(error_of(cstrings(kLimit + 1)), "too many objects");
}

}  // namespace
}  // namespace tarnik::messages
