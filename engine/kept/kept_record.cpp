/*
 * Turns a KeptRecord and an optional Apple key into a binary property list and back. Writing
 * builds a dictionary in a fixed key order, leaving unknown values out; reading checks format,
 * version, reading time and phone first, then copies the fields into a ReadRecord. Both directions
 * hold the key in an ordinary property list for a while, so each exit after that point goes
 * through wipe_apple_key. Missing or mistyped optional fields read as unknown, but a malformed
 * Apple key refuses the whole record.
 */
#include "engine/kept/kept_record.hpp"

#include "engine/core/plist/plist.hpp"

namespace tarnik::kept {
namespace {

namespace plist = core::plist;

// Compared exactly on reading, so a change here makes records already written unreadable.
constexpr char kRecordFormat[] = "tarnik-import-kept-record";

// An unset value leaves no key behind, while an empty string is still written. That keeps
// "unknown" apart from "known to be empty" in the file.
void put_optional_text(plist::Dictionary& d, const char* key, const std::optional<std::string>& text) {
  if (text) d.insert(key, *text);
}

void put_optional_number(plist::Dictionary& d, const char* key, std::optional<std::uint64_t> number) {
  if (number) d.insert(key, *number);
}

// Drops a record dictionary, zeroing its Apple key first.
void wipe_apple_key(plist::Value& value) {
  if (auto* dict = value.dictionary()) {
    // Zeroes the bytes in place while the dictionary still owns them; an AppleKey of another type
    // is simply dropped with the rest.
    if (auto* key = dict->find("AppleKey"); key && key->data()) core::wipe(key->data()->data(), key->data()->size());
  }
  // Destroys the dictionary, so pointers and references into it are invalid after this call.
  value = plist::Value();
}

// A missing key and one that holds another type give the same answer, nullopt; callers that need
// the field turn that into their own error.
std::optional<std::string> text_at(const plist::Dictionary& d, const char* key) {
  const plist::Value* v = d.find(key);
  return v && v->string() ? std::optional<std::string>(*v->string()) : std::nullopt;
}

std::optional<std::uint64_t> number_at(const plist::Dictionary& d, const char* key) {
  const plist::Value* v = d.find(key);
  return v ? v->unsigned_integer() : std::nullopt;
}

}  // namespace

Expected<core::SecureBytes, core::IoError> write_kept_record(const KeptRecord& record,
                                                           std::optional<std::span<const std::uint8_t>> apple_key) {
  plist::Dictionary facts;
  put_optional_text(facts, "ProductType", record.facts.product_type);
  put_optional_text(facts, "ModelName", record.facts.model_name);
  put_optional_text(facts, "IOSVersion", record.facts.ios_version);
  put_optional_text(facts, "TimeZone", record.facts.time_zone);
  put_optional_text(facts, "Locale", record.facts.locale);
  put_optional_number(facts, "UsedBytes", record.facts.used_bytes);
  put_optional_number(facts, "CapacityBytes", record.facts.capacity_bytes);
  if (record.facts.has_backup_password) facts.insert("HasBackupPassword", *record.facts.has_backup_password);

  plist::Dictionary top;
  top.insert("Format", kRecordFormat);
  top.insert("Version", 1);
  top.insert("ReadAtMillis", static_cast<std::int64_t>(record.read_at.time_since_epoch().count()));
  top.insert("ReadingSeconds", record.reading_seconds);
  top.insert("UDID", record.udid);
  top.insert("Contacts", record.contacts);
  top.insert("Facts", std::move(facts));
  put_optional_text(top, "TrustMadeHostID", record.trust_host_id);
  if (apple_key) top.insert("AppleKey", plist::Data(apple_key->begin(), apple_key->end()));

  plist::Value value(std::move(top));
  auto bytes = plist::write_binary(value);
  // Runs before the result is checked, so the key is zeroed whether or not the serialiser
  // succeeded.
  wipe_apple_key(value);
  if (!bytes) return unexpected(core::IoError::invalid_input(bytes.error().text()));
  // The serialised bytes contain the key too. They are copied into secure memory first and then
  // zeroed in the ordinary buffer; the other way round would return zeros.
  core::SecureBytes out(*bytes);
  core::wipe(bytes->data(), bytes->size());
  return out;
}

Expected<ReadRecord, core::IoError> read_kept_record(std::span<const std::uint8_t> bytes) {
  auto parsed = plist::read(bytes);
  if (!parsed)
    return unexpected(core::IoError::invalid_data("the record is not a property list: " + parsed.error().text()));
  plist::Value value = std::move(*parsed);
  // Wipes the parsed record before building the error. It leaves `d` dangling, so each use returns
  // at once.
  auto fail = [&](std::string text) {
    wipe_apple_key(value);
    return unexpected(core::IoError::invalid_data(std::move(text)));
  };
  const plist::Dictionary* d = value.dictionary();
  if (!d) return fail("the record is not a dictionary");
  // A missing Format is nullopt, which compares unequal to the text, so it is refused here as
  // well.
  if (text_at(*d, "Format") != kRecordFormat) return fail("not a kept copy's record");
  const plist::Value* version = d->find("Version");
  if (!version || !version->is_integer() || version->signed_integer() != 1) return fail("a record of another version");
  const plist::Value* read_at = d->find("ReadAtMillis");
  // Signed, so times before 1970 are accepted: -1 is one millisecond before it. A value of 2^63
  // does not fit and is refused.
  if (!read_at || !read_at->signed_integer()) return fail("the record has no reading time");
  auto udid = text_at(*d, "UDID");
  if (!udid || udid->empty()) return fail("the record names no iPhone");

  ReadRecord out;
  out.record.read_at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(*read_at->signed_integer()));
  out.record.udid = std::move(*udid);
  if (const plist::Value* facts = d->find("Facts"); facts && facts->dictionary()) {
    const plist::Dictionary& f = *facts->dictionary();
    RecordFacts& r = out.record.facts;
    r.product_type = text_at(f, "ProductType");
    r.model_name = text_at(f, "ModelName");
    r.ios_version = text_at(f, "IOSVersion");
    r.time_zone = text_at(f, "TimeZone");
    r.locale = text_at(f, "Locale");
    r.used_bytes = number_at(f, "UsedBytes");
    r.capacity_bytes = number_at(f, "CapacityBytes");
    // A value that is not a boolean stays unknown and does not become false.
    if (const plist::Value* p = f.find("HasBackupPassword")) r.has_backup_password = p->boolean();
  }
  // An absent key is fine and leaves apple_key empty. One that is present must be data of exactly
  // 32 bytes: 31 bytes refuse the record.
  if (const plist::Value* key = d->find("AppleKey")) {
    if (!key->data()) return fail("the record's Apple key is not data");
    if (key->data()->size() != 32) return fail("the record's Apple key is not 32 bytes");
    out.apple_key = core::SecureBytes(*key->data());
  }
  out.record.reading_seconds = number_at(*d, "ReadingSeconds").value_or(0);
  if (const plist::Value* contacts = d->find("Contacts")) out.record.contacts = contacts->boolean().value_or(false);
  // An empty host id reads as none, so a caller has one case to test for.
  if (auto host = text_at(*d, "TrustMadeHostID"); host && !host->empty()) out.record.trust_host_id = std::move(host);
  // Must come last: `d` and the facts point into `value`, and the key has to be copied into `out`
  // before its bytes are zeroed here.
  wipe_apple_key(value);
  return out;
}

}  // namespace tarnik::kept
