/*
 * Turns the raw text of a handle into one kind with a normalised text, and works out which
 * country's numbering plan to read it by. calling_code_for_locale reduces a locale to a calling
 * code through the region table, and classify_handle takes such a code to interpret digits written
 * without a "+". Candidates for an international number pass through international_number, and
 * those it refuses are kept as national digits rather than dropped. Nothing here holds state, so a
 * result depends on the arguments and the constant tables alone.
 */
#include "engine/messages/phone.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "engine/core/quoting.hpp"
#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::messages {
namespace {

// Countries where a national number written with a leading 0 is made international by dropping
// the 0 and putting the country code in front.
constexpr std::array<std::uint16_t, 63> kTrunkZeroCodes = {
    20,  27,  30,  31,  32,  33,  36,  40,  41,  43,  44,  46,  49,  51,  52,  54,  55,  57,  58,  60,  61,
    62,  63,  64,  66,  81,  82,  84,  86,  90,  91,  92,  93,  94,  95,  98,  212, 213, 216, 233, 234, 254,
    255, 256, 263, 353, 355, 380, 381, 385, 386, 387, 389, 880, 886, 961, 962, 963, 964, 966, 971, 972, 977,
};

// Two letters and their terminating NUL fill the array, which is what lets code_of_region read it
// as a C string.
struct RegionCode {
  char region[3];
  std::uint16_t code;
};

// ISO 3166-1 regions and their ITU-T country calling codes, sorted by region.
constexpr RegionCode kRegionCodes[] = {
    {"AD", 376}, {"AE", 971}, {"AF", 93},  {"AG", 1},   {"AI", 1},   {"AL", 355}, {"AM", 374}, {"AO", 244},
    {"AQ", 672}, {"AR", 54},  {"AS", 1},   {"AT", 43},  {"AU", 61},  {"AW", 297}, {"AX", 358}, {"AZ", 994},
    {"BA", 387}, {"BB", 1},   {"BD", 880}, {"BE", 32},  {"BF", 226}, {"BG", 359}, {"BH", 973}, {"BI", 257},
    {"BJ", 229}, {"BL", 590}, {"BM", 1},   {"BN", 673}, {"BO", 591}, {"BQ", 599}, {"BR", 55},  {"BS", 1},
    {"BT", 975}, {"BW", 267}, {"BY", 375}, {"BZ", 501}, {"CA", 1},   {"CC", 61},  {"CD", 243}, {"CF", 236},
    {"CG", 242}, {"CH", 41},  {"CI", 225}, {"CK", 682}, {"CL", 56},  {"CM", 237}, {"CN", 86},  {"CO", 57},
    {"CR", 506}, {"CU", 53},  {"CV", 238}, {"CW", 599}, {"CX", 61},  {"CY", 357}, {"CZ", 420}, {"DE", 49},
    {"DJ", 253}, {"DK", 45},  {"DM", 1},   {"DO", 1},   {"DZ", 213}, {"EC", 593}, {"EE", 372}, {"EG", 20},
    {"EH", 212}, {"ER", 291}, {"ES", 34},  {"ET", 251}, {"FI", 358}, {"FJ", 679}, {"FK", 500}, {"FM", 691},
    {"FO", 298}, {"FR", 33},  {"GA", 241}, {"GB", 44},  {"GD", 1},   {"GE", 995}, {"GF", 594}, {"GG", 44},
    {"GH", 233}, {"GI", 350}, {"GL", 299}, {"GM", 220}, {"GN", 224}, {"GP", 590}, {"GQ", 240}, {"GR", 30},
    {"GT", 502}, {"GU", 1},   {"GW", 245}, {"GY", 592}, {"HK", 852}, {"HN", 504}, {"HR", 385}, {"HT", 509},
    {"HU", 36},  {"ID", 62},  {"IE", 353}, {"IL", 972}, {"IM", 44},  {"IN", 91},  {"IO", 246}, {"IQ", 964},
    {"IR", 98},  {"IS", 354}, {"IT", 39},  {"JE", 44},  {"JM", 1},   {"JO", 962}, {"JP", 81},  {"KE", 254},
    {"KG", 996}, {"KH", 855}, {"KI", 686}, {"KM", 269}, {"KN", 1},   {"KP", 850}, {"KR", 82},  {"KW", 965},
    {"KY", 1},   {"KZ", 7},   {"LA", 856}, {"LB", 961}, {"LC", 1},   {"LI", 423}, {"LK", 94},  {"LR", 231},
    {"LS", 266}, {"LT", 370}, {"LU", 352}, {"LV", 371}, {"LY", 218}, {"MA", 212}, {"MC", 377}, {"MD", 373},
    {"ME", 382}, {"MF", 590}, {"MG", 261}, {"MH", 692}, {"MK", 389}, {"ML", 223}, {"MM", 95},  {"MN", 976},
    {"MO", 853}, {"MP", 1},   {"MQ", 596}, {"MR", 222}, {"MS", 1},   {"MT", 356}, {"MU", 230}, {"MV", 960},
    {"MW", 265}, {"MX", 52},  {"MY", 60},  {"MZ", 258}, {"NA", 264}, {"NC", 687}, {"NE", 227}, {"NF", 672},
    {"NG", 234}, {"NI", 505}, {"NL", 31},  {"NO", 47},  {"NP", 977}, {"NR", 674}, {"NU", 683}, {"NZ", 64},
    {"OM", 968}, {"PA", 507}, {"PE", 51},  {"PF", 689}, {"PG", 675}, {"PH", 63},  {"PK", 92},  {"PL", 48},
    {"PM", 508}, {"PN", 64},  {"PR", 1},   {"PS", 970}, {"PT", 351}, {"PW", 680}, {"PY", 595}, {"QA", 974},
    {"RE", 262}, {"RO", 40},  {"RS", 381}, {"RU", 7},   {"RW", 250}, {"SA", 966}, {"SB", 677}, {"SC", 248},
    {"SD", 249}, {"SE", 46},  {"SG", 65},  {"SH", 290}, {"SI", 386}, {"SJ", 47},  {"SK", 421}, {"SL", 232},
    {"SM", 378}, {"SN", 221}, {"SO", 252}, {"SR", 597}, {"SS", 211}, {"ST", 239}, {"SV", 503}, {"SX", 1},
    {"SY", 963}, {"SZ", 268}, {"TC", 1},   {"TD", 235}, {"TG", 228}, {"TH", 66},  {"TJ", 992}, {"TK", 690},
    {"TL", 670}, {"TM", 993}, {"TN", 216}, {"TO", 676}, {"TR", 90},  {"TT", 1},   {"TV", 688}, {"TW", 886},
    {"TZ", 255}, {"UA", 380}, {"UG", 256}, {"US", 1},   {"UY", 598}, {"UZ", 998}, {"VA", 39},  {"VC", 1},
    {"VE", 58},  {"VG", 1},   {"VI", 1},   {"VN", 84},  {"VU", 678}, {"WF", 681}, {"WS", 685}, {"XK", 383},
    {"YE", 967}, {"YT", 262}, {"ZA", 27},  {"ZM", 260}, {"ZW", 263},
};
// Catches a row lost or added by accident, but not one out of order, which would break the binary
// search in code_of_region.
static_assert(std::size(kRegionCodes) == 245);

// Used when there is no locale, when it names no region, or when its region has no row in the
// table.
constexpr std::uint16_t kDefaultCallingCode = 44;

// The prefix must be given in lower case, since only the text's side is folded.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Takes whole code points, because the no-break and thin spaces and the typographic dashes are
// several bytes each in UTF-8.
bool is_separator(char32_t c) {
  switch (c) {
    case U' ': case U'(': case U')': case U'-': case U'.': case U'/':
    case U'\u00A0': case U'\u2009': case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u202F':
      return true;
    default:
      return false;
  }
}

// True for empty text, so a caller that needs at least one digit has to check for that itself.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Erases every occurrence and puts nothing in its place. Each search restarts at the beginning, so
// a match formed by an erasure goes too: "((0)0)" becomes "(0)" and then nothing. An empty pattern
// would match for ever.
std::string replace_all(std::string text, std::string_view from) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.erase(at, from.size());
  return text;
}

