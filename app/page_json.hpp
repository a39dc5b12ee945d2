// The JSON the commands send to the page: their results and their channel messages, each written
// compactly (no spaces, no line breaks) with the keys in the page's order, texts escaped as JSON
// requires and nothing else escaped, so the bytes equal what Python's json.dumps writes with
// separators (",", ":") and ensure_ascii off.
//
// JsonWriter writes straight into one string: a listing of thousands of conversations goes to the
// page without a tree of values built first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/device/watch/watch_state.hpp"
#include "engine/session/preflight.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/listing.hpp"

namespace tarnik::app {

// A member's name: a literal of this program's own, checked as it is compiled to need no escaping,
// so that it is written as it is.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&name)[N]) : name_(name, N - 1) {
    for (char c : name_)
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') throw "a key that needs escaping";
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's key; its value follows.
  JsonWriter& key(JsonKey name) {
    const std::string_view text = name.name();
    char* p = room(text.size() + 4);
    if (!first_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '"';
    *p++ = ':';
    set_end(p);
    first_ = true;  // the value that follows takes no comma
    return *this;
  }
  JsonWriter& text(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::uint64_t value);
  // A number with a fraction part in the shortest form that reads back the same (0.0, 37.5, 100.0);
  // null when it is not finite.
  JsonWriter& fraction(double value);
  JsonWriter& null();

  // Members left out when absent.
  JsonWriter& optional_text(JsonKey name, const std::optional<std::string>& value);
  JsonWriter& optional_boolean(JsonKey name, const std::optional<bool>& value);
  JsonWriter& optional_number(JsonKey name, const std::optional<std::uint64_t>& value);

  // Room for `bytes` of text in all, so that a long text is not moved as it grows.
  void reserve(std::size_t bytes);
  std::string take();

 private:
  // At least `n` bytes of room after the text written so far, and where they start; written bytes
  // count once `length_` is moved past them.
  char* room(std::size_t n) {
    if (out_.size() - length_ < n) grow(n);
    return out_.data() + length_;
  }
  void grow(std::size_t n);
  void set_end(const char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }
  // The comma before a value when one is due, and the value `literal` (a few bytes) after it.
  void put(std::string_view literal);
  void put_text(std::string_view value);

  std::string out_;         // its size is the room it has; the first length_ bytes are the text
  std::size_t length_ = 0;
  bool first_ = true;  // nothing written yet at this level
};

// A JSON string of `value` ("\"...\"").
std::string json_text(std::string_view value);

// A DeviceState: its fields in the page's order, absent ones left out.
std::string write_device_state(const device::DeviceState& state);
std::string write_read_progress(const session::ReadProgress& progress);
std::string write_preflight(const session::Preflight& preflight);
std::string write_conversation_list(const session::ConversationList& list);
std::string write_export_result(const session::ExportResult& result);
std::string write_kept_copy(const session::KeptCopy& copy);
std::string write_leftovers(const session::Leftovers& leftovers);
// With `dataFolder` last: the folder that holds the app data folder, as folder_from_home gives it, or
// null when it is not known.
std::string write_clean_up_plan(const session::CleanUpPlan& plan, const std::optional<std::string>& data_folder);
// A JSON array of texts.
std::string write_texts(const std::vector<std::string>& texts);

}  // namespace tarnik::app
