#include "app/page_json.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tarnik::app {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.substr(plain));
  out.push_back('"');
}

}  // namespace

void JsonWriter::separate() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_.push_back(':');
  first_ = true;  // the value that follows takes no comma
  return *this;
}
JsonWriter& JsonWriter::text(std::string_view value) {
  separate();
  append_escaped(out_, value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::number(std::uint64_t value) {
  separate();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}
JsonWriter& JsonWriter::fraction(double value) {
  separate();
  // The JSON library's shortest round-trip form, which keeps ".0" on whole values.
  if (std::isfinite(value)) out_ += nlohmann::json(value).dump();
  else out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
  if (value) key(name).text(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_boolean(std::string_view name, const std::optional<bool>& value) {
  if (value) key(name).boolean(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_number(std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) key(name).number(*value);
  return *this;
}

std::string json_text(std::string_view value) {
  std::string out;
  append_escaped(out, value);
  return out;
}

std::string write_device_state(const device::DeviceState& state) {
  JsonWriter w;
  w.begin_object().key("state").text(device::state_word(state.state));
  w.optional_number("count", state.count);
  w.optional_text("model", state.model);
  w.optional_text("ios", state.ios);
  w.optional_number("usedGB", state.used_gb);
  w.optional_boolean("trustedBefore", state.trusted_before);
  w.optional_text("ownerName", state.owner_name);
  w.optional_number("since", state.since);
  w.optional_boolean("listed", state.listed);
  return w.end_object().take();
}

namespace {

std::string_view phase_word(session::ReadPhase phase) {
  using enum session::ReadPhase;
  switch (phase) {
    case WaitPasscode: return "waitPasscode";
    case Reading: return "reading";
    case CheckingPassword: return "checkingPassword";
    case Done: return "done";
    case CableOut: return "cableOut";
    case Error: return "error";
  }
  return "error";
}

}  // namespace

std::string write_read_progress(const session::ReadProgress& progress) {
  JsonWriter w;
  w.begin_object().key("phase").text(phase_word(progress.phase));
  w.key("percent").fraction(progress.percent);
  w.key("receivedBytes").number(progress.received_bytes);
  w.key("keptBytes").number(progress.kept_bytes);
  w.key("etaMinutes").number(progress.eta_minutes);
  w.key("found").begin_array();
  for (const auto& item : progress.found)
    w.begin_object().key("key").text(item.key).key("label").text(item.label).key("bytes").number(item.bytes).end_object();
  w.end_array();
  w.optional_text("code", progress.code);
  w.optional_text("message", progress.message);
  w.optional_text("waitingSince", progress.waiting_since);
  return w.end_object().take();
}

std::string write_preflight(const session::Preflight& preflight) {
  JsonWriter w;
  w.begin_object();
  w.key("estimateMinutes").number(preflight.estimate_minutes);
  w.key("estimateLowMinutes").number(preflight.estimate_low_minutes);
  w.key("estimateHighMinutes").number(preflight.estimate_high_minutes);
  w.key("needBytes").number(preflight.need_bytes);
  w.key("freeBytes").number(preflight.free_bytes);
  w.key("hasBackupPassword").boolean(preflight.has_backup_password);
  w.key("usedGB").number(preflight.used_gb);
  w.key("keep").begin_array();
  for (const auto& item : preflight.keep) {
    w.begin_object().key("key").text(item.key).key("label").text(item.label).key("bytes").number(item.bytes);
    w.optional_text("option", item.option);
    w.end_object();
  }
  w.end_array();
  return w.end_object().take();
}

}  // namespace tarnik::app
