/*
 * Checks the names made from conversation titles and the choice of a free numbered variant of
 * them. The title tests run tables of title and expected name through safe_file_name, covering
 * dropped characters, device names and both length limits. The folder tests fill a temporary
 * folder with files, folders and links, then compare the three names pick_output_names returns.
 * Those tests need a file system that can make symbolic links.
 */
#include "engine/transcript/output_names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/utf8.hpp"
#include "tests/support/files.hpp"

namespace tarnik::transcript {

using namespace messages;

namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// Counts pieces, not bytes: repeat("é", 90) is 90 characters but 180 bytes, which is how the
// length cases tell the two limits apart.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SafeFileName, CleansTheTitle) {
  // "aux ." shows the order of steps: the space and full stop at the end go first, and only then
  // is "aux" seen as a device name. COM10 stays because its stem has five characters, and COM¹
  // because its fourth is not an ASCII digit. The literal "A\xFF" "B" is split since a hex escape
  // would take the B as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Ann/Bob: 2024?", "Ann-Bob 2024"},
      {"a\\b\"c*d<e>f|g", "a-bcdefg"},
      {"Ann\tBob", "AnnBob"},                        // controls are dropped, not made spaces
      {"Ann\r\nBob\u0085\u009F\u2028\u2029", "AnnBob"},
      {"Ann\u00A0Bob", "Ann Bob"},
      {" Ann \u3000\u2003 Bob\u202F", "Ann Bob"},
      {"  ..Mum..  ", "Mum"},
      {". Mum . .", "Mum"},
      {"Dr. Who's (2)!", "Dr. Who's (2)!"},
      {"Mum 👩\u200D👧 ❤️ Ψ", "Mum 👩\u200D👧 ❤️ Ψ"},
      {"A\xFF" "B", "A\uFFFDB"},
      {"....", "Conversation"},
      {"", "Conversation"},
      {" \t?|", "Conversation"},
      // Names Windows keeps for devices, by the part before the first full stop.
      {"con", "con conversation"},
      {"Con.txt", "Con.txt conversation"},
      {"lpt7", "lpt7 conversation"},
      {"nul.tar.gz", "nul.tar.gz conversation"},
      {"aux .", "aux conversation"},
      {"COM0", "COM0 conversation"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"COM¹", "COM¹"},
      {"con x", "con x"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(safe_file_name(title), name) << title;
}

TEST(SafeFileName, DropsBidirectionalControlsAndInvisibleFormatCharacters) {
  // A control in front of "con" must go before the device check, or the name would pass as an
  // ordinary one. U+2029 vanishes while U+202F counts as white space, which is why that row gives
  // "AB C".
  const std::pair<std::string, std::string> cases[] = {
      {"evil\u202Efdp.exe", "evilfdp.exe"},
      {"\u202AA\u202BB\u202CC\u202DD\u202EE", "ABCDE"},
      {"\u2066A\u2067B\u2068C\u2069", "ABC"},
      {"\u202E\u2066", "Conversation"},
      {"\u200F\u200E\uFEFF", "Conversation"},
      {"\u061C\u200B \u2060", "Conversation"},
      {"A\u200EB\u200FC\uFEFFD", "ABCD"},
      {"\u200Fcon", "con conversation"},
      {"\U0001F468\u200D\U0001F469 \u200Cx", "\U0001F468\u200D\U0001F469 \u200Cx"},
      {"\u202Econ", "con conversation"},
      // Neighbours of the ranges stay; so do the joiners, which shape letters and emoji.
      {"A\u2029B\u202FC\u2065D\u206AE", "AB C\u2065D\u206AE"},
      {"\u05e9\u200F1\u200E2\u061C", "\u05e91" "2"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(safe_file_name(title), name) << title;
}

TEST(SafeFileName, KeepsEightyCharactersAndRoomForTheLongestSuffix) {
  const std::string emoji = "😀";  // 4 bytes
  // In the CON. rows the character limit comes first, leaving 80 characters. The cut to 234 bytes
  // then keeps 57 emoji (4 + 228 = 232). The 13-byte ending needs the name within 221, so 54 emoji
  // stay (4 + 216 = 220) and the result is 233 bytes. In the last row the cut lands on exactly 221
  // bytes with a full stop at the end, which is trimmed too.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 100), repeat("a", 80)},
      {repeat("a", 78) + " .zzz", repeat("a", 78)},
      {repeat("é", 90), repeat("é", 80)},  // 160 bytes fit
      // Past 234 bytes the name loses whole characters, then what the cut leaves at its end.
      {repeat(emoji, 80), repeat(emoji, 58)},
      {repeat("€", 80), repeat("€", 78)},
      {repeat(emoji, 58) + " ." + repeat(emoji, 20), repeat(emoji, 58)},
      {"con." + repeat("a", 76), "con." + repeat("a", 76) + " conversation"},
      {"CON." + repeat(emoji, 76), "CON." + repeat(emoji, 54) + " conversation"},
      {"CON." + repeat(emoji, 54) + "." + repeat(emoji, 21), "CON." + repeat(emoji, 54) + " conversation"},
  };
  for (const auto& [title, name] : cases) {
    std::string made = safe_file_name(title);
    EXPECT_EQ(made, name) << title;
    EXPECT_LE(made.size(), max_base_name_bytes);
    // The longest additions take 6 + 15 = 21 bytes, so a base of 234 bytes gives exactly 255.
    EXPECT_LE((made + " (999) transcript.pdf").size(), 255u);
    EXPECT_TRUE(core::is_valid_utf8(made));
  }
}

enum class Entry { File, Folder, Dangling, LinkToFile };

TEST(PickOutputNames, FirstVariantWithAllThreeFree) {
  // The base here is the expected one with its number, while the call is always made with "Mum".
  struct Case {
    std::vector<std::pair<std::string, Entry>> present;
    std::string base;
  };
  const Case cases[] = {
      {{}, "Mum"},
      {{{"Mum.txt", Entry::File}}, "Mum (2)"},
      {{{"Mum manifest.json", Entry::File}}, "Mum (2)"},
      {{{"Mum transcript.pdf", Entry::File}, {"Mum (2).txt", Entry::File}}, "Mum (3)"},
      {{{"Mum (1).txt", Entry::File}}, "Mum"},
      {{{"Mum.txt", Entry::Folder}}, "Mum (2)"},
      {{{"Mum.txt", Entry::Dangling}}, "Mum"},
      {{{"Mum.txt", Entry::LinkToFile}}, "Mum (2)"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that entries of one case can't take names in the next.
    TempDir dir;
    for (const auto& [name, entry] : c.present) {
      fs::path path = dir.path / name;
      switch (entry) {
        case Entry::File: std::ofstream(path) << "x"; break;
        case Entry::Folder: fs::create_directory(path); break;
        // Nothing creates "nowhere", so following the link finds no file and the name counts as
        // free.
        case Entry::Dangling: fs::create_symlink(dir.path / "nowhere", path); break;
        case Entry::LinkToFile:
          std::ofstream(dir.path / "target") << "x";
          fs::create_symlink(dir.path / "target", path);
          break;
      }
    }
    auto names = pick_output_names(dir.path, "Mum");
    ASSERT_TRUE(names) << c.base;
    EXPECT_EQ(*names, (std::array<std::string, 3>{c.base + ".txt", c.base + " transcript.pdf",
                                                  c.base + " manifest.json"}));
    EXPECT_FALSE(fs::exists(dir.path / (c.base + ".txt")));  // only looked at
  }
}

TEST(PickOutputNames, GivesUpAfterNineHundredNinetyNineVariants) {
  TempDir dir;
  std::ofstream(dir.path / "Mum.txt") << "x";
  // One taken name of the three is enough to rule out a variant, so a manifest alone blocks each
  // of 2 to 998 and leaves 999 as the last free one.
  for (int n = 2; n <= 998; ++n) std::ofstream(dir.path / ("Mum (" + std::to_string(n) + ") manifest.json")) << "x";
  auto last = pick_output_names(dir.path, "Mum");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[1], "Mum (999) transcript.pdf");

  std::ofstream(dir.path / "Mum (999) transcript.pdf") << "x";
  auto none = pick_output_names(dir.path, "Mum");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), MessagesError::Kind::FolderUnusable);
  EXPECT_EQ(none.error().text(),
            "The folder for the files can't be used (too many files with this conversation's name already).");
}

}  // namespace
}  // namespace tarnik::transcript
