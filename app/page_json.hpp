// The JSON the commands send to the page: their results and their channel messages, each written
// compactly (no spaces, no line breaks) with the keys in the page's order, texts escaped as JSON
// requires and nothing else escaped, so the bytes equal what Python's json.dumps writes with
// separators (",", ":") and ensure_ascii off.
//
// JsonWriter writes straight into one string: a listing of thousands of conversations goes to the
// page without a tree of values built first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/device/watch_state.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/listing.hpp"
#include "engine/session/reading.hpp"

namespace tarnik::app {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's key; its value follows.
  JsonWriter& key(std::string_view name);
  JsonWriter& text(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::uint64_t value);
  // A number with a fraction part in the shortest form that reads back the same (0.0, 37.5, 100.0);
  // null when it is not finite.
  JsonWriter& fraction(double value);
  JsonWriter& null();

  // Members left out when absent.
  JsonWriter& optional_text(std::string_view name, const std::optional<std::string>& value);
  JsonWriter& optional_boolean(std::string_view name, const std::optional<bool>& value);
  JsonWriter& optional_number(std::string_view name, const std::optional<std::uint64_t>& value);

  std::string take() { return std::move(out_); }
  std::string& out() { return out_; }

 private:
  void separate();

  std::string out_;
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
std::string write_clean_up_plan(const session::CleanUpPlan& plan);
// A JSON array of texts.
std::string write_texts(const std::vector<std::string>& texts);

}  // namespace tarnik::app
