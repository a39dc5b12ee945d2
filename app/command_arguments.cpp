/*
 * Turns the JSON values of a command's arguments into typed results, or into one sentence of
 * refusal. Every read starts in `value`, which finds the key; simple types are then checked on the
 * spot, while records go through `read_record`, which settles the record's shape and hands a
 * RecordReader to a lambda that takes the fields. Failures inside a record carry the reason alone,
 * and the calling method wraps it with `refusal`, so the key and command are added once. JSON
 * types are never converted: `1` is not a boolean and `5` is not a string.
 */
#include "app/command_arguments.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>

#include "app/shell.hpp"
#include "engine/core/utf8.hpp"
#include "engine/messages/text.hpp"

namespace tarnik::app {

namespace {

// Words for the "found" half of a reason. Signed, unsigned and floating values all reach the
// default, so `1` and `1.5` both read "a number".
std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

std::string expected_found(std::string_view expected, const Json& value) {
  return fmt::format("expected {}, found {}", expected, type_name(value));
}

// A field that cannot be read: the reason alone, which the argument's sentence takes in.
unexpected<CommandError> bad_field(std::string reason) { return unexpected(CommandError::field(std::move(reason))); }

// The fields of a record, read by key or, where the record allows it, by position in an array.
class RecordReader {
 public:
  RecordReader(const Json& record, std::string_view duplicated) : record_(record), duplicated_(duplicated) {}

  // Fails on the key the record gave twice before anything else is read.
  Expected<void, CommandError> check_duplicates() const {
    if (!duplicated_.empty()) return bad_field(fmt::format("duplicate field `{}`", duplicated_));
    return {};
  }
  // The field by key (object) or position (array); null when it is absent.
  const Json* field(std::string_view key, std::size_t position) const {
    // An array may be shorter than the list of fields: position 1 of `[true]` gives a null
    // pointer, the same as an absent key. A JSON null that is present is different: it comes back
    // as a pointer to a null value, and each reader decides whether to take it.
    if (record_.is_array()) return position < record_.size() ? &record_[position] : nullptr;
    auto found = record_.find(key);
    return found == record_.end() ? nullptr : &*found;
  }

  // An optional text that is absent becomes an empty string, so the caller cannot tell it from one
  // given as "". A null that is present is refused, even when the field is optional.
  Expected<std::string, CommandError> text(std::string_view key, std::size_t position, bool required) const {
    const Json* v = field(key, position);
    if (!v) {
      if (required) return bad_field(fmt::format("missing field `{}`", key));
      return std::string();
    }
    // The type is checked before `get`, which throws on a value of another type; a bad field has
    // to end as a reason, not as an exception.
    if (!v->is_string()) return bad_field(fmt::format("field `{}`: {}", key, expected_found("a string", *v)));
    return v->get<std::string>();
  }
  // A text of at most kLongestName characters once white space is trimmed from both ends, as the
  // export stores names: what is counted is what reaches the transcript and the manifest.
  Expected<std::string, CommandError> name(std::string_view key, std::size_t position) const {
    std::string value = TRY(text(key, position, false));
    const std::string stored = messages::trim_space(value);
    // Code points are counted, not bytes, so an accented letter of two bytes in UTF-8 counts once.
    // An absent name is empty and passes.
    if (static_cast<std::size_t>(std::ranges::distance(core::code_points(stored))) > kLongestName)
      return bad_field(fmt::format("field `{}`: longer than {} characters", key, fmt::group_digits(kLongestName)));
    // The text goes back as given, not trimmed: a name of exactly kLongestName letters with a
    // space at each end passes and keeps its spaces. Code that uses it must still trim.
    return value;
  }
  Expected<bool, CommandError> boolean(std::string_view key, std::size_t position, bool required) const {
    const Json* v = field(key, position);
    if (!v) {
      if (required) return bad_field(fmt::format("missing field `{}`", key));
      return false;
    }
    if (!v->is_boolean()) return bad_field(fmt::format("field `{}`: {}", key, expected_found("a boolean", *v)));
    return v->get<bool>();
  }
  // Absent and null both give no value, while "" gives an empty string that is present, so the two
  // stay distinct for the caller.
  Expected<std::optional<std::string>, CommandError> text_or_null(std::string_view key, std::size_t position) const {
    const Json* v = field(key, position);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
      return bad_field(fmt::format("field `{}`: {}", key, expected_found("a string or null", *v)));
    return std::optional<std::string>(v->get<std::string>());
  }
  // Null or absent gives no list, and `[]` gives a list with nothing in it. One element that is
  // not a string, null included, refuses the whole field; the reason names the field but not the
  // element's position.
  Expected<std::optional<std::vector<std::string>>, CommandError> texts_or_null(std::string_view key,
                                                                                std::size_t position) const {
    const Json* v = field(key, position);
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
    if (!v->is_array())
      return bad_field(fmt::format("field `{}`: {}", key, expected_found("an array of strings or null", *v)));
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) return bad_field(fmt::format("field `{}`: {}", key, expected_found("a string", item)));
      out.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }

