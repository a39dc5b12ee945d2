// The kept record: what a reading knew, stored in the kept index so a kept copy can be opened again
// without the phone. A binary property list, sealed with the copy's key like the rest of the index.
//
//   Format           string   "tarnik-import-kept-record"
//   Version          integer  1
//   ReadAtMillis     integer  when the phone was read, milliseconds since 1970-01-01 UTC
//   ReadingSeconds   integer  how long the reading took
//   UDID             string   the phone
//   Contacts         boolean  whether the address book was kept
//   Facts            dictionary, each key only when known: ProductType, ModelName, IOSVersion,
//                    TimeZone, Locale (strings), UsedBytes, CapacityBytes (integers),
//                    HasBackupPassword (boolean)
//   TrustMadeHostID  string   the host id of a trust this application made (when known)
//   AppleKey         data     the 32-byte key that opened an encrypted backup (when known)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/core/io_error.hpp"
#include "engine/core/secure.hpp"

namespace tarnik::kept {

struct RecordFacts {
  std::optional<std::string> product_type, model_name, ios_version, time_zone, locale;
  std::optional<std::uint64_t> used_bytes, capacity_bytes;
  std::optional<bool> has_backup_password;
  bool operator==(const RecordFacts&) const = default;
};

struct KeptRecord {
  std::chrono::sys_time<std::chrono::milliseconds> read_at{};
  std::uint64_t reading_seconds = 0;
  std::string udid;
  bool contacts = false;
  RecordFacts facts;
  std::optional<std::string> trust_host_id;
};

// The record's bytes with the Apple key when one is given; a failure carries the serialiser's
// message (invalid input).
Expected<core::SecureBytes, core::IoError> write_kept_record(const KeptRecord& record,
                                                           std::optional<std::span<const std::uint8_t>> apple_key);

struct ReadRecord {
  KeptRecord record;
  std::optional<core::SecureBytes> apple_key;  // 32 bytes
};

// Reads and checks a record; a failure (invalid data) carries one of the fixed sentences ("a
// record of another version", "the record names no iPhone", ...).
Expected<ReadRecord, core::IoError> read_kept_record(std::span<const std::uint8_t> bytes);

}  // namespace tarnik::kept
