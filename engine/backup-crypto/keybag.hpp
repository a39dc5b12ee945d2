// Reading the backup keybag: the BackupKeyBag data of Manifest.plist, which holds the salts and
// round counts of the password key and the class keys wrapped under it. Only keybags written by
// iOS 10.2 and later (with DPSL and DPIC) are read.
//
// The keybag is a plain run of entries, with no overall header and no padding:
//   offset 0  4 bytes       tag, four ASCII letters
//   offset 4  4 bytes       length of the value, unsigned big-endian
//   offset 8  length bytes  value; integers (DPIC, ITER, TYPE, CLAS, WRAP) are exactly 4 bytes,
//                           unsigned big-endian
// The entries up to the second UUID form the header; every later UUID closes the class key that
// is open and opens a new one. CLAS, WRAP, KTYP, WPKY and PBKY belong to the open class key (WRAP
// is the header's while none is open); every other tag is a header entry wherever it stands.
// Header tags read:
//   DPSL  salt of the first stage (PBKDF2-HMAC-SHA256)   DPIC  its round count
//   SALT  salt of the second stage (PBKDF2-HMAC-SHA1)    ITER  its round count
//   TYPE  keybag type (optional, must be 4 bytes; decides nothing)
// Class-key tags read:
//   CLAS  protection class   WRAP  how the key is wrapped (bit value 2: under the password key)
//   WPKY  the class key, 40 bytes of RFC 3394 key wrap
// KTYP and PBKY are checked for repeats only; the header's UUID and WRAP and any unknown tag only
// for repeats too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "engine/backup-crypto/backup_error.hpp"
#include "engine/core/expected.hpp"

namespace tarnik::backup {

// WRAP's bit for a class key wrapped under the password key.
inline constexpr std::uint32_t kWrappedByPassword = 2;

struct ClassKey {
  std::uint32_t clas = 0;
  std::uint32_t wrap = 0;  // 0 when the class key has neither WRAP nor WPKY
  std::optional<std::vector<std::uint8_t>> wpky;  // exactly 40 bytes
  bool operator==(const ClassKey&) const = default;
};

struct Keybag {
  std::vector<std::uint8_t> dpsl;
  std::vector<std::uint8_t> salt;
  std::uint32_t dpic = 0;
  std::uint32_t iter = 0;
  std::optional<std::uint32_t> type;
  std::vector<ClassKey> class_keys;  // in keybag order
  bool operator==(const Keybag&) const = default;
};

using KeybagTag = std::array<char, 4>;

// Entries by tag (the header's, or one class key's), each value a view into the keybag's bytes.
using KeybagEntries = std::map<KeybagTag, std::span<const std::uint8_t>>;

Expected<Keybag, BackupError> parse_keybag(std::span<const std::uint8_t> bytes);
// Reads one class key; its class joins `seen`.
Expected<ClassKey, BackupError> parse_class_key(const KeybagEntries& entries, std::set<std::uint32_t>& seen);
Expected<std::uint32_t, BackupError> read_keybag_u32(std::string_view tag, std::span<const std::uint8_t> value);

}  // namespace tarnik::backup
