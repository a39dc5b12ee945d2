// Edit histories are read from property lists that Python's plistlib writes, each in its XML and its
// binary form, and from the core codec for values plistlib cannot make.
#include "engine/messages/edit_history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "tests/support/message_stores.hpp"
#include "engine/messages/test_typedstream.hpp"

namespace tarnik::messages {
namespace {

using namespace testing;
using core::plist::Value;

// The limits that out-of-range part numbers and dates are expected to be clamped to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One value in both encodings; a case passes only if the two read to the same history.
struct Forms {
  Bytes xml;
  Bytes binary;
};

// Each named Python value written by plistlib as XML and as binary, keys in the order given.
std::map<std::string, Forms> plistlib_forms(const std::vector<std::pair<std::string, std::string>>& values) {
  TempDir dir;
  // The names become both keys of a Python dictionary and file stems, so they must be unique and
  // free of quotes. With sort_keys=False the keys keep the order of the source, which matters
  // where two keys name the same part and the later one wins.
  std::string script =
      "import datetime, plistlib, sys\n"
      "from pathlib import Path\n"
      "out = Path(sys.argv[1])\n"
      "values = {\n";
  for (const auto& [name, python] : values) script += "  '" + name + "': " + python + ",\n";
  script +=
      "}\n"
      "for name, value in values.items():\n"
      "  for fmt, ext in ((plistlib.FMT_XML, '.xml'), (plistlib.FMT_BINARY, '.bin')):\n"
      "    (out / (name + ext)).write_bytes(plistlib.dumps(value, fmt=fmt, sort_keys=False))\n";
  write_file(dir.path / "make.py", Bytes(script.begin(), script.end()));
  std::string command = "/usr/bin/python3 " + (dir.path / "make.py").string() + " " + dir.path.string();
  // An ASSERT would not compile in a function that returns a value, so a failed script is only
  // recorded here and the script text is shown with the failure.
  EXPECT_EQ(run_command(command).status, 0) << script;
  std::map<std::string, Forms> forms;
  for (const auto& [name, python] : values)
    forms[name] = {read_file(dir.path / (name + ".xml")), read_file(dir.path / (name + ".bin"))};
  return forms;
}

// Optional parameters let the tables write {} for a missing date or text, and keep that apart from
// 0 and "".
EditEntry entry(std::optional<std::int64_t> date, std::optional<std::string> text) { return {date, std::move(text)}; }

// Hex digits need no escaping inside the Python source, whatever the bytes are.
std::string python_bytes(const Bytes& bytes) { return "bytes.fromhex('" + core::hex_encode(bytes) + "')"; }

struct Case {
  std::string name;
  std::string python;
  std::optional<EditHistory> expected;  // none: the read fails
};

// One script run writes the values of all cases, then each is read back twice, from XML and from
// binary.
TEST(EditHistory, ReadsWhatPlistlibWrites) {
  // An attributed string holding "Hi there", used by the "texts" case to show that archived data
  // decodes to the same kind of text as a plain string.
  std::string archive = python_bytes(typedstream(attributed_string(ns_string("Hi there"), {})));
  // In "retracted_kinds", 2.7 gives 2 and -3.9 gives -3, since fractions are cut toward zero,
  // while 'a', True and the dictionary are skipped. In "dates", 700000000.5 seconds becomes
  // 700000000500000000 nanoseconds; 1970-01-01 is still kept, a day earlier is not, and the two
  // entries dated 100 stay in input order. In "texts", a number, a missing text and undecodable
  // data make 3 unreadable entries, but '' is a real text. In "part_keys", '+1' replaces '1'
  // because both name part 1, and '-0' names part 0.
  std::vector<Case> cases = {
      {"top_level_array", "[1, 2]", std::nullopt},
      {"empty", "{}", EditHistory{}},
      {"retracted", "{'rp': [0, 2]}", EditHistory{{0, 2}, {}, 0}},
      {"retracted_not_an_array", "{'rp': '0'}", EditHistory{}},
      {"retracted_kinds",
       "{'rp': [1, 'a', 2.7, -3.9, True, 2**64 - 1, 1e300, -1e300, float('nan'), {'x': 1}]}",
       EditHistory{{1, 2, -3, kMax, kMax, kMin, 0}, {}, 0}},
      {"edited", "{'ec': {'0': [{'t': 'Hi', 'd': 100}, {'t': 'Hi there', 'd': 200}]}}",
       EditHistory{{}, {{0, {entry(100, "Hi"), entry(200, "Hi there")}}}, 0}},
      {"edits_not_a_dictionary", "{'ec': [1], 'rp': [4]}", EditHistory{{4}, {}, 0}},
      {"dates",
       "{'ec': {'0': ["
       "{'t': 'int', 'd': 100}, {'t': 'real', 'd': 700000000.5},"
       "{'t': 'date', 'd': datetime.datetime(2001, 1, 1, 0, 0, 1)},"
       "{'t': 'epoch', 'd': datetime.datetime(1970, 1, 1)}, {'t': 'old', 'd': datetime.datetime(1969, 12, 31)},"
       "{'t': 'string', 'd': '100'}, {'t': 'none'}, {'t': 'huge', 'd': 1e300}, {'t': 'tiny', 'd': -1e300},"
       "{'t': 'nan', 'd': float('nan')}, {'t': 'unsigned', 'd': 2**64 - 1}, {'t': 'int again', 'd': 100}]}}",
       EditHistory{{}, {{0, {entry({}, "old"), entry({}, "string"), entry({}, "none"), entry({}, "unsigned"),
                             entry(kMin, "tiny"), entry(-978'307'200'000'000'000, "epoch"), entry(0, "nan"),
                             entry(100, "int"), entry(100, "int again"), entry(1'000'000'000, "date"),
                             entry(700'000'000'500'000'000, "real"), entry(kMax, "huge")}}},
                   0}},
      {"texts",
       "{'ec': {'0': [{'d': 1, 't': 5}, {'d': 2}, {'d': 3, 't': b'garbage'}, {'d': 4, 't': " + archive +
           "}, {'d': 5, 't': 'plain'}, {'d': 6, 't': ''}]}}",
       EditHistory{{}, {{0, {entry(1, {}), entry(2, {}), entry(3, {}), entry(4, "Hi there"), entry(5, "plain"), entry(6, "")}}}, 3}},
      {"part_keys",
       "{'ec': {' 3 ': [{'t': 'three'}], 'x3': [{'t': 'x'}], '1': [{'t': 'one'}], '+1': [{'t': 'plus one'}],"
       "'-0': [{'t': 'zero'}], '': [{'t': 'empty'}], '+': [{'t': 'plus'}], '-': [{'t': 'minus'}],"
       "'+-2': [{'t': 'two signs'}], '8 8': [{'t': 'gap'}], '99999999999999999999': [{'t': 'big'}],"
       "'-9223372036854775808': [{'t': 'min'}], '\\u00a07\\u3000': [{'t': 'seven'}],"
       "'5': 'not an array', '6': [1, 'x', {'t': 'six'}]}}",
       EditHistory{{}, {{kMin, {entry({}, "min")}}, {0, {entry({}, "zero")}}, {1, {entry({}, "plus one")}},
                        {3, {entry({}, "three")}}, {6, {entry({}, "six")}}, {7, {entry({}, "seven")}}},
                   0}},
  };
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& c : cases) values.emplace_back(c.name, c.python);
  auto forms = plistlib_forms(values);

  for (const auto& c : cases) {
    // Pointers rather than copies, so that comparing addresses tells which form the trace names.
    for (const auto* form : {&forms[c.name].xml, &forms[c.name].binary}) {
      SCOPED_TRACE(c.name + (form == &forms[c.name].xml ? " (XML)" : " (binary)"));
      // Empty bytes also fail to read, so without this check a case that expects failure would
      // pass on a file that was never written properly.
      ASSERT_FALSE(form->empty());
      auto history = read_edit_history(*form);
      // Stops on a mismatch, which makes it certain below that an expected history exists whenever
      // one was read.
      ASSERT_EQ(history.has_value(), c.expected.has_value());
      if (history) {
        EXPECT_EQ(*history, *c.expected);
      }
    }
  }
}

TEST(EditHistory, BytesThatAreNoPropertyListFail) {
  // Nothing at all, plain text, a binary signature with no usable body, and XML cut off before its
  // end: the first two and the last take the XML path, the third the binary one.
  for (std::string text : {"", "hello", "bplist00\x01\x02", "<plist version=\"1.0\"><dict>"})
    EXPECT_FALSE(read_edit_history(Bytes(text.begin(), text.end()))) << text;
}

// Dates plistlib cannot write: not a number and beyond any range.
TEST(EditHistory, DatesOutOfRangeAreClampedOrAbsent) {
  // Builds one entry of the "ec" array, with the date as a plist date rather than a real, because
  // the two are treated differently below the Unix epoch.
  auto state = [](double seconds, const char* text) {
    core::plist::Dictionary d;
    d.insert("d", core::plist::Date{seconds});
    d.insert("t", text);
    return Value(std::move(d));
  };
  core::plist::Dictionary edits;
  // NaN is not less than the epoch, so it passes that test and is clamped to 0. Plus infinity
  // clamps to the maximum. Minus infinity lies before the epoch and loses its date, where a real
  // of -1e300 would have been clamped to the minimum.
  edits.insert("0", core::plist::Array{state(NAN, "nan"), state(INFINITY, "late"), state(-INFINITY, "early")});
  core::plist::Dictionary top;
  top.insert("ec", std::move(edits));
  // The input order was nan, late, early; sorting puts the entry without a date first.
  EditHistory expected{{}, {{0, {entry({}, "early"), entry(0, "nan"), entry(kMax, "late")}}}, 0};

  auto binary = core::plist::write_binary(Value(top));
  ASSERT_TRUE(binary);
  EXPECT_EQ(read_edit_history(*binary), expected);
}

// The history is built by hand, so these cases test earlier_versions apart from the property list
// reader.
struct VersionsCase {
  const char* name;
  EditHistory history;
  std::optional<std::string> message_text;
  std::vector<EarlierVersion> expected;
};

TEST(EditHistory, EarlierVersionsLeaveOutTheCurrentText) {
  using Parts = std::map<std::int64_t, std::vector<EditEntry>>;
  // The history shared by the first three cases, which differ only in the message's current text.
  const Parts hi{{0, {entry(100, "Hi"), entry(200, "Hi there")}}};
  // When text is missing from the last entry, as at date 300, nothing matches the message, so "B"
  // at 200 stays although it equals the current text. In the last case 0 and -7 lose their dates
  // before sorting, so "zero", "negative" and "none" compare equal and keep the order of their
  // parts, all ahead of "five".
  VersionsCase cases[] = {
      {"last entry is the current text", {{}, hi, 0}, "Hi there", {{100, "Hi"}}},
      {"last entry differs", {{}, hi, 0}, "Hello", {{100, "Hi"}, {200, "Hi there"}}},
      {"no message text", {{}, hi, 0}, std::nullopt, {{100, "Hi"}, {200, "Hi there"}}},
      {"two parts are never compared",
       {{}, Parts{{0, {entry(100, "Hi"), entry(200, "Hi there")}}, {1, {entry(150, "Yo")}}}, 0}, "Hi there",
       {{100, "Hi"}, {150, "Yo"}, {200, "Hi there"}}},
      {"entries without text are left out", {{}, Parts{{0, {entry(100, {}), entry(200, "B"), entry(300, {})}}}, 2},
       "B", {{200, "B"}}},
      {"dates not above 0 are dropped and sort first",
       {{}, Parts{{0, {entry(5, "five"), entry(0, "zero")}}, {2, {entry(-7, "negative"), entry({}, "none")}}}, 0},
       std::nullopt, {{{}, "zero"}, {{}, "negative"}, {{}, "none"}, {5, "five"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(earlier_versions(c.history, c.message_text), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnik::messages
