/*
 * Reads an XML property list into a Value. The bytes are checked as text and parsed by pugixml
 * into a tree, the top level is checked for one plist element holding one value, and XmlReader
 * then walks that value recursively. Leaf elements go through text_of and containers through
 * elements_of, which between them refuse misplaced elements and stray text. The first error ends
 * the whole read, so no partial value is returned.
 */
#include <charconv>
#include <chrono>
#include <cstring>

#include <pugixml.hpp>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/plist/xml_dates.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::core::plist {
namespace {

IoError xml_fail(std::string message) { return IoError::invalid_data("XML property list: " + std::move(message)); }

// Exactly the four characters XML counts as white space, independent of the locale.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The text of a leaf element; any child element is refused.
Expected<std::string, IoError> text_of(const pugi::xml_node& element) {
  // Comments and CDATA sections split text into several nodes, so the pieces are joined: a, then
  // <b> from CDATA, then an escaped ampersand give "a<b>&". Comments themselves add nothing.
  std::string text;
  for (auto child : element.children()) {
    if (is_text(child)) text += child.value();
    else if (child.type() == pugi::node_element) return unexpected(xml_fail(std::string("unexpected element in <") + element.name() + ">"));
  }
  return text;
}

// The child elements of a container; text other than white space is refused.
Expected<std::vector<pugi::xml_node>, IoError> elements_of(const pugi::xml_node& element) {
  std::vector<pugi::xml_node> out;
  for (auto child : element.children()) {
    // Comments and processing instructions match neither branch and are skipped.
    if (child.type() == pugi::node_element) out.push_back(child);
    else if (is_text(child) && !is_blank(child.value())) return unexpected(xml_fail("text between elements"));
  }
  return out;
}

// Takes the sign off first and parses the magnitude as an unsigned 64-bit number, so one path
// covers the range from -2^63 to 2^64 - 1.
Expected<Value, IoError> read_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // from_chars does not accept the 0x prefix, so it is removed here: "0x1F" is read as "1F" in
  // base 16, giving 31. A bare "0x" stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars stops quietly at the first character it cannot use, so "12a" is caught by comparing
  // the end pointer. A number of 2^64 or more sets ec, and a second sign fails because the target
  // is unsigned.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return unexpected(xml_fail("bad integer"));
  if (!negative) return integer_value(magnitude);
  // The negative side reaches one further than the positive, so a magnitude of 2^63 is still
  // allowed.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return unexpected(xml_fail("integer out of range"));
  // The subtraction is unsigned and wraps, which is well defined. For 2^63 it gives 2^63 again,
  // and the cast makes that INT64_MIN; negating after the cast would overflow.
  return Value(static_cast<std::int64_t>(0 - magnitude));
}

Expected<Value, IoError> read_real(std::string_view text) {
  text = trim(text);
  // from_chars refuses a leading plus, so it is dropped by hand.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return unexpected(xml_fail("bad real"));
  return Value(v);
}

class XmlReader {
 public:
  Expected<Value, IoError> read_value(const pugi::xml_node& element, int depth) {
    // The top value has depth 0 and each container adds one. The check comes before any recursion,
    // which bounds the stack that hostile or broken nesting can use.
    if (depth > kMaxDepth) return unexpected(xml_fail("nested too deeply"));
    std::string_view name = element.name();
    if (name == "dict") return read_dictionary(element, depth);
    if (name == "array") {
      auto children = TRY(elements_of(element));
      Array array;
      array.reserve(children.size());
      for (const auto& child : children) {
        Value v = TRY(read_value(child, depth + 1));
        array.push_back(std::move(v));
      }
      return Value(std::move(array));
    }
    if (name == "true" || name == "false") {
      // Any child node counts, even a comment or a single space.
      if (element.first_child()) return unexpected(xml_fail("<true/> and <false/> must be empty"));
      return Value(name == "true");
    }
    std::string text = TRY(text_of(element));
    // String text is kept as it stands, since white space in it is content. Integers, reals and
    // dates are trimmed.
    if (name == "string") return Value(std::move(text));
    if (name == "integer") return read_integer(text);
    if (name == "real") return read_real(text);
    if (name == "date") {
      auto date = parse_xml_date(trim(text));
      if (!date) return unexpected(xml_fail("bad date"));
      return Value(*date);
    }
    if (name == "data") {
      auto bytes = base64_decode(text);
      if (!bytes) return unexpected(xml_fail("bad base64 data"));
      return Value(std::move(*bytes));
    }
    return unexpected(xml_fail("unknown element <" + std::string(name) + ">"));
  }

