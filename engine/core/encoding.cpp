// Base64 is our own rather than OpenSSL's EVP_DecodeBlock, which neither skips white space nor
// reports how much padding it dropped.
#include "engine/core/encoding.hpp"

namespace tarnik::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x2f becomes "2f".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // Checked before combining, since -1 would otherwise be shifted into a byte. "1F" gives 1 << 4
    // | 15 = 31.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[v >> 12 & 63]);
    out.push_back(kBase64[v >> 6 & 63]);
    out.push_back(kBase64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // Missing bytes count as zero bits. A lone 0x4D gives 0x4D0000, whose top sextets are 19 and
    // 16, so the result is "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Only an estimate: unpadded "TQ" reserves 0 and the vector grows by itself.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int count = 0;     // sextets in the current quantum
  int padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      // Padding can only follow two or three sextets of an open quantum, so "TWFu=" is refused, as
      // is a third '='.
      if (count < 2 || ++padding > 2) return std::nullopt;
      continue;
    }
    if (padding != 0) return std::nullopt;  // data after padding
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      // Four sextets fill 24 bits of acc; each cast keeps the low 8 bits of its shift.
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // One sextet holds 6 bits, too few for a byte.
  if (count == 1) return std::nullopt;
  // Padding, when given, must complete the quantum: "TQ=" has 2 + 1 = 3 and is refused, while "TQ"
  // passes without any.
  if (padding != 0 && count + padding != 4) return std::nullopt;
  // Two sextets hold 12 bits: one byte and 4 bits to drop. For "TQ", acc is 19 << 6 | 16 = 1232,
  // and 1232 >> 4 = 77 (0x4D).
  if (count == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  // Three sextets hold 18 bits: two bytes, with the last 2 bits dropped.
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace tarnik::core
