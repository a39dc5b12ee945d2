/*
 * Splits the keybag into tagged entries in one pass, sorting them into the header or the class key
 * that is open, and then builds the result from both. A class key is converted as soon as the next
 * one begins or the input ends, with one set of seen classes shared by all of them. The header is
 * judged only after the pass, since its entries may stand anywhere. Entries are views into the
 * input, and the finished Keybag holds copies, so the input may go once parsing returns.
 */
#include "engine/backup-crypto/keybag.hpp"

#include <fmt/format.h>

#include "engine/core/bytes.hpp"
#include "engine/core/utf8.hpp"

namespace tarnik::backup {
namespace {

// The array of five is four letters and the terminator, so a literal of another length does not
// compile.
constexpr KeybagTag tag(const char (&name)[5]) { return {name[0], name[1], name[2], name[3]}; }

constexpr KeybagTag kUuid = tag("UUID"), kClas = tag("CLAS"), kWrap = tag("WRAP"), kKtyp = tag("KTYP"),
                    kWpky = tag("WPKY"), kPbky = tag("PBKY"), kDpsl = tag("DPSL"), kDpic = tag("DPIC"),
                    kSalt = tag("SALT"), kIter = tag("ITER"), kType = tag("TYPE");

// A tag read from the input can be any four bytes; the lossy conversion keeps the error text valid
// UTF-8.
std::string tag_text(const KeybagTag& t) { return core::utf8_lossy(std::string_view(t.data(), t.size())); }

// Null means the tag is absent. An entry with an empty value still gives a pointer, to an empty
// span.
const std::span<const std::uint8_t>* find(const KeybagEntries& entries, const KeybagTag& t) {
  auto found = entries.find(t);
  return found == entries.end() ? nullptr : &found->second;
}

Expected<std::uint32_t, BackupError> read_u32(const KeybagTag& t, std::span<const std::uint8_t> value) {
  return read_keybag_u32(std::string_view(t.data(), t.size()), value);
}

}  // namespace

Expected<std::uint32_t, BackupError> read_keybag_u32(std::string_view tag_name, std::span<const std::uint8_t> value) {
  if (value.size() != 4)
    return unexpected(damaged(fmt::format("keybag {} is {} bytes, not 4", core::utf8_lossy(tag_name), value.size())));
  return *core::read_be<std::uint32_t>(value, 0);
}

Expected<ClassKey, BackupError> parse_class_key(const KeybagEntries& entries, std::set<std::uint32_t>& seen) {
  ClassKey key;
  const auto* clas = find(entries, kClas);
  if (clas == nullptr) return unexpected(damaged("keybag class key has no CLAS"));
  key.clas = TRY(read_u32(kClas, *clas));
  // `seen` outlives the single class key, which is how a repeat in a later section is noticed.
  if (!seen.insert(key.clas).second)
    return unexpected(damaged(fmt::format("keybag lists protection class {} twice", key.clas)));
  const auto* wpky = find(entries, kWpky);
  // The length comes before the WRAP check, so a short WPKY is reported as short even when WRAP is
  // missing too.
  if (wpky != nullptr && wpky->size() != 40)
    return unexpected(damaged(fmt::format("keybag class {} WPKY is {} bytes, not 40", key.clas, wpky->size())));
  if (const auto* wrap = find(entries, kWrap)) {
    key.wrap = TRY(read_u32(kWrap, *wrap));
  } else if (wpky != nullptr) {
    return unexpected(damaged(fmt::format("keybag class {} has no WRAP", key.clas)));
  }
  if (wpky != nullptr) key.wpky.emplace(wpky->begin(), wpky->end());
  return key;
}

Expected<Keybag, BackupError> parse_keybag(std::span<const std::uint8_t> bytes) {
  KeybagEntries header;
  std::optional<KeybagEntries> open;  // the class key being read
  std::set<std::uint32_t> seen;
  Keybag keybag;

  for (std::size_t at = 0; at < bytes.size();) {
    // `at` never passes the end, so this subtraction cannot wrap around.
    if (bytes.size() - at < 8) return unexpected(damaged("keybag ends part-way through an entry"));
    KeybagTag t{static_cast<char>(bytes[at]), static_cast<char>(bytes[at + 1]), static_cast<char>(bytes[at + 2]),
                static_cast<char>(bytes[at + 3])};
    std::uint32_t length = *core::read_be<std::uint32_t>(bytes, at + 4);
    // Compared with what is left after the 8-byte head instead of adding to `at`, so even the
    // largest length cannot overflow. With 11 bytes left and a length of 4, only 3 remain and the
    // entry is refused.
    if (length > bytes.size() - at - 8) return unexpected(damaged("keybag entry runs past the end of the keybag"));
    auto value = bytes.subspan(at + 8, length);
    // Moves on by at least 8 bytes, so an empty value cannot stall the loop.
    at += 8 + std::size_t{length};

    bool class_entry = t == kClas || t == kKtyp || t == kWpky || t == kPbky || (t == kWrap && open);
    // The first UUID fails this test and is stored in the header below. The second finds nothing
    // open and only opens a class key; from the third on, each first closes the one before.
    if (t == kUuid && header.contains(kUuid)) {
      if (open) {
        auto key = TRY(parse_class_key(*open, seen));
        keybag.class_keys.push_back(std::move(key));
      }
      open.emplace();
    } else if (class_entry) {
      if (!open) return unexpected(damaged("keybag has a class-key entry outside a class key"));
      if (!open->emplace(t, value).second) return unexpected(damaged("keybag class key repeats an entry"));
    } else if (!header.emplace(t, value).second) {
      if (t == kWrap) return unexpected(damaged("keybag header has two WRAP entries"));
      return unexpected(damaged(fmt::format("keybag repeats its {} entry", tag_text(t))));
    }
  }
  // No further UUID follows the last class key, so it is closed here.
  if (open) {
    auto key = TRY(parse_class_key(*open, seen));
    keybag.class_keys.push_back(std::move(key));
  }

  const auto* dpsl = find(header, kDpsl);
  const auto* dpic = find(header, kDpic);
  // Tested ahead of SALT and ITER, so an older keybag, or an empty one, is unsupported and not
  // damaged.
  if (dpsl == nullptr || dpic == nullptr)
    return unexpected(BackupError::unsupported("a backup keybag without DPSL/DPIC (made by iOS before 10.2)"));
  const auto* salt = find(header, kSalt);
  if (salt == nullptr) return unexpected(damaged("keybag has no SALT"));
  const auto* iter = find(header, kIter);
  if (iter == nullptr) return unexpected(damaged("keybag has no ITER"));
  if (const auto* type = find(header, kType)) keybag.type = TRY(read_u32(kType, *type));
  keybag.dpsl.assign(dpsl->begin(), dpsl->end());
  keybag.dpic = TRY(read_u32(kDpic, *dpic));
  keybag.salt.assign(salt->begin(), salt->end());
  keybag.iter = TRY(read_u32(kIter, *iter));
  return keybag;
}

}  // namespace tarnik::backup