 private:
  // Neither member is owned: the record and the text behind the view must outlive the reader,
  // which `read_record` keeps as a local for the length of one call.
  const Json& record_;
  std::string_view duplicated_;
};

}  // namespace

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
  constexpr std::string_view tag = kChannelTag;
  // The size test comes first because it makes the read at `text[tag.size()]` valid. It also
  // demands at least one character after the colon: the tag has 14, so "tarnik-channel:" with 15
  // is refused and "tarnik-channel:7" with 16 goes on.
  if (text.size() <= tag.size() + 1 || text.substr(0, tag.size()) != tag || text[tag.size()] != ':') return std::nullopt;
  const std::string_view digits = text.substr(tag.size() + 1);
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // `from_chars` reports a number too large for 32 bits as an error: 4294967295 is read,
  // 4294967296 gives none. Leading zeros are accepted, so "007" is channel 7.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::string argument_sentence(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("argument `{}` of command `{}` cannot be read: {}", key, command, reason);
}

CommandError ArgumentReader::refusal(std::string_view key, std::string_view reason) const {
  return CommandError::argument(argument_sentence(command_, key, reason));
}

// The pointer refers into the arguments the reader was built over and is valid only as long as
// they are unchanged. It is not null on success, so callers use it without a test.
Expected<const Json*, CommandError> ArgumentReader::value(std::string_view key) const {
  auto found = arguments_.object.find(key);
  if (found == arguments_.object.end()) return unexpected(refusal(key, "it is missing"));
  if (arguments_.given_twice.contains(std::string(key))) return unexpected(refusal(key, "the key is given twice"));
  return &*found;
}

Expected<std::string, CommandError> ArgumentReader::text(std::string_view key) const {
  const Json* v = TRY(value(key));
  if (!v->is_string()) return unexpected(refusal(key, expected_found("a string", *v)));
  return v->get<std::string>();
}

Expected<bool, CommandError> ArgumentReader::boolean(std::string_view key) const {
  const Json* v = TRY(value(key));
  if (!v->is_boolean()) return unexpected(refusal(key, expected_found("a boolean", *v)));
  return v->get<bool>();
}

Expected<std::shared_ptr<Channel>, CommandError> ArgumentReader::channel(std::string_view key) const {
  const Json* v = TRY(value(key));
  // One reason serves both a value that is not a string and a string of the wrong form.
  const auto reason = fmt::format("the value is not a channel reference ({}: and a number)", kChannelTag);
  if (!v->is_string()) return unexpected(refusal(key, reason));
  auto number = parse_channel_reference(v->get_ref<const std::string&>());
  if (!number) return unexpected(refusal(key, reason));
  return shell_.channel(*number);
}

namespace {

// The record's own key given twice, if any.
std::string_view duplicated_inside(const Arguments& arguments, std::string_view key) {
  // An empty result means that nothing was noted for this key. The result is a view, so the text
  // it refers to must stay alive while the record is read.
  auto twice = arguments.field_given_twice.find(std::string(key));
  if (twice == arguments.field_given_twice.end()) return {};
  return twice->second;
}

}  // namespace

namespace {

// Reads a record whose fields `fields` takes from a RecordReader. `array_length` above 0 lets the
// record come as an array of at most that many values, in field order; the reason names `type`.
template <class T, class Fields>
Expected<T, CommandError> read_record(const Json& value, std::string_view duplicated, std::string_view type,
                                      std::size_t array_length, Fields fields) {
  // With `array_length` 0 an array is not a form of the record and falls to the shape check below,
  // giving for example "expected struct KeepRequest, found an array".
  const bool as_array = array_length > 0 && value.is_array();
  // An empty array is refused even where every field could be left out. With a length of 2, `[]`
  // and `[true, "a", "b"]` fail as lengths 0 and 3, while `[true]` goes on and its second field
  // counts as absent.
  if (as_array && (value.empty() || value.size() > array_length))
    return bad_field(fmt::format("invalid length {}, expected {} with {} elements", value.size(), type, array_length));
  if (!value.is_object() && !as_array) return bad_field(expected_found(type, value));
  // Fields of an array are found by position, so a repeated key has no meaning there and is not
  // passed on.
  RecordReader record(value, as_array ? std::string_view() : duplicated);
  // This runs before the fields are read, so a repeated key is the reason given even if a required
  // field is missing too.
  TRY_VOID(record.check_duplicates());
  return fields(record);
}

}  // namespace

