#include "engine/device-link/pem.hpp"

#include <string>

#include "engine/core/encoding.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::link {
namespace {

constexpr std::size_t kLineCharacters = 64;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_base64_character(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append(core::SecureBytes& out, std::string_view text) { out.append(core::as_bytes(text)); }

// The body's characters as pieces of `text`: the text itself when it is UTF-8 made of base64 and white
// space only (less its line feeds, carriage returns and spaces), else nothing.
std::optional<std::vector<std::string_view>> base64_text_characters(std::string_view text) {
  std::vector<std::string_view> characters;
  for (const core::CodePoint& c : core::code_points(text)) {
    if (!c.valid || !(is_base64_character(c.value) || is_white_space(c.value))) return std::nullopt;
    if (c.value == '\n' || c.value == '\r' || c.value == ' ') continue;
    characters.push_back(text.substr(c.offset, c.size));
  }
  return characters;
}

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view line) {
  line = trim_end(line);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The label of an encapsulation boundary "-----<kind> <label>-----", or nothing for any other line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
  line = trim_end(line);
  std::string prefix = "-----" + std::string(kind) + " ";
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 5 || !line.ends_with("-----")) return std::nullopt;
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

}  // namespace

core::SecureBytes pem_armour(std::span<const std::uint8_t> bytes, std::string_view label) {
  std::string_view text = as_text(bytes);
  bool utf8 = core::is_valid_utf8(text);
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos)
    return core::SecureBytes(bytes);

  std::optional<std::vector<std::string_view>> characters;
  if (utf8) characters = base64_text_characters(text);
  std::string encoded;
  if (!characters) {
    encoded = core::base64_encode(bytes);
    characters.emplace();
    for (std::size_t i = 0; i < encoded.size(); ++i) characters->push_back(std::string_view(encoded).substr(i, 1));
  }

  core::SecureBytes out;
  append(out, "-----BEGIN ");
  append(out, label);
  append(out, "-----\n");
  for (std::size_t i = 0; i < characters->size(); ++i) {
    append(out, (*characters)[i]);
    if ((i + 1) % kLineCharacters == 0 || i + 1 == characters->size()) append(out, "\n");
  }
  if (characters->empty()) append(out, "\n");
  append(out, "-----END ");
  append(out, label);
  append(out, "-----");
  return out;
}

Expected<std::vector<std::uint8_t>, LinkError> read_pem_block(std::span<const std::uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  bool in_section = false;
  std::string_view section;  // the label of the section being read
  std::string body;          // of a CERTIFICATE section; other bodies are not kept
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    if (!in_section) {
      if (auto label = boundary_label(line, "BEGIN")) {
        in_section = true;
        section = *label;
        body.clear();
      }
      continue;
    }
    if (auto label = boundary_label(line, "END")) {
      if (*label != section)
        return unexpected(LinkError::PemParseFailed{"a PEM section ends under another label than it began with"});
      if (section == kCertificateLabel) {
        auto der = core::base64_decode(body);
        if (!der) return unexpected(LinkError::PemParseFailed{"a CERTIFICATE section's body is not base64"});
        return std::move(*der);
      }
      in_section = false;
      continue;
    }
    if (section == kCertificateLabel) body += trim(line);
  }
  if (in_section) return unexpected(LinkError::PemParseFailed{"a PEM section has no end line"});
  return unexpected(LinkError::PemParseFailed{"no CERTIFICATE section"});
}

}  // namespace tarnik::link