// The first argument is the number with its country code and no prefix; the second is the digits
// as written, which are what is kept when the first has an impossible length or starts with 0.
HandleKind phone_or_national(std::string_view international_digits, std::string_view all_digits) {
  if (auto phone = international_number(international_digits)) return {HandleKind::Variant::Phone, *phone};
  return {HandleKind::Variant::NationalDigits, std::string(all_digits)};
}

// Expects upper case, as two_letter_region gives it; the search compares exactly.
std::optional<std::uint16_t> code_of_region(std::string_view region) {
  auto it = std::lower_bound(std::begin(kRegionCodes), std::end(kRegionCodes), region,
                             [](const RegionCode& row, std::string_view r) { return std::string_view(row.region) < r; });
  if (it == std::end(kRegionCodes) || std::string_view(it->region) != region) return std::nullopt;
  return it->code;
}

// Two ASCII letters, upper-cased; none otherwise.
std::optional<std::string> two_letter_region(std::string_view s) {
  if (s.size() != 2 || !std::isalpha(static_cast<unsigned char>(s[0])) || !std::isalpha(static_cast<unsigned char>(s[1])))
    return std::nullopt;
  return std::string{static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))),
                     static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])))};
}

// Empty pieces are kept, so "en__GB" gives "en", "" and "GB", and empty text gives one empty
// piece. The pieces are views into the text and must not outlive it.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

