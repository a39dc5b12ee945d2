// The facts of a connected, trusted phone: what it is (product type and model name, iOS version, the
// owner's name for it), its time zone and locale, whether it encrypts its backups, and how much of
// its storage is in use, which drives the time and space estimate before a reading.
//
// read_facts_on reads them on one lockdown connection, in this order: StartSession with the pair
// record (TLS from then on), then GetValue of ProductType, ProductVersion, DeviceName, the whole
// domains com.apple.disk_usage and com.apple.disk_usage.factory, WillEncrypt (domain
// com.apple.mobile.backup), TimeZone, and Locale (domain com.apple.international). Each request is
// made whatever the one before gave; a value of another type, or any refusal, leaves its field none.
// WillEncrypt keeps the text of a failure unless the phone only says it has no value. Only opening
// the connection and the session can fail the read: with PairRecordRefused when the phone no longer
// knows the record (InvalidHostID, or a refusal naming InvalidHostID or PairingProhibited), else
// Other with the link's text. No StopSession is sent: the connection is dropped.
//
// phone_facts_of turns the values into PhoneFacts. The bytes in use come from com.apple.disk_usage
// alone (integers from 0 to 2^64 - 1 count): TotalDataCapacity less AmountDataAvailable, or less
// TotalDataAvailable, whichever is larger (the second on a tie), each only when not above the
// capacity. The capacity is TotalDiskCapacity, else TotalDataCapacity. The storage list is every
// value of both domains, flattened by render_plist_value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/expected.hpp"
#include "engine/core/plist/value.hpp"
#include "engine/device-link/link_error.hpp"
#include "engine/device-link/lockdown.hpp"
#include "engine/device-link/pair_record.hpp"
#include "engine/device/watch/device_backend.hpp"

namespace tarnik::device {

inline constexpr char kUsedFromAmountAvailable[] = "TotalDataCapacity - AmountDataAvailable";
inline constexpr char kUsedFromTotalAvailable[] = "TotalDataCapacity - TotalDataAvailable";

// One value of the storage list: its key path ("com.apple.disk_usage.TotalDataCapacity", "a.b[0]")
// and its text.
using StorageEntry = std::pair<std::string, std::string>;

// has_backup_password: 0 no, 1 yes, 2 unknown.
inline constexpr std::uint8_t kNoBackupPassword = 0;
inline constexpr std::uint8_t kBackupPassword = 1;
inline constexpr std::uint8_t kBackupPasswordUnknown = 2;

// The phone's facts proper, which the Session keeps.
struct PhoneFacts {
  std::optional<std::uint64_t> used_bytes;
  std::optional<std::uint64_t> capacity_bytes;
  std::vector<StorageEntry> storage;
  std::optional<std::string> product_type;
  std::optional<std::string> model_name;
  std::optional<std::string> product_version;
  std::optional<std::string> device_name;
  std::optional<std::string> time_zone;
  std::optional<std::string> locale;
  std::optional<std::string_view> used_label;  // one of the two labels above; none exactly when used_bytes is
  std::uint8_t has_backup_password = kBackupPasswordUnknown;
  bool operator==(const PhoneFacts&) const = default;
};

// One connected phone: its facts, tied to the phone and the pair record they were read with.
// Copying copies every text, the list and the record, and shares the backend.
struct DeviceFacts {
  PhoneFacts phone;
  std::string udid;
  ListedDevice device;
  link::PairingFile pairing;
  SharedBackend backend;
  bool trusted_before = false;  // handed in by the watcher, carried unchanged
  bool record_stored = false;   // the same

  DeviceFacts() = default;
  DeviceFacts(const DeviceFacts& other);
  DeviceFacts& operator=(const DeviceFacts& other);
  DeviceFacts(DeviceFacts&&) = default;
  DeviceFacts& operator=(DeviceFacts&&) = default;
};

// The marketing name of a product type ("iPhone14,5" is "iPhone 13"); an exact, case-sensitive
// match of the whole text, 26 rows, none for anything else.
std::optional<std::string_view> model_name(std::string_view product_type);

// Appends the (key path, text) pairs of `value` to `list`: dictionaries by entry in their order
// (path "prefix.key", or "key" under an empty prefix), arrays by index ("prefix[0]"); Booleans
// "true"/"false", data "<N bytes of data>", integers and UIDs in decimal, reals in the shortest form
// that reads back as the same number ("0.5", "1.0", "1e+16", "nan"), strings quoted (core/quoting.hpp),
// dates in the XML property-list form ("2024-03-01T12:00:00Z").
void render_plist_value(const std::string& prefix, const core::plist::Value& value, std::vector<StorageEntry>& list);

// The shortest decimal form of `value` that reads back as the same double, with ".0" on a whole
// number written without an exponent.
std::string shortest_real(double value);

// The facts proper of what read_facts gave.
PhoneFacts phone_facts_of(const RawFacts& raw);

// The read's error for a link failure while opening the connection or the session.
DeviceError facts_error_of(const link::LinkError& error);

// The session and the values, on an open lockdown connection (which it leaves in its session).
Task<Expected<RawFacts, DeviceError>> read_facts_on(link::LockdownClient& client, const link::PairingFile& pairing);

// The facts task: read_facts through `backend`, then the facts of the phone and its record.
Task<Expected<DeviceFacts, DeviceError>> read_facts_task(SharedBackend backend, ListedDevice device,
                                                         link::PairingFile pairing, bool trusted_before,
                                                         bool record_stored);

}  // namespace tarnik::device
