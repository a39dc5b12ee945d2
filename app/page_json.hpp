// The JSON the commands send to the page: their results and their channel messages, each written
// compactly (no spaces, no line breaks) with the keys in the page's order, texts escaped as JSON
// requires and nothing else escaped, so the bytes equal what Python's json.dumps writes with
// separators (",", ":") and ensure_ascii off.
//
// core::JsonWriter writes them straight into one string: a listing of thousands of conversations
// goes to the page without a tree of values built first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json_writer.hpp"
#include "engine/device/watch/watch_state.hpp"
#include "engine/session/preflight.hpp"
#include "engine/session/read_progress.hpp"
#include "engine/session/clean_up.hpp"
#include "engine/session/export_step.hpp"
#include "engine/session/kept_copies.hpp"
#include "engine/session/leftovers.hpp"
#include "engine/session/listing.hpp"

namespace tarnik::app {

using core::JsonKey;
using core::JsonWriter;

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
