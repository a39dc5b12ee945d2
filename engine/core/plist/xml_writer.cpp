/*
 * Turns a property list value into XML text by walking it recursively and appending to one string.
 * The public method lays down the header, hands the root to write_value at depth 0 and closes the
 * document. Containers call write_value again one level deeper, while keys and values that have
 * text go through put_leaf, which escapes that text on request. The first error ends the walk and
 * is returned instead of the text, so a caller gets a whole document or none.
 */
#include <fmt/format.h>

#include "engine/core/encoding.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/core/plist/xml_dates.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::core::plist {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

class XmlWriter {
 public:
  Expected<std::string, IoError> write(const Value& value) {
    // Assigning instead of appending drops whatever an earlier failed call left behind.
    out_ = kHeader;
    TRY_VOID(write_value(value, 0));
    out_ += "</plist>\n";
    // A member is not moved implicitly on return, so without the move the whole document would be
    // copied.
    return std::move(out_);
  }

 private:
  void indent(int depth) { out_.append(static_cast<std::size_t>(depth), '\t'); }

  // XML 1.0 carries tab, line feed and carriage return but no other control character. A carriage
  // return is written as a reference so that reading does not fold it into a line feed.
  Expected<void, IoError> put_escaped(std::string_view text) {
    if (!is_valid_utf8(text)) return unexpected(IoError::invalid_data("a string to write is not valid UTF-8"));
    for (char c : text) {
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        case '\t':
        case '\n': out_ += c; break;
        default:
          // Where char is signed, bytes from 0x80 up are negative and would count as control
          // characters without the cast; 0xC3 0xA9, one accented letter, has to pass.
          if (static_cast<unsigned char>(c) < 0x20)
            return unexpected(IoError::invalid_data("a string to write holds a control character"));
          out_ += c;
      }
    }
    return {};
  }

  // Pass false for escape only with text that cannot hold markup, such as digits or base64: it
  // skips the UTF-8 and control character checks as well.
  Expected<void, IoError> put_leaf(int depth, std::string_view tag, std::string_view text, bool escape) {
    indent(depth);
    out_ += fmt::format("<{}>", tag);
    if (escape) TRY_VOID(put_escaped(text));
    else out_ += text;
    out_ += fmt::format("</{}>\n", tag);
    return {};
  }

  Expected<void, IoError> write_value(const Value& value, int depth) {
    // Bounds the recursion and so the stack it uses. The root is at depth 0, so a value at depth
    // kMaxDepth is still written and one nested below it fails.
    if (depth > kMaxDepth) return unexpected(IoError::invalid_data("property list nested too deeply to write"));
    switch (value.kind()) {
      case Value::Kind::Dictionary: {
        const Dictionary& dict = *value.dictionary();
        indent(depth);
        if (dict.empty()) {
          out_ += "<dict/>\n";
          return {};
        }
        out_ += "<dict>\n";
        for (const auto& entry : dict) {
          // A key is tied to its value only by standing directly before it, so the two writes must
          // stay together and in this order.
          TRY_VOID(put_leaf(depth + 1, "key", entry.key, true));
          TRY_VOID(write_value(entry.value, depth + 1));
        }
        indent(depth);
        out_ += "</dict>\n";
        return {};
      }
      case Value::Kind::Array: {
        const Array& array = *value.array();
        indent(depth);
        if (array.empty()) {
          out_ += "<array/>\n";
          return {};
        }
        out_ += "<array>\n";
        for (const auto& element : array) TRY_VOID(write_value(element, depth + 1));
        indent(depth);
        out_ += "</array>\n";
        return {};
      }
      case Value::Kind::String:
        return put_leaf(depth, "string", *value.string(), true);
      case Value::Kind::Data:
        return put_leaf(depth, "data", base64_encode(*value.data()), false);
      case Value::Kind::Date:
        return put_leaf(depth, "date", format_xml_date(*value.date()), false);
      case Value::Kind::Boolean:
        indent(depth);
        out_ += *value.boolean() ? "<true/>\n" : "<false/>\n";
        return {};
      case Value::Kind::Integer:
        return put_leaf(depth, "integer", fmt::format("{}", *value.signed_integer()), false);
      case Value::Kind::UnsignedInteger:
        return put_leaf(depth, "integer", fmt::format("{}", *value.unsigned_integer()), false);
      case Value::Kind::Real:
        return put_leaf(depth, "real", fmt::format("{}", *value.real()), false);
      // XML property lists have no element for a UID, so it is written as a dictionary with the
      // single key CF$UID: a UID of 5 becomes that key followed by the integer 5.
      case Value::Kind::Uid:
        indent(depth);
        out_ += "<dict>\n";
        TRY_VOID(put_leaf(depth + 1, "key", "CF$UID", false));
        TRY_VOID(put_leaf(depth + 1, "integer", fmt::format("{}", value.uid()->value), false));
        indent(depth);
        out_ += "</dict>\n";
        return {};
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Expected<std::string, IoError> write_xml(const Value& value) { return XmlWriter().write(value); }

}  // namespace tarnik::core::plist