std::optional<std::string> international_number(std::string_view digits) {
  // At most 15 digits, as E.164 allows, and no country code starts with 0. The size test comes
  // first, so the first digit is there to be read. That the characters are digits is the caller's
  // business.
  if (digits.size() < 7 || digits.size() > 15 || digits[0] == '0') return std::nullopt;
  return "+" + std::string(digits);
}

// None means that nothing was left to classify: blank text, a bare "tel:", or separators alone.
std::optional<HandleKind> classify_handle(std::string_view text, std::uint16_t own_calling_code) {
  // White space and a tel:, sms: or mailto: prefix go.
  std::string base = trim_space(text);
  // At most one prefix is taken off; the text after it is trimmed again, so "tel: 123" gives
  // "123".
  for (std::string_view prefix : {"tel:", "sms:", "mailto:"}) {
    if (starts_with_ignoring_ascii_case(base, prefix)) {
      base = trim_space(std::string_view(base).substr(prefix.size()));
      break;
    }
  }
  if (base.empty()) return std::nullopt;

  // Anything with an "@" is an e-mail address.
  if (base.find('@') != std::string::npos) return HandleKind{HandleKind::Variant::Email, lowercase(base)};

  // A number loses a "(0)" after its international prefix, and its spaces, brackets, dots, slashes and
  // dashes.
  std::string phone_like = base;
  if (phone_like.starts_with('+') || phone_like.starts_with("00")) {
    // Must come before the separators are stripped, which would remove the brackets and leave the
    // 0: "+44 (0)7700 900012" has to become +447700900012, not +4407700900012.
    phone_like = replace_all(std::move(phone_like), "(0)");
    if (phone_like.empty()) return std::nullopt;
  }
  std::string stripped;
  for (const core::CodePoint& c : core::code_points(phone_like))
    if (!is_separator(c.value)) core::append_utf8(stripped, c.value);
  if (stripped.empty()) return std::nullopt;

  // Digits, with or without a leading "+", are a number; anything else is a sender's name.
  const bool plus = stripped.starts_with('+');
  std::string_view digits = stripped;
  if (plus) digits.remove_prefix(1);
  // A name is kept from the trimmed text, not the stripped one, so its spaces and dashes survive.
  // A lone "+" ends here as well.
  if (digits.empty() || !all_ascii_digits(digits)) return HandleKind{HandleKind::Variant::SenderName, lowercase(base)};

  // What the digits are, by the phone's own numbering plan.
  const std::size_t n = digits.size();
  const std::string all(digits);
  auto short_code = [&] { return HandleKind{HandleKind::Variant::ShortCode, all}; };
  auto national = [&] { return HandleKind{HandleKind::Variant::NationalDigits, all}; };
  // A "+" settles that the country code is present, so the phone's own plan is not consulted.
  // "+12345" is too short and becomes the national digits 12345, not a short code.
  if (plus) return phone_or_national(digits, digits);
  if (own_calling_code == 1) {
    if (n < 3) return short_code();
    // Tested before the short-code length, so a short number starting with 011 becomes national
    // digits.
    if (digits.starts_with("011")) return phone_or_national(digits.substr(3), digits);
    if (n < 9) return short_code();
    // Ten digits lack only the country code, and eleven starting with 1 already have it. Nine
    // digits, or other lengths above that, stay national.
    if (n == 10) return HandleKind{HandleKind::Variant::Phone, "+1" + all};
    if (n == 11 && digits[0] == '1') return HandleKind{HandleKind::Variant::Phone, "+" + all};
    return national();
  }
  if (n == 1) return short_code();
  // Needs two digits to look at, and goes before the short-code test for the same reason as 011
  // above.
  if (digits.starts_with("00")) return phone_or_national(digits.substr(2), digits);
  if (n <= 8) return short_code();
  // With code 44, 07700900012 becomes 447700900012 and so +447700900012. Under a code missing from
  // the list, such as 39, the leading 0 is not dropped and the digits stay national.
  if (digits[0] == '0' &&
      std::find(kTrunkZeroCodes.begin(), kTrunkZeroCodes.end(), own_calling_code) != kTrunkZeroCodes.end())
    return phone_or_national(fmt::format("{}{}", own_calling_code, digits.substr(1)), digits);
  return national();
}

