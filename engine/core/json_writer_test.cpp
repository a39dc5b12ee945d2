// The JSON writer against Python's json module: one table of values (escapes, text that is not
// UTF-8, nesting, numbers, long texts and documents that grow the buffer many times), each written
// compact and indented and compared byte for byte with json.dumps, which is the form the writer
// promises. Texts go to Python as bytes and come back through surrogateescape, so bytes that are
// not UTF-8 must come out as they went in.
#include "engine/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/core/encoding.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::core {
namespace {

// A value as the table gives it: written through the writer's calls, and as a Python literal.
struct Member;
using Members = std::vector<Member>;
struct Json {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, std::vector<Json>, Members> v;
};
struct Member {
  JsonKey name;
  Json value;
};

Json text(std::string value) { return Json{std::move(value)}; }
Json array(std::vector<Json> elements) { return Json{std::move(elements)}; }
Json object(Members members) { return Json{std::move(members)}; }

void write(JsonWriter& w, const Json& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>) w.number(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.signed_number(v);
        else if constexpr (std::is_same_v<T, double>) w.fraction(v);
        else if constexpr (std::is_same_v<T, std::string>) {
          // Handed over as a view with plain bytes behind it, so that a look past its end shows.
          const std::string beyond = v + "plain bytes after the text";
          w.text(std::string_view(beyond).substr(0, v.size()));
        }
        else if constexpr (std::is_same_v<T, std::vector<Json>>) {
          w.begin_array();
          for (const auto& element : v) write(w, element);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [name, member] : v) write(w.key(name), member);
          w.end_object();
        }
      },
      value.v);
}

// The value as Python's ast.literal_eval reads it: texts as bytes, fractions in a form that reads
// back the same double; a fraction that is not finite is None, as the writer writes null for it.
std::string python(const Json& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "None";
        else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return std::isfinite(v) ? fmt::format("{:.17e}", v) : "None";
        else if constexpr (std::is_same_v<T, std::string>) {
          std::string out = "b'";
          for (unsigned char c : v) out += fmt::format("\\x{:02x}", c);
          return out + "'";
        } else if constexpr (std::is_same_v<T, std::vector<Json>>) {
          std::string out = "[";
          for (const auto& element : v) out += python(element) + ",";
          return out + "]";
        } else {
          std::string out = "{";
          for (const auto& [name, member] : v) out += fmt::format("'{}':{},", name.name(), python(member));
          return out + "}";
        }
      },
      value.v);
}

void each_text(const Json& value, std::vector<std::string_view>& out) {
  if (const auto* s = std::get_if<std::string>(&value.v)) out.push_back(*s);
  if (const auto* elements = std::get_if<std::vector<Json>>(&value.v))
    for (const auto& element : *elements) each_text(element, out);
  if (const auto* members = std::get_if<Members>(&value.v))
    for (const auto& member : *members) each_text(member.value, out);
}

std::string bytes_through(unsigned first, unsigned last) {
  std::string out;
  for (unsigned c = first; c <= last; ++c) out += static_cast<char>(c);
  return out;
}

