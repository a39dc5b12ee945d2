/*
 * Checks the saved theme by writing each case to a file in a temporary folder and reading it back,
 * then checks the two background colours.
 */
#include "app/theme.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/encoding.hpp"
#include "tests/support/files.hpp"

namespace tarnik::app {
namespace {

using test_support::TempDir;

TEST(SavedTheme, ReadFromTheFirstSixteenBytesTrimmedAndComparedByBytes) {
  struct Case {
    // A std::string built with a length of 5 keeps the NUL in "dark\0"; NUL is not white space, so
    // it is not trimmed and the five bytes differ from "dark".
    std::string contents;
    std::optional<Theme> expected;
  };
  // For "   \n" the trim finds nothing to keep: begin stays 4 and end 0, so parse_theme gets an
  // empty view and gives none.
  const Case cases[] = {
      {"dark\n", Theme::Dark},
      {"light", Theme::Light},
      {"  light\t\r\n", Theme::Light},
      {"\u3000dark\u00a0", Theme::Dark},              // Unicode white space at the ends
      {"light           and more text", Theme::Light},  // only the first 16 bytes are read
      {"Dark", std::nullopt},
      {"dark mode", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"dark\xff", std::nullopt},                      // not UTF-8
      {"light          \xc3\xa9", std::nullopt},         // the 16th byte cuts a character
      {std::string("dark\0", 5), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    test_support::write_file(dir.path / "theme", core::as_bytes(c.contents));
    EXPECT_EQ(read_saved_theme(dir.path / "theme"), c.expected) << "file: " << c.contents;
  }
  EXPECT_EQ(read_saved_theme(dir.path / "missing"), std::nullopt);
  EXPECT_EQ(read_saved_theme(dir.path), std::nullopt);  // a folder cannot be read
}

TEST(SavedTheme, BackgroundsMatchThePage) {
  // The same numbers background_of holds in decimal: 0x0E, 0x0C, 0x0A are 14, 12, 10.
  EXPECT_EQ(background_of(Theme::Dark), (Rgba{0x0E, 0x0C, 0x0A, 255}));
  EXPECT_EQ(background_of(Theme::Light), (Rgba{0xF7, 0xF3, 0xEF, 255}));
}

}  // namespace
}  // namespace tarnik::app