Expected<StartOptions, CommandError> ArgumentReader::start_options(std::string_view key) const {
  const Json* v = TRY(value(key));
  // The numbers are the places in the array form, so `[true, "abc"]` reads as contacts and
  // password. Changing one changes what an array means, and a new field also needs the length
  // passed to `read_record` raised.
  auto fields = [](const RecordReader& record) -> Expected<StartOptions, CommandError> {
    StartOptions options;
    options.contacts = TRY(record.boolean("contacts", 0, true));
    options.password = TRY(record.text("password", 1, false));
    return options;
  };
  auto options = read_record<StartOptions>(*v, duplicated_inside(arguments_, key), "struct StartOptions", 2, fields);
  // The error's text is only the reason, such as "field `contacts`: expected a boolean, found a
  // number"; `refusal` makes it the full sentence.
  if (!options) return unexpected(refusal(key, options.error().text()));
  return options;
}

Expected<ExportRequest, CommandError> ArgumentReader::export_request(std::string_view key) const {
  const Json* v = TRY(value(key));
  // Only `id` is required. `from`, `to` and `handles` take null as absent, but the names and
  // `timeZone` refuse it: `"timeZone": null` gives "field `timeZone`: expected a string, found
  // null". The first field that fails ends the reading, so their order decides which reason is
  // given.
  auto fields = [](const RecordReader& record) -> Expected<ExportRequest, CommandError> {
    ExportRequest request;
    request.id = TRY(record.text("id", 0, true));
    request.from = TRY(record.text_or_null("from", 1));
    request.to = TRY(record.text_or_null("to", 2));
    request.my_name = TRY(record.name("myName", 3));
    request.their_name = TRY(record.name("theirName", 4));
    request.time_zone = TRY(record.text("timeZone", 5, false));
    request.handles = TRY(record.texts_or_null("handles", 6));
    return request;
  };
  auto request = read_record<ExportRequest>(*v, duplicated_inside(arguments_, key), "struct ExportRequest", 7, fields);
  if (!request) return unexpected(refusal(key, request.error().text()));
  return request;
}

Expected<CleanUpRequest, CommandError> ArgumentReader::clean_up_request(std::string_view key) const {
  const Json* v = TRY(value(key));
  // An absent flag stays false, so `{}` is a valid request that asks for nothing. The positions go
  // unused here, because the length of 0 below admits objects only.
  auto fields = [](const RecordReader& record) -> Expected<CleanUpRequest, CommandError> {
    CleanUpRequest request;
    request.files = TRY(record.boolean("files", 0, false));
    request.installer = TRY(record.boolean("installer", 0, false));
    request.untrust = TRY(record.boolean("untrust", 0, false));
    request.remove_copy = TRY(record.boolean("removeCopy", 0, false));
    request.theme = TRY(record.boolean("theme", 0, false));
    return request;
  };
  auto request = read_record<CleanUpRequest>(*v, duplicated_inside(arguments_, key), "struct CleanUpRequest", 0, fields);
  if (!request) return unexpected(refusal(key, request.error().text()));
  return request;
}

Expected<KeepRequest, CommandError> ArgumentReader::keep_request(std::string_view key) const {
  const Json* v = TRY(value(key));
  // Both fields may be absent, so `{}` is read as an empty password with `same_password` false.
  // Whether such a password will do is not judged here.
  auto fields = [](const RecordReader& record) -> Expected<KeepRequest, CommandError> {
    KeepRequest request;
    request.password = TRY(record.text("password", 0, false));
    request.same_password = TRY(record.boolean("samePassword", 0, false));
    return request;
  };
  auto request = read_record<KeepRequest>(*v, duplicated_inside(arguments_, key), "struct KeepRequest", 0, fields);
  if (!request) return unexpected(refusal(key, request.error().text()));
  return request;
}

}  // namespace tarnik::app
