/*
 * Turns the answers of a phone's lockdown service into typed facts and readable text.
 * read_facts_task asks the backend for RawFacts, passes them through phone_facts_of, and bundles
 * the result with the device, record and backend it was read with. read_facts_on makes the
 * requests: after opening the session it reduces each answer through the small helpers at the top,
 * so a bad value costs one field and not the whole read. Nothing here keeps state between calls.
 */
#include "engine/device/watch/device_facts.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "engine/core/plist/xml_dates.hpp"
#include "engine/core/quoting.hpp"

namespace tarnik::device {
namespace {

using core::plist::Dictionary;
using core::plist::Value;
using link::LinkError;

// Both views point at string literals, so a name handed out by model_name stays valid for the
// whole run.
struct ModelRow {
  std::string_view product_type;
  std::string_view name;
};

// The size has to match the number of rows. Too many rows would not compile, but too few would
// leave rows with empty views, and model_name("") would then return an empty name in place of
// none.
constexpr std::array<ModelRow, 26> kModels{{
    {"iPhone12,1", "iPhone 11"},
    {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},
    {"iPhone12,8", "iPhone SE (2nd generation)"},
    {"iPhone13,1", "iPhone 12 mini"},
    {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},
    {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},
    {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE (3rd generation)"},
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},
    {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,5", "iPhone 16e"},
}};

// Each name serves twice: as the domain asked for in read_facts_on, and as the first part of the
// key paths that phone_facts_of puts in the storage list.
constexpr char kDiskUsage[] = "com.apple.disk_usage";
constexpr char kDiskUsageFactory[] = "com.apple.disk_usage.factory";

// An integer from 0 to 2^64 - 1 under `key`; none for anything else.
std::optional<std::uint64_t> byte_count(const Dictionary& domain, std::string_view key) {
  const Value* value = domain.find(key);
  return value != nullptr ? value->unsigned_integer() : std::nullopt;
}

std::optional<std::string> string_of(const Expected<Value, LinkError>& answer) {
  if (!answer) return std::nullopt;
  const std::string* text = answer->string();
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Takes the answer by value so that the dictionary can be moved out of it; a whole domain would
// otherwise be copied.
std::optional<Dictionary> dictionary_of(Expected<Value, LinkError> answer) {
  if (!answer) return std::nullopt;
  Dictionary* dictionary = answer->dictionary();
  return dictionary != nullptr ? std::optional<Dictionary>(std::move(*dictionary)) : std::nullopt;
}

// A phone without the value answers either way, depending on its version.
bool says_no_value(const LinkError& error) {
  if (const auto* unexpected = error.get<LinkError::UnexpectedResponse>())
    return unexpected->what.find("missing Value") != std::string::npos;
  if (const auto* unknown = error.get<LinkError::UnknownDeviceError>())
    return unknown->error.find("MissingValue") != std::string::npos;
  return false;
}

// Gives a value, a failure text, or neither. Neither covers a phone with no such setting and an
// answer that isn't a Boolean, and phone_facts_of reads both as no backup password.
WillEncrypt will_encrypt_of(const Expected<Value, LinkError>& answer) {
  if (!answer) {
    if (says_no_value(answer.error())) return {};
    return {std::nullopt, answer.error().text()};
  }
  return {answer->boolean(), std::nullopt};
}

}  // namespace

// Written by hand because the record is copied through clone_pairing_file. A field added to the
// struct has to be added here too, or copies would silently carry its default.
DeviceFacts::DeviceFacts(const DeviceFacts& other)
    : phone(other.phone),
      udid(other.udid),
      device(other.device),
      pairing(link::clone_pairing_file(other.pairing)),
      backend(other.backend),
      trusted_before(other.trusted_before),
      record_stored(other.record_stored) {}

DeviceFacts& DeviceFacts::operator=(const DeviceFacts& other) {
  // The temporary selects the defaulted move assignment, so this doesn't call itself, and a copy
  // that throws leaves the target as it was.
  if (this != &other) *this = DeviceFacts(other);
  return *this;
}

std::optional<std::string_view> model_name(std::string_view product_type) {
  for (const ModelRow& row : kModels)
    if (row.product_type == product_type) return row.name;
  return std::nullopt;
}

std::string shortest_real(double value) {
  // fmt's plain form is the shortest that reads back; a whole number then lacks its fraction.
  std::string text = fmt::format("{}", value);
  // 1.0 formats as "1" and becomes "1.0", while "0.5" and "1e+16" already show that they are
  // reals. The finite test keeps "nan" and "inf" from gaining a fraction.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Walks depth first, so entries keep the order of the source. A scalar adds one entry; an empty
// dictionary or array adds none and leaves no trace in the list.
void render_plist_value(const std::string& prefix, const Value& value, std::vector<StorageEntry>& list) {
  switch (value.kind()) {
    case Value::Kind::Dictionary:
      for (const auto& entry : *value.dictionary())
        render_plist_value(prefix.empty() ? entry.key : prefix + "." + entry.key, entry.value, list);
      return;
    case Value::Kind::Array: {
      const auto& items = *value.array();
      for (std::size_t i = 0; i < items.size(); ++i)
        render_plist_value(fmt::format("{}[{}]", prefix, i), items[i], list);
      return;
    }
    case Value::Kind::Boolean: list.emplace_back(prefix, *value.boolean() ? "true" : "false"); return;
    case Value::Kind::Data: list.emplace_back(prefix, fmt::format("<{} bytes of data>", value.data()->size())); return;
    case Value::Kind::Integer: list.emplace_back(prefix, std::to_string(*value.signed_integer())); return;
    case Value::Kind::UnsignedInteger: list.emplace_back(prefix, std::to_string(*value.unsigned_integer())); return;
    case Value::Kind::Real: list.emplace_back(prefix, shortest_real(*value.real())); return;
    case Value::Kind::String: list.emplace_back(prefix, core::quoted_text(*value.string())); return;
    case Value::Kind::Date: list.emplace_back(prefix, core::plist::format_xml_date(*value.date())); return;
    case Value::Kind::Uid: list.emplace_back(prefix, std::to_string(value.uid()->value)); return;
  }
}

PhoneFacts phone_facts_of(const RawFacts& raw) {
  PhoneFacts facts;
  if (raw.disk_usage) {
    const Dictionary& usage = *raw.disk_usage;
    if (auto capacity = byte_count(usage, "TotalDataCapacity")) {
      // Later candidates win ties.
      for (auto [key, label] : {std::pair{"AmountDataAvailable", kUsedFromAmountAvailable},
                                std::pair{"TotalDataAvailable", kUsedFromTotalAvailable}}) {
        auto available = byte_count(usage, key);
        // Without this test the unsigned subtraction would wrap: 100 - 120 would give 2^64 - 20
        // bytes in use.
        if (!available || *available > *capacity) continue;
        std::uint64_t used = *capacity - *available;
        // With capacity 100, 30 and 40 available give 70, then 60, and the first stays. With 45
        // and 40 they give 55, then 60, and the second replaces it.
        if (!facts.used_bytes || used >= *facts.used_bytes) {
          facts.used_bytes = used;
          facts.used_label = label;
        }
      }
    }
    facts.capacity_bytes = byte_count(usage, "TotalDiskCapacity");
    if (!facts.capacity_bytes) facts.capacity_bytes = byte_count(usage, "TotalDataCapacity");
    render_plist_value(kDiskUsage, Value(usage), facts.storage);
  }
  // Appended after the first domain and used for the list alone; its capacities don't reach
  // capacity_bytes or used_bytes.
  if (raw.disk_usage_factory) render_plist_value(kDiskUsageFactory, Value(*raw.disk_usage_factory), facts.storage);

  facts.product_type = raw.product_type;
  if (raw.product_type)
    if (auto name = model_name(*raw.product_type)) facts.model_name = std::string(*name);
  facts.product_version = raw.product_version;
  facts.device_name = raw.device_name;
  facts.time_zone = raw.time_zone;
  facts.locale = raw.locale;
  // The failure is tested first because an absent value alone would count as no password.
  if (raw.will_encrypt.failure) facts.has_backup_password = kBackupPasswordUnknown;
  else facts.has_backup_password = raw.will_encrypt.value.value_or(false) ? kBackupPassword : kNoBackupPassword;
  return facts;
}

DeviceError facts_error_of(const LinkError& error) {
  if (error.is<LinkError::InvalidHostID>()) return DeviceError::pair_record_refused();
  // The refusal can also arrive as text inside an unknown error, so the text is searched, and case
  // matters.
  if (const auto* unknown = error.get<LinkError::UnknownDeviceError>()) {
    if (unknown->error.find("InvalidHostID") != std::string::npos ||
        unknown->error.find("PairingProhibited") != std::string::npos)
      return DeviceError::pair_record_refused();
  }
  return DeviceError::other(error.text());
}

Task<Expected<RawFacts, DeviceError>> read_facts_on(link::LockdownClient& client, const link::PairingFile& pairing) {
  auto session = co_await link::start_session(client, pairing);
  if (!session) co_return unexpected(facts_error_of(session.error()));

  RawFacts raw;
  auto product_type = co_await link::get_value(client, "ProductType", std::nullopt);
  raw.product_type = string_of(product_type);
  auto product_version = co_await link::get_value(client, "ProductVersion", std::nullopt);
  raw.product_version = string_of(product_version);
  auto device_name = co_await link::get_value(client, "DeviceName", std::nullopt);
  raw.device_name = string_of(device_name);
  // Both domains are always asked for; neither stands in for the other.
  auto disk_usage = co_await link::get_value(client, std::nullopt, kDiskUsage);
  raw.disk_usage = dictionary_of(std::move(disk_usage));
  auto factory = co_await link::get_value(client, std::nullopt, kDiskUsageFactory);
  raw.disk_usage_factory = dictionary_of(std::move(factory));
  auto will_encrypt = co_await link::get_value(client, "WillEncrypt", "com.apple.mobile.backup");
  raw.will_encrypt = will_encrypt_of(will_encrypt);
  auto time_zone = co_await link::get_value(client, "TimeZone", std::nullopt);
  raw.time_zone = string_of(time_zone);
  auto locale = co_await link::get_value(client, "Locale", "com.apple.international");
  raw.locale = string_of(locale);
  co_return raw;
}

Task<Expected<DeviceFacts, DeviceError>> read_facts_task(SharedBackend backend, ListedDevice device,
                                                         link::PairingFile pairing, bool trusted_before,
                                                         bool record_stored) {
  auto reading = backend->read_facts(device, pairing);  // not inside the co_await: see device_backend.hpp
  CO_TRY(auto raw, co_await std::move(reading));
  DeviceFacts facts;
  facts.phone = phone_facts_of(raw);
  // The udid is copied before the next line moves the device away. Device, record and backend are
  // moved only here, after the read that was given them has finished.
  facts.udid = device.udid;
  facts.device = std::move(device);
  facts.pairing = std::move(pairing);
  facts.backend = std::move(backend);
  facts.trusted_before = trusted_before;
  facts.record_stored = record_stored;
  co_return facts;
}

}  // namespace tarnik::device
