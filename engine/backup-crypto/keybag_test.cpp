// The keybag: its entries and sections read as the format says, every malformed keybag is caught by
// one table, and the class keys unwrap (or report the password or the keybag) as the builder's
// keybag, made with OpenSSL's own PBKDF2 and key wrap, expects.
#include "engine/backup-crypto/keybag.hpp"

#include <gtest/gtest.h>

#include "engine/backup-crypto/class_keys.hpp"
#include "engine/backup-crypto/test_sources.hpp"
#include "engine/core/bytes.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;

// One entry to be written. The tag must be exactly four bytes, which nothing here checks, and the
// length is left out because keybag_of takes it from the value.
struct Entry {
  std::string tag;
  Bytes value;
};

Bytes u32(std::uint32_t v) {
  Bytes out(4);
  core::write_be(out.data(), v);
  return out;
}

// Writes the entries in the order given and judges nothing, so repeats and misplaced tags reach
// the parser. Since the lengths always match the values, inputs with a wrong length are made by
// adding raw bytes afterwards. A UUID entry of 16 bytes takes up 24.
Bytes keybag_of(const std::vector<Entry>& entries) {
  Bytes out;
  for (const auto& e : entries) {
    out.insert(out.end(), e.tag.begin(), e.tag.end());
    Bytes length = u32(static_cast<std::uint32_t>(e.value.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

// Right in length, which is all the parser looks at; it never unwraps the key, so the content can
// be anything.
const Bytes kWpky(40, 0xAB);

// A small valid keybag's entries: the header, then one class key.
std::vector<Entry> header() {
  // Has one UUID, so a UUID added after it opens a class key. The two salts and the two round
  // counts differ, so a mix-up between the stages would show.
  return {{"UUID", Bytes(16, 1)}, {"TYPE", u32(1)}, {"SALT", Bytes(20, 2)}, {"ITER", u32(3)},
          {"DPIC", u32(16)},      {"DPSL", Bytes(20, 4)}};
}

// Works on its own copy of `entries` and returns it, so calls can be nested to chain sections.
std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// WRAP stands at index 2, which the case without WRAP relies on to remove it. Its value 3 includes
// the password bit, 2.
std::vector<Entry> class_key(std::uint32_t clas) {
  return {{"UUID", Bytes(16, 5)}, {"CLAS", u32(clas)}, {"WRAP", u32(3)}, {"KTYP", u32(0)}, {"WPKY", kWpky}};
}

TEST(Keybag, ReadsHeaderAndClassKeys) {
  // SALT after the second UUID is still a header entry; a class key with neither WRAP nor WPKY is
  // kept with WRAP 0; an unknown tag in a class key's section belongs to the header.
  auto entries = with({{"UUID", Bytes(16, 1)}, {"DPIC", u32(16)}, {"DPSL", Bytes(20, 4)}, {"WRAP", u32(0)}},
                      with(class_key(3), {{"SALT", Bytes(20, 2)},
                                          {"XTRA", Bytes{9}},
                                          {"ITER", u32(3)},
                                          {"UUID", Bytes(16, 6)},
                                          {"CLAS", u32(7)}}));
  // The second UUID opens class 3. SALT, XTRA and ITER then go to the header without closing it,
  // the third UUID closes it and opens class 7, and the end of the input closes that. The WRAP
  // before the second UUID counts as the header's.
  auto keybag = parse_keybag(keybag_of(entries));
  ASSERT_TRUE(keybag) << keybag.error().text();
  EXPECT_EQ(keybag->dpsl, Bytes(20, 4));
  EXPECT_EQ(keybag->salt, Bytes(20, 2));
  EXPECT_EQ(keybag->dpic, 16u);
  EXPECT_EQ(keybag->iter, 3u);
  EXPECT_EQ(keybag->type, std::nullopt);
  EXPECT_EQ(keybag->class_keys, (std::vector<ClassKey>{{3, 3, kWpky}, {7, 0, std::nullopt}}));
}

TEST(Keybag, RefusesWhatIsMalformed) {
  // The two inputs cut short are made by hand, since keybag_of can only write whole entries.
  Bytes valid = keybag_of(with(header(), class_key(3)));
  Bytes short_head = valid;
  // Seven bytes follow the last whole entry, one fewer than an entry's head.
  short_head.insert(short_head.end(), {'U', 'U', 'I', 'D', 0, 0, 0});
  Bytes short_value = keybag_of(header());
  // The head is complete and announces 4 bytes, but only 3 follow.
  short_value.insert(short_value.end(), {'X', 'T', 'R', 'A', 0, 0, 0, 4, 1, 2, 3});
  // Takes the list by value, so the caller's entries stay whole; it removes every entry with that
  // tag.
  auto drop = [](std::vector<Entry> entries, const std::string& tag) {
    std::erase_if(entries, [&](const Entry& e) { return e.tag == tag; });
    return entries;
  };
  auto without = [&](std::vector<Entry> entries, const std::string& tag) { return keybag_of(drop(entries, tag)); };
  auto wpky_no_wrap = class_key(3);
  // Index 2 is WRAP, after UUID and CLAS, which leaves a class key that has WPKY alone.
  wpky_no_wrap.erase(wpky_no_wrap.begin() + 2);

  using Kind = BackupError::Kind;
  // Each input has one fault, and the whole detail is compared. The header built above has no
  // WRAP, so that case adds two. The odd tag starts with a byte that is not UTF-8 and must appear
  // as the replacement character, EF BF BD. That literal is split before ABC because those letters
  // are hexadecimal digits and would otherwise be read as part of the escape. Empty UUID values
  // are enough to open a class key, since their length is not checked.
  struct Case {
    const char* name;
    Bytes keybag;
    Kind kind;
    std::string detail;
  } cases[] = {
      {"head cut short", short_head, Kind::Damaged, "keybag ends part-way through an entry"},
      {"value cut short", short_value, Kind::Damaged, "keybag entry runs past the end of the keybag"},
      {"empty", {}, Kind::Unsupported, "a backup keybag without DPSL/DPIC (made by iOS before 10.2)"},
      {"no DPSL", without(header(), "DPSL"), Kind::Unsupported, "a backup keybag without DPSL/DPIC (made by iOS before 10.2)"},
      {"no SALT", without(header(), "SALT"), Kind::Damaged, "keybag has no SALT"},
      {"no ITER", without(header(), "ITER"), Kind::Damaged, "keybag has no ITER"},
      {"CLAS in the header", keybag_of(with({{"CLAS", u32(1)}}, header())), Kind::Damaged,
       "keybag has a class-key entry outside a class key"},
      {"header WRAP twice", keybag_of(with(header(), {{"WRAP", u32(0)}, {"WRAP", u32(0)}})), Kind::Damaged,
       "keybag header has two WRAP entries"},
      {"header tag twice", keybag_of(with(header(), {{"SALT", Bytes(2)}})), Kind::Damaged, "keybag repeats its SALT entry"},
      {"odd tag twice", keybag_of(with(header(), {{"\xff\x41\x42\x43", {}}, {"\xff\x41\x42\x43", {}}})), Kind::Damaged,
       "keybag repeats its \xEF\xBF\xBD" "ABC entry"},
      {"class entry twice", keybag_of(with(with(header(), class_key(3)), {{"KTYP", u32(0)}})), Kind::Damaged,
       "keybag class key repeats an entry"},
      {"class without CLAS", keybag_of(with(header(), {{"UUID", {}}, {"KTYP", u32(0)}})), Kind::Damaged,
       "keybag class key has no CLAS"},
      {"class twice", keybag_of(with(header(), {{"UUID", {}}, {"CLAS", u32(3)}, {"UUID", {}}, {"CLAS", u32(3)}})),
       Kind::Damaged, "keybag lists protection class 3 twice"},
      {"WPKY without WRAP", keybag_of(with(header(), wpky_no_wrap)), Kind::Damaged, "keybag class 3 has no WRAP"},
      {"short WPKY", keybag_of(with(header(), {{"UUID", {}}, {"CLAS", u32(3)}, {"WRAP", u32(3)}, {"WPKY", Bytes(39)}})),
       Kind::Damaged, "keybag class 3 WPKY is 39 bytes, not 40"},
      {"DPIC in 8 bytes", keybag_of(with(drop(header(), "DPIC"), {{"DPIC", Bytes(8)}})), Kind::Damaged, "keybag DPIC is 8 bytes, not 4"},
      {"TYPE in 2 bytes", keybag_of(with(drop(header(), "TYPE"), {{"TYPE", Bytes(2)}})), Kind::Damaged,
       "keybag TYPE is 2 bytes, not 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keybag = parse_keybag(c.keybag);
    // Needed before error() is called; a failure ends the whole test at the case named in the
    // trace.
    ASSERT_FALSE(keybag);
    EXPECT_EQ(keybag.error().kind(), c.kind);
    EXPECT_EQ(keybag.error().detail(), c.detail);
  }
  // text() puts the wording for the kind in front of the detail, so one error of each kind is
  // checked in full here, where the table compares the detail alone.
  EXPECT_EQ(error_of(parse_keybag({})).text(), "not supported: a backup keybag without DPSL/DPIC (made by iOS before 10.2)");
  EXPECT_EQ(error_of(read_keybag_u32("TYPE", Bytes(2))).text(), "the kept copy is damaged: keybag TYPE is 2 bytes, not 4");
}

// The span takes its size on trust, so `bytes` must hold at least 32 bytes.
AppleKey apple_key_of(const Bytes& bytes) { return AppleKey(std::span<const std::uint8_t, 32>(bytes.data(), 32)); }

// Runs the chain from keybag bytes to open class keys, then changes one thing at a time to see
// which failure is reported.
TEST(ClassKeys, UnlockTheBuildersKeybag) {
  auto backup = test_support::build_backup({}, {.password = "pw"});
  auto keybag = parse_keybag(backup.keybag);
  ASSERT_TRUE(keybag) << keybag.error().text();
  EXPECT_EQ(keybag->type, 1u);
  ASSERT_EQ(keybag->class_keys.size(), backup.class_keys.size());

  auto keys = unlock_class_keys(keybag->class_keys, apple_key_of(backup.apple_key));
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), backup.class_keys.size());
  // With the sizes already equal, finding every expected class also proves that there are no extra
  // ones.
  for (const auto& [clas, key] : backup.class_keys) EXPECT_EQ(bytes_of(keys->at(clas).span()), key) << clas;

  Bytes wrong = backup.apple_key;
  // One changed bit is enough for none of the class keys to open, which is reported as a wrong
  // password.
  wrong[0] ^= 1;
  EXPECT_EQ(error_of(unlock_class_keys(keybag->class_keys, apple_key_of(wrong))).kind(), BackupError::Kind::WrongPassword);

  // Only the third class key is altered, so the others still open. That shows the password was
  // right, and the blame moves to the keybag.
  auto some_altered = keybag->class_keys;
  (*some_altered[2].wpky)[7] ^= 1;
  EXPECT_EQ(error_of(unlock_class_keys(some_altered, apple_key_of(backup.apple_key))).detail(),
            "some class keys opened with this password and others did not");

  // Keys not wrapped under the password, or without WPKY, are skipped; with none left to try the
  // keybag is damaged, whatever the password.
  auto skipped = keybag->class_keys;
  // Both reasons for skipping are covered: a WRAP of 1 lacks the password bit, and the added class
  // 12 has the bit but no WPKY.
  for (auto& key : skipped) key.wrap = 1;
  skipped.push_back({12, 2, std::nullopt});
  // The wrong key is used on purpose: with nothing to try it on, the error must not be about the
  // password.
  for (const auto& list : {skipped, std::vector<ClassKey>{}})
    EXPECT_EQ(error_of(unlock_class_keys(list, apple_key_of(wrong))).detail(),
              "keybag has no class keys protected by the backup password");
  // Gives one class key its password bit back, so exactly one is tried and the rest are still
  // passed over without an error.
  skipped.front().wrap = 2;
  auto one = unlock_class_keys(skipped, apple_key_of(backup.apple_key));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST(ClassKeys, UnwrapKeysWithTheirClass) {
  // Two classes, so that a class which exists but did not wrap the key can be tried as well.
  auto backup = test_support::build_backup({}, {.password = "pw", .classes = {3, 4}});
  ClassKeys keys;
  // The builder's plain class keys are used directly, so this test does not depend on unlocking a
  // keybag.
  for (const auto& [clas, key] : backup.class_keys) keys.emplace(clas, core::SecureBytes(key));
  auto manifest = core::plist::read(backup.files.at("Manifest.plist").bytes);
  // The first 4 bytes of ManifestKey are its class; what remains is the 40-byte wrapped key that
  // unwrapping expects.
  Bytes wrapped(manifest->dictionary()->find("ManifestKey")->data()->begin() + 4,
                manifest->dictionary()->find("ManifestKey")->data()->end());

  auto key = unwrap_with_class_key(keys, 4, wrapped, "Manifest.db");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(bytes_of(key->span()), backup.manifest_db_key);

  Bytes long_key = wrapped;
  long_key.push_back(0);
  Bytes altered = wrapped;
  // A single changed bit is caught because key wrap carries an integrity check, so the result is
  // an error and not a wrong key.
  altered[20] ^= 1;
  EXPECT_EQ(error_of(unwrap_with_class_key(keys, 4, long_key, "HomeDomain/a")).detail(),
            "HomeDomain/a: wrapped key is 41 bytes, not 40");
  // Class 9 has no key at all, while class 3 below has one that does not fit; the messages must
  // tell the two apart.
  EXPECT_EQ(error_of(unwrap_with_class_key(keys, 9, wrapped, "HomeDomain/a")).detail(),
            "HomeDomain/a: no key for protection class 9");
  EXPECT_EQ(error_of(unwrap_with_class_key(keys, 3, wrapped, "HomeDomain/a")).detail(),
            "HomeDomain/a: its key did not unwrap (protection class 3)");
  EXPECT_EQ(error_of(unwrap_with_class_key(keys, 4, altered, "HomeDomain/a")).detail(),
            "HomeDomain/a: its key did not unwrap (protection class 4)");

  // Moves `keys` away, so it has to come after every use of them. Class 3 is dropped as not
  // needed, and class 7, needed but not there, is no error.
  auto kept = keep_needed_class_keys(std::move(keys), {4, 7});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_TRUE(kept->contains(4));
  // With no keys to begin with the result is none, even though a class is asked for.
  EXPECT_FALSE(keep_needed_class_keys(std::nullopt, {4}));
}

}  // namespace
}  // namespace tarnik::backup