std::string text_of_hex(const std::string& hex) {
  if (hex == "-") return {};
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(JsonWriter, WritesWhatPythonsJsonWrites) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::string every_byte;  // 256 KiB, an escape every few bytes and UTF-8 broken throughout
  for (int round = 0; round < 1024; ++round) every_byte += bytes_through(0, 255);
  std::vector<Json> many;  // a document written in thousands of pieces
  for (std::uint64_t i = 0; i < 5000; ++i)
    many.push_back(object({{"n", Json{i}}, {"t", text(fmt::format("line {}\n\t\"{}\"", i, i % 7 == 0 ? "\x01" : "é"))}}));

  struct Case {
    const char* name;
    Json value;
  } cases[] = {
      {"every byte below 0x20, the quote, the backslash, then DEL and the slash",
       array({text(bytes_through(0, 0x1F)), text("\"\\"), text("\x7F/"), text("a\"b\\c\nd")})},
      {"non-ASCII as it is, U+2028 and U+2029 among it",
       array({text("é"), text("日本語"), text("\xF0\x9F\x98\x80"), text("\xE2\x80\xA8\xE2\x80\xA9"), text("\xEF\xBB\xBF")})},
      {"bytes that are not UTF-8 as they are",
       array({text("\x80"), text("\xC0\xAF"), text("\xED\xA0\x80"), text("\xF4\x90\x80\x80"), text("a\xE6\x97"),
              text("\xFF\xFE"), text(std::string("nul\0in", 6))})},
      {"empty texts, arrays and objects", array({text(""), array({}), object({}), array({array({})}), object({{"a", object({})}})})},
      {"nesting", object({{"list", array({object({{"a", array({array({Json{std::uint64_t{1}}}), object({{"b", Json{nullptr}}})})}}),
                                          Json{true}, Json{false}})},
                          {"empty", object({})},
                          {"deep", array({array({array({array({array({text("five")})})})})})}})},
      {"whole numbers", array({Json{std::uint64_t{0}}, Json{std::numeric_limits<std::uint64_t>::max()},
                               Json{std::int64_t{-1}}, Json{std::numeric_limits<std::int64_t>::min()},
                               Json{std::numeric_limits<std::int64_t>::max()}})},
      {"fractions, null when not finite",
       array({Json{0.0}, Json{-0.0}, Json{37.5}, Json{100.0}, Json{0.1}, Json{1.0 / 3}, Json{1e16}, Json{1e-7}, Json{5e-324},
              Json{std::numeric_limits<double>::max()}, Json{kInfinity}, Json{-kInfinity},
              Json{std::numeric_limits<double>::quiet_NaN()}})},
      {"a text alone", text("top \"level\"")},
      {"a number alone", Json{std::uint64_t{42}}},
      {"null alone", Json{nullptr}},
      {"an empty object alone", object({})},
      {"a long text with escapes throughout", array({text(every_byte)})},
      {"many members", object({{"messages", array(std::move(many))}, {"end", Json{true}}})},
  };

  test_support::TempDir dir;
  {
    std::ofstream values(dir.path / "values");
    for (const auto& c : cases) values << python(c.value) << "\n";
  }
  std::istringstream oracle(test_support::command_output(
      "/usr/bin/python3 " + test_support::source_file("engine/core/json_writer_oracle.py") + " " +
      (dir.path / "values").string()));

  // One writer of each form for the whole table, so that each case also starts after a take().
  JsonWriter compact, indented(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compact_hex, indented_hex;
    ASSERT_TRUE(oracle >> compact_hex >> indented_hex);
    write(compact, c.value);
    EXPECT_TRUE(compact.take() == text_of_hex(compact_hex));
    write(indented, c.value);
    EXPECT_TRUE(indented.take() == text_of_hex(indented_hex));

    std::vector<std::string_view> texts;
    each_text(c.value, texts);
    for (auto t : texts) EXPECT_EQ(json_text_size(t), JsonWriter().text(t).take().size());
  }
}

// The members left out when absent, and room reserved ahead, change nothing in what is written.
TEST(JsonWriter, OptionalMembersAndReservedRoom) {
  JsonWriter w(2);
  w.reserve(4096);
  w.begin_object()
      .optional_text("a", std::nullopt)
      .optional_text("b", "x")
      .optional_boolean("c", std::nullopt)
      .optional_boolean("d", false)
      .optional_number("e", std::nullopt)
      .optional_number("f", 7)
      .end_object();
  EXPECT_EQ(w.take(), "{\n  \"b\": \"x\",\n  \"d\": false,\n  \"f\": 7\n}");
  w.begin_object().optional_text("a", std::nullopt).end_object();
  EXPECT_EQ(w.take(), "{}");
}

}  // namespace
}  // namespace tarnik::core