std::string fmt_handle_kind(const HandleKind& kind) {
  static constexpr const char* kNames[] = {"Phone", "Email", "ShortCode", "NationalDigits", "SenderName"};
  // The variant's value indexes the names, so they must stay in the order the enum declares them.
  return std::string(kNames[static_cast<int>(kind.variant)]) + "(" + core::quoted_text(kind.text) + ")";
}

std::uint16_t calling_code_for_locale(const std::optional<std::string>& locale) {
  if (!locale) return kDefaultCallingCode;
  std::string_view id = *locale;
  if (std::size_t at = id.find('@'); at != std::string_view::npos) {
    // An "rg" keyword overrides the region in the identifier: "en_US@rg=gbzzzz" gives 44, not 1.
    // Only the two characters after "rg=" are read. If they are not letters the search goes on,
    // but a well-formed region without a row gives the default at once.
    for (std::string_view piece : split_any(id.substr(at + 1), ";,")) {
      std::string trimmed = trim_space(piece);
      if (!trimmed.starts_with("rg=")) continue;
      auto region = two_letter_region(std::string_view(trimmed).substr(3, 2));
      if (!region) continue;
      return code_of_region(*region).value_or(kDefaultCallingCode);
    }
    // Drops the keywords, so that a two-letter piece among them is not taken for a region below.
    id = id.substr(0, at);
  }
  auto pieces = split_any(id, "_-");
  std::optional<std::string> region;
  // Starts after the language, which is often two letters itself. Longer pieces are passed over,
  // so "zh_Hans_CN" gives CN; if several pieces fit, the last one wins.
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (auto r = two_letter_region(pieces[i])) region = r;
  if (!region) return kDefaultCallingCode;
  return code_of_region(*region).value_or(kDefaultCallingCode);
}

}  // namespace tarnik::messages
