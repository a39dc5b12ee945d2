/*
 * Checks handle classification, the printed form of a kind, the calling code of a locale and the
 * bare number rule, mostly against tables of inputs and exact results. The region table is instead
 * compared with the output of a Python command, so that test needs /usr/bin/python3 with the
 * phonenumbers module. The tests share no state and can run in any order.
 */
#include "engine/messages/phone.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/command.hpp"

namespace tarnik::messages {
namespace {

using V = HandleKind::Variant;

// Bare digits depend on the own calling code: 07700 900123 needs 44 to become +447700900123, while
// a number written with +44 comes out the same under 1. Under 1 the length decides: eight digits
// are a ShortCode, nine are NationalDigits and ten gain +1.
TEST(ClassifyHandle, Cases) {
  struct Case {
    const char* text;
    std::uint16_t own;
    // std::nullopt is expected where nothing is left after a prefix and blanks, as for a lone
    // "tel:".
    std::optional<HandleKind> expected;
  };
  const Case cases[] = {
      {"tel:+44 (0)7700 900123", 44, HandleKind{V::Phone, "+447700900123"}},
      {"tel:+44 (0)7700 900123", 1, HandleKind{V::Phone, "+447700900123"}},
      {"07700 900123", 44, HandleKind{V::Phone, "+447700900123"}},
      {"0044 7700 900123", 44, HandleKind{V::Phone, "+447700900123"}},
      {"12345", 44, HandleKind{V::ShortCode, "12345"}},
      {"(415) 555-0100", 1, HandleKind{V::Phone, "+14155550100"}},
      {"1 415 555 0100", 1, HandleKind{V::Phone, "+14155550100"}},
      {"011 44 7700 900123", 1, HandleKind{V::Phone, "+447700900123"}},
      {"12", 1, HandleKind{V::ShortCode, "12"}},
      {"123456789", 1, HandleKind{V::NationalDigits, "123456789"}},
      {"12345678", 1, HandleKind{V::ShortCode, "12345678"}},
      {"0151 23456789", 49, HandleKind{V::Phone, "+4915123456789"}},
      {"89161234567", 7, HandleKind{V::NationalDigits, "89161234567"}},
      {"+1 234", 44, HandleKind{V::NationalDigits, "1234"}},
      {"Ann.Lee@Example.COM", 44, HandleKind{V::Email, "ann.lee@example.com"}},
      {"MAILTO:\u00c9MILE@exemple.fr", 44, HandleKind{V::Email, "\u00e9mile@exemple.fr"}},
      {"BANK-INFO", 44, HandleKind{V::SenderName, "bank-info"}},
      {"+", 44, HandleKind{V::SenderName, "+"}},
      {"++447700900123", 44, HandleKind{V::SenderName, "++447700900123"}},
      {"\u00a0sms:\u2009+33\u20106 12 34 56 78 ", 44, HandleKind{V::Phone, "+33612345678"}},
      {"5", 44, HandleKind{V::ShortCode, "5"}},
      {"tel:", 44, std::nullopt},
      {" \t\u3000", 44, std::nullopt},
      {"(0)", 44, HandleKind{V::ShortCode, "0"}},
      {"+(0)", 44, HandleKind{V::SenderName, "+(0)"}},
  };
  // The text and own code are printed because a failure in any row reports this same source line.
  for (const auto& c : cases) EXPECT_EQ(classify_handle(c.text, c.own), c.expected) << c.text << " @" << c.own;
}

TEST(ClassifyHandle, FormatsKinds) {
  EXPECT_EQ(fmt_handle_kind({V::Phone, "+447700900123"}), "Phone(\"+447700900123\")");
  // A quote, a backslash and a newline in the text come out escaped, so the result stays on one
  // line.
  EXPECT_EQ(fmt_handle_kind({V::SenderName, "a\"b\\c\n"}), "SenderName(\"a\\\"b\\\\c\\n\")");
  EXPECT_NE(fmt_handle_kind({V::ShortCode, "1"}), fmt_handle_kind({V::NationalDigits, "1"}));
}

TEST(CallingCode, Locales) {
  // A missing or numeric region, as in fr and es_419, gives 44. A region in rg wins over the one
  // before the "@": de_DE@rg=atzzzz gives 43, not 49.
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 44},     {"en_GB", 44},         {"en_US", 1},
      {"fr", 44},             {"zh_Hans_CN", 86},    {"es_419", 44},
      {"de_DE@rg=atzzzz", 43}, {"en_GB@calendar=gregorian", 44}, {"en_GB@rg=zzzzzz", 44},
      {"en_US@calendar=gregorian;rg=gbzzzz", 44}, {"en-NZ", 64}, {"pt_br", 55},
      {"en_US@rg=1x", 1},  // not two letters: the part before "@" decides
  };
  for (const auto& [locale, code] : cases) EXPECT_EQ(calling_code_for_locale(locale), code) << locale.value_or("(none)");
}

// The region table checked against an independent source: the phone-number library of Debian's
// Python, for every region it knows. It also knows Ascension (AC) and Tristan da Cunha (TA), which
// are not ISO 3166-1 regions and not in the table: they give 44, as every region outside it does.
TEST(CallingCode, RegionTableAgreesWithPhonenumbers) {
  const std::set<std::string> outside_the_table = {"AC", "TA"};
  // The command prints a region and its code on each line, which the loop below reads in pairs.
  std::istringstream listed(test_support::command_output(
      "/usr/bin/python3 -c \"import phonenumbers\n"
      "for r in sorted(phonenumbers.SUPPORTED_REGIONS): print(r, phonenumbers.country_code_for_region(r))\""));
  std::string region;
  int code = 0, compared = 0;
  while (listed >> region >> code) {
    const int expected = outside_the_table.contains(region) ? 44 : code;
    EXPECT_EQ(calling_code_for_locale("xx_" + region), expected) << region;
    ++compared;
  }
  // An empty or short listing would let the loop pass with little compared, so the count is
  // checked too.
  EXPECT_GT(compared, 230);
  // Regions the library does not list.
  EXPECT_EQ(calling_code_for_locale("en_AQ"), 672);
  EXPECT_EQ(calling_code_for_locale("en_PN"), 64);
}

// Both ends of the length range are tried from each side: 7 and 15 digits pass, 6 and 16 fail. The
// last input has ten digits, so its leading 0 is what rejects it.
TEST(ClassifyHandle, InternationalNumber) {
  EXPECT_EQ(international_number("1234567"), "+1234567");
  EXPECT_EQ(international_number("123456789012345"), "+123456789012345");
  EXPECT_FALSE(international_number("123456"));
  EXPECT_FALSE(international_number("1234567890123456"));
  EXPECT_FALSE(international_number("0123456789"));
}

}  // namespace
}  // namespace tarnik::messages