 private:
  Expected<Value, IoError> read_dictionary(const pugi::xml_node& element, int depth) {
    auto children = TRY(elements_of(element));
    // An even count also guarantees that children[i + 1] exists in the loop below.
    if (children.size() % 2 != 0) return unexpected(xml_fail("a key without a value"));
    Dictionary dict;
    dict.entries().reserve(children.size() / 2);
    for (std::size_t i = 0; i < children.size(); i += 2) {
      if (std::strcmp(children[i].name(), "key") != 0) return unexpected(xml_fail("expected <key> in <dict>"));
      std::string key = TRY(text_of(children[i]));
      Value value = TRY(read_value(children[i + 1], depth + 1));
      // Appends directly instead of calling insert, which would search all earlier keys each time.
      // Uniqueness is checked once for the whole dictionary after the loop.
      dict.entries().push_back({std::move(key), std::move(value)});
    }
    if (has_duplicate_key(dict)) return unexpected(xml_fail("duplicate dictionary key"));
    // A keyed archive's object reference is written in XML as a dictionary of one CF$UID integer.
    if (dict.size() == 1 && dict.entries()[0].key == "CF$UID") {
      // A negative number or another kind under this key is no reference, and the dictionary is
      // then returned as it is.
      if (auto uid = dict.entries()[0].value.unsigned_integer()) return Value(Uid{*uid});
    }
    return Value(std::move(dict));
  }
};

}  // namespace

Expected<Value, IoError> read_xml(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The byte order mark is dropped before parsing, as it is not part of the document's text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text)) return unexpected(xml_fail("not valid UTF-8"));
  // NUL is valid UTF-8 but not an XML character, and pugixml hands out C strings, which would end
  // early at it.
  if (text.find('\0') != std::string_view::npos) return unexpected(xml_fail("NUL character"));

  // parse_fragment keeps text outside the root element, so bytes after the top value are seen.
  // No DTD is read: pugixml keeps the document type as an inert node and expands only XML's own
  // five entities and character references.
  pugi::xml_document document;
  // By default pugixml drops the document type and white-space-only text. The first is kept so the
  // loop below can inspect it, the second so that a string of two spaces does not come back empty.
  unsigned flags = (pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment |
                    pugi::parse_ws_pcdata_single) & ~pugi::parse_wnorm_attribute;
  // The encoding is fixed so that pugixml does not guess another one from the bytes. Nodes are
  // handles into document, which therefore has to outlive root and values.
  pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!parsed) return unexpected(xml_fail(parsed.description()));

  pugi::xml_node root;
  // Fragment mode lets pugixml accept several roots, none at all, or loose text, so those rules
  // are enforced here.
  for (auto node : document.children()) {
    switch (node.type()) {
      case pugi::node_element:
        if (root) return unexpected(xml_fail("more than one top-level element"));
        root = node;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!is_blank(node.value())) return unexpected(xml_fail("text outside the top-level element"));
        break;
      case pugi::node_doctype:
        // An internal subset could declare entities; no property list needs one.
        if (std::string_view(node.value()).find('[') != std::string_view::npos)
          return unexpected(xml_fail("document type with declarations"));
        break;
      default:  // declaration, comment, processing instruction
        break;
    }
  }
  // A list with no element at all leaves root empty, which is tested before its name.
  if (!root || std::strcmp(root.name(), "plist") != 0) return unexpected(xml_fail("no <plist> element"));
  auto values = TRY(elements_of(root));
  if (values.size() != 1) return unexpected(xml_fail("<plist> must hold exactly one value"));
  return XmlReader().read_value(values[0], 0);
}

}  // namespace tarnik::core::plist
