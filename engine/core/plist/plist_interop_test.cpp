// Checks the codec against Python's plistlib in both directions: plistlib writes a corpus that the
// codec must read to the same values, and plistlib must read what the codec writes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::core::plist {
namespace {

namespace fs = std::filesystem;

// Turns a value into one line of text that can be compared with the corpus's .txt files character
// by character. Strings are written in hex, so a comma or brace inside one cannot be mistaken for
// structure. Both integer kinds share the prefix "i:", so the comparison sees the number and not
// which kind holds it.
std::string describe(const Value& v) {
  auto str = [](const std::string& s) { return "s:" + hex_encode(as_bytes(s)); };
  switch (v.kind()) {
    case Value::Kind::Dictionary: {
      std::string out = "{";
      // Entries are taken in stored order and not sorted, so a change in key order also counts as
      // a difference.
      for (const auto& e : *v.dictionary()) {
        if (out.size() > 1) out += ",";
        out += str(e.key) + ":" + describe(e.value);
      }
      return out + "}";
    }
    case Value::Kind::Array: {
      std::string out = "[";
      for (const auto& e : *v.array()) {
        if (out.size() > 1) out += ",";
        out += describe(e);
      }
      return out + "]";
    }
    case Value::Kind::String: return str(*v.string());
    case Value::Kind::Data: return "d:" + hex_encode(*v.data());
    // The cast drops the fraction towards zero, so 1.9 becomes t:1 and differences below a second
    // can go unseen.
    case Value::Kind::Date: return "t:" + std::to_string(static_cast<long long>(v.date()->seconds));
    case Value::Kind::Boolean: return *v.boolean() ? "true" : "false";
    case Value::Kind::Integer: return "i:" + std::to_string(*v.signed_integer());
    case Value::Kind::UnsignedInteger: return "i:" + std::to_string(*v.unsigned_integer());
    case Value::Kind::Real: {
      // Comparing the bits avoids decimal rounding and tells 0.0 from -0.0; 1.0 becomes
      // r:3ff0000000000000.
      std::uint64_t bits = std::bit_cast<std::uint64_t>(*v.real());
      std::uint8_t be[8];
      for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
      return "r:" + hex_encode(be);
    }
    case Value::Kind::Uid: return "u:" + std::to_string(v.uid()->value);
  }
  return "?";
}

// Runs the script to fill a temporary folder, reads each sample and compares its description,
// writes the value back in the same form, and lets the script judge the results.
TEST(PlistInterop, AgreesWithPlistlibBothWays) {
  test_support::TempDir temp;
  const fs::path& dir = temp.path;
  std::string script = test_support::source_file("engine/core/plist/plist_interop.py");
  test_support::command_output("/usr/bin/python3 " + script + " generate " + dir.string());

  int read_count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Each .txt file stands for one sample, whose encoded forms share its stem. The filter also
    // skips the .ours files, which the loop adds to the folder it is walking.
    if (entry.path().extension() != ".txt") continue;
    std::string stem = entry.path().stem();
    auto expected_bytes = test_support::read_file(entry.path());
    std::string expected(expected_bytes.begin(), expected_bytes.end());
    for (const char* ext : {".bin", ".xml"}) {
      fs::path source = dir / (stem + ext);
      if (!fs::exists(source)) continue;
      auto value = read(test_support::read_file(source));
      ASSERT_TRUE(value) << source << ": " << value.error().text();
      std::string got = describe(*value);
      if (got != expected) {
        // The form of mismatch() with both ends copes with texts of different lengths. The message
        // then shows 120 characters from 40 before the difference: one at 100 prints from 60.
        std::size_t at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
        ADD_FAILURE() << source << " differs at " << at << ": read ..." << got.substr(at > 40 ? at - 40 : 0, 120)
                      << " expected ..." << expected.substr(at > 40 ? at - 40 : 0, 120);
      }
      ++read_count;
      if (std::string_view(ext) == ".bin") {
        auto binary = write_binary(*value);
        ASSERT_TRUE(binary) << binary.error().text();
        test_support::write_file(dir / (stem + ".ours.bin"), *binary);
      } else {
        auto xml = write_xml(*value);
        ASSERT_TRUE(xml) << xml.error().text();
        test_support::write_file(dir / (stem + ".ours.xml"), as_bytes(*xml));
      }
    }
  }
  // Without this an empty or missing corpus would pass, as the loop would have nothing to compare.
  EXPECT_GT(read_count, 100);
  const auto checked = test_support::run_command("/usr/bin/python3 " + script + " check " + dir.string());
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
}  // namespace tarnik::core::plist
