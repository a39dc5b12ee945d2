// The connected phone's facts as a reading records them, and the name a kept backup file goes by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/expected.hpp"
#include "engine/core/hash.hpp"

namespace tarnik::backup {

struct DeviceFacts {
  std::string udid;
  std::optional<std::string> product_type;  // as the phone reports ProductType, e.g. "iPhone14,5"
  std::optional<std::string> model_name;
  std::optional<std::string> ios_version;   // the phone's ProductVersion
  std::optional<std::string> time_zone;     // an IANA name
  // As the phone reports Locale: language, "_" or "-", region, optionally "@" and keywords ("rg=").
  std::optional<std::string> locale;
  std::optional<std::uint64_t> used_bytes;
  std::optional<std::uint64_t> capacity_bytes;
  std::optional<bool> encrypts_backups;  // none when the phone did not answer
  bool operator==(const DeviceFacts&) const = default;
};

// A keep-list name is a backup domain, "-" and the file's relative path
// ("HomeDomain-Library/SMS/sms.db"); its id is the SHA-1 of those bytes as 40 lowercase hexadecimal
// digits, which is the file's fileID in the backup and the name the kept copy gives it. Fails only
// when OpenSSL cannot hash.
Expected<std::string, core::HashError> keep_file_id(std::string_view keep_name);

}  // namespace tarnik::backup
