// Handle classification: one number or address, however it was written, becomes one HandleKind
// with a normalised text, so chats can be merged, matched with the address book and shown alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::messages {

struct HandleKind {
  enum class Variant { Phone, Email, ShortCode, NationalDigits, SenderName };
  Variant variant;
  // Phone: "+" and 7 to 15 digits; Email and SenderName: lower-cased; the others: ASCII digits.
  std::string text;
  bool operator==(const HandleKind&) const = default;
};

struct HandleKindHash {
  std::size_t operator()(const HandleKind& kind) const noexcept {
    return std::hash<std::string_view>()(kind.text) * 31 + static_cast<std::size_t>(kind.variant);
  }
};

std::optional<HandleKind> classify_handle(std::string_view text, std::uint16_t own_calling_code);
// "+" and the digits when there are 7 to 15 of them and the first is not 0.
std::optional<std::string> international_number(std::string_view digits);
inline bool handle_kind_eq(const HandleKind& a, const HandleKind& b) { return a == b; }
// For example Phone("+447700900123").
std::string fmt_handle_kind(const HandleKind& kind);
// The country calling code of the region in a locale identifier such as en_GB or de_DE@rg=atzzzz;
// 44 when there is none or it is not known.
std::uint16_t calling_code_for_locale(const std::optional<std::string>& locale);

}  // namespace tarnik::messages
