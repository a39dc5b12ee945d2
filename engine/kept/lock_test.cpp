// The lock: sealing and unsealing, every damage and range fed through parse_lock, reading a run
// folder's lock, and two oracles: Debian's argon2 command stretches the same key, and PyNaCl opens
// the sealed CopyKey from the file alone.
#include "engine/kept/lock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/hash.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/refused_digests.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;
using namespace lock_format;

constexpr Argon2Settings kSmall{64, 1, 1};

std::span<const std::uint8_t> bytes_of(std::string_view s) { return core::as_bytes(s); }

// The text must hold at least 16 characters, since copy_n reads that many whatever its length; the
// rest is ignored.
Salt text_salt(std::string_view s) {
  Salt salt{};
  std::copy_n(s.begin(), salt.size(), salt.begin());
  return salt;
}

// The salt is fixed, so equal passwords and settings give equal keys from call to call.
LockKey stretch(std::string_view password, const Argon2Settings& settings = kSmall) {
  auto key = stretch_password(bytes_of(password), text_salt("sixteen byte slt"), settings);
  EXPECT_TRUE(key) << key.error().text();
  return std::move(*key);
}

Bytes lock_with(std::uint64_t sequence, const LockKey& key, const CopyKey& copy_key) {
  auto lock = seal_lock(sequence, key, copy_key);
  EXPECT_TRUE(lock);
  return Bytes(lock->begin(), lock->end());
}

// Recomputes the checksum after a change, so that parse_lock gets past it and the changed field
// meets its own test.
Bytes with_checksum(Bytes lock) {
  auto sum = core::sha256(std::span(lock).first(kChecksumOffset)).value();
  std::copy(sum.begin(), sum.end(), lock.begin() + kChecksumOffset);
  return lock;
}

// The header changes but not the sealed key, whose tag still covers the old settings: the result
// is good for parsing but would not open.
Bytes with_settings(Bytes lock, const Argon2Settings& s) {
  core::write_be<std::uint32_t>(lock.data() + kMemoryOffset, s.memory_kib);
  core::write_be<std::uint32_t>(lock.data() + kPassesOffset, s.passes);
  core::write_be<std::uint32_t>(lock.data() + kLanesOffset, s.lanes);
  return with_checksum(lock);
}

TEST(Lock, SealsAndUnsealsTheCopyKey) {
  CopyKey copy_key = test_key(1);
  LockKey key = stretch("correct horse");
  Bytes lock = lock_with(42, key, copy_key);
  ASSERT_EQ(lock.size(), 154u);

  LockState state = parse_lock(lock);
  const auto* valid = state.get<LockState::Valid>();
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(valid->lock.sequence, 42u);
  EXPECT_EQ(valid->lock.settings, kSmall);
  EXPECT_EQ(valid->lock.salt, key.salt());

  // The key is stretched anew from what parse_lock returned, not reused from above, so this shows
  // that the lock carries the salt and costs needed to open it.
  auto again = stretch_password(bytes_of("correct horse"), valid->lock.salt, valid->lock.settings);
  auto unsealed = unseal_copy_key(lock, *again);
  ASSERT_TRUE(unsealed);
  EXPECT_EQ(key_hex(*unsealed), key_hex(copy_key));
  EXPECT_FALSE(unseal_copy_key(lock, stretch("correct horsf")));

  // The header is sealed with the key: a sequence changed under a fresh checksum still parses but
  // no longer opens.
  Bytes renumbered = lock;
  core::write_be<std::uint64_t>(renumbered.data() + kSequenceOffset, 43);
  renumbered = with_checksum(renumbered);
  ASSERT_TRUE(parse_lock(renumbered).is<LockState::Valid>());
  EXPECT_FALSE(unseal_copy_key(renumbered, *again));
}

TEST(Lock, TwoLocksOfOneKeyDifferAndBothOpen) {
  CopyKey copy_key = test_key(2);
  LockKey first = stretch("pw");
  auto second = stretch_password(bytes_of("pw"), *random_salt(), kSmall);
  ASSERT_TRUE(second);
  // a and b share a LockKey, so the nonce is what sets them apart; c also has a salt of its own.
  Bytes a = lock_with(1, first, copy_key), b = lock_with(1, first, copy_key), c = lock_with(1, *second, copy_key);
  EXPECT_FALSE(std::equal(a.begin() + kNonceOffset, a.begin() + kNonceOffset + kNonceSize, b.begin() + kNonceOffset));
  EXPECT_NE(parse_lock(a).get<LockState::Valid>()->lock.salt, parse_lock(c).get<LockState::Valid>()->lock.salt);
  for (const Bytes* lock : {&a, &b})
    EXPECT_EQ(key_hex(*unseal_copy_key(*lock, first)), key_hex(copy_key));
  EXPECT_EQ(key_hex(*unseal_copy_key(c, *second)), key_hex(copy_key));
}

struct LockCase {
  std::string name;
  std::function<Bytes(Bytes)> change;
  std::string want;  // "valid", "damaged" or "newer <version> <sequence>"
};

// Puts a state into words so that the table can compare plain strings. After the four tests only
// Unreadable is left, so the last get cannot be null.
std::string describe(const LockState& state) {
  if (state.is<LockState::Valid>()) return "valid";
  if (state.is<LockState::Damaged>()) return "damaged";
  if (const auto* newer = state.get<LockState::Newer>())
    return "newer " + std::to_string(newer->version) + " " + std::to_string(newer->sequence);
  if (state.is<LockState::Absent>()) return "absent";
  return "unreadable " + state.get<LockState::Unreadable>()->error.text();
}

TEST(Lock, ParseTellsValidNewerAndDamaged) {
  // Writes the version big-endian, 65535 as FF FF, and leaves the checksum stale: parse_lock
  // returns Newer before it computes one.
  auto version = [](std::uint16_t v) {
    return [v](Bytes b) {
      b.at(kVersionOffset) = static_cast<std::uint8_t>(v >> 8);
      b.at(kVersionOffset + 1) = static_cast<std::uint8_t>(v);
      return b;
    };
  };
  auto settings = [](Argon2Settings s) { return [s](Bytes b) { return with_settings(b, s); }; };
  auto byte_at = [](std::size_t at, std::uint8_t value) {
    return [=](Bytes b) { b[at] = value; return with_checksum(b); };
  };
  // Lengths and costs sit on the edges: 18 bytes are enough to name a newer version and 17 are
  // not; four lanes need 32 KiB, so 31 is damaged, and sixteen need 128. The largest settings are
  // just parsed here, so nothing allocates their 4 GiB.
  const std::vector<LockCase> cases = {
      {"as sealed", [](Bytes b) { return b; }, "valid"},
      {"version 2", version(2), "newer 2 7"},
      {"version 2 in 20 bytes", [&](Bytes b) { b = version(2)(b); b.resize(20); return b; }, "newer 2 7"},
      {"version 65535, 18 bytes", [&](Bytes b) { b = version(65535)(b); b.resize(18); return b; }, "newer 65535 7"},
      {"17 bytes", [](Bytes b) { b.resize(17); return b; }, "damaged"},
      {"one byte short", [](Bytes b) { b.pop_back(); return b; }, "damaged"},
      {"one byte over", [](Bytes b) { b.push_back(0); return b; }, "damaged"},
      {"version 0", [&](Bytes b) { return with_checksum(version(0)(b)); }, "damaged"},
      {"magic", [](Bytes b) { b[0] = 't'; return with_checksum(b); }, "damaged"},
      {"key derivation 2", byte_at(kKeyDerivationOffset, 2), "damaged"},
      {"sealing 2", byte_at(kSealingOffset, 2), "damaged"},
      {"sealed length 47", byte_at(kSealedLengthOffset + 1, 47), "damaged"},
      {"lanes 0", settings({64, 1, 0}), "damaged"},
      {"lanes 17", settings({256, 1, 17}), "damaged"},
      {"passes 0", settings({64, 0, 1}), "damaged"},
      {"passes 65", settings({64, 65, 1}), "damaged"},
      {"memory 7, one lane", settings({7, 1, 1}), "damaged"},
      {"memory 31, four lanes", settings({31, 1, 4}), "damaged"},
      {"memory 4194305", settings({4194305, 1, 1}), "damaged"},
      {"the largest settings", settings({4194304, 64, 16}), "valid"},
      {"the smallest settings", settings({8, 1, 1}), "valid"},
      {"sixteen lanes at 8 KiB each", settings({128, 1, 16}), "valid"},
  };
  Bytes lock = lock_with(7, stretch("pw"), test_key(3));
  for (const auto& c : cases) EXPECT_EQ(describe(parse_lock(c.change(lock))), c.want) << c.name;

  // Any one byte flipped fails the checksum; the version's high byte makes it a version above 1.
  for (std::size_t at = 0; at < lock.size(); ++at) {
    Bytes flipped = lock;
    flipped[at] ^= 0x01;
    // Flipping the high byte turns version 0x0001 into 0x0101, which is 257. Flipping the low one
    // gives 0, which is damaged even before the checksum is looked at.
    EXPECT_EQ(describe(parse_lock(flipped)), at == kVersionOffset ? "newer 257 7" : "damaged") << at;
  }

  // A checksum that cannot be computed says nothing about the lock: unreadable, never damaged.
  test_support::RefusedDigests refused;
  // The lock had to be sealed before the refusal began, as seal_lock needs a SHA-256 too.
  EXPECT_EQ(describe(parse_lock(lock)), "unreadable SHA-256 could not be computed");
}

TEST(Lock, StretchRefusesSettingsOutOfRange) {
  // Each row breaks one limit alone: with 17 lanes, 256 KiB is still above the floor of 136.
  // parse_lock calls the same settings damaged in the table above.
  for (Argon2Settings s : {Argon2Settings{64, 1, 0}, Argon2Settings{256, 1, 17}, Argon2Settings{64, 0, 1},
                           Argon2Settings{64, 65, 1}, Argon2Settings{7, 1, 1}, Argon2Settings{4194305, 1, 1}}) {
    auto key = stretch_password(bytes_of("pw"), Salt{}, s);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), core::IoError::Kind::InvalidInput);
    EXPECT_EQ(key.error().text(), "the lock's key derivation settings are out of range");
  }
}

TEST(Lock, ReadsARunFoldersLock) {
  TempDir dir;
  EXPECT_EQ(describe(read_lock(dir.path)), "absent");
  EXPECT_EQ(describe(read_lock(dir.path / "no such folder")), "absent");

  Bytes lock = lock_with(9, stretch("pw"), test_key(4));
  write_file(dir.path / "lock", lock);
  EXPECT_EQ(describe(read_lock(dir.path)), "valid");

  // A long file is told apart without being read whole.
  Bytes long_lock = lock;
  // The added bytes make the file 1 MiB, of which read_lock_file takes 155, one more than a whole
  // lock. That is enough to fail the length test.
  long_lock.resize(1 << 20);
  write_file(dir.path / "lock", long_lock);
  EXPECT_EQ(describe(read_lock(dir.path)), "damaged");
  // No new checksum is needed: a version above 1 is decided from the first 18 bytes, and the
  // sequence 9 is still in place.
  core::write_be<std::uint16_t>(long_lock.data() + kVersionOffset, 3);
  write_file(dir.path / "lock", long_lock);
  EXPECT_EQ(describe(read_lock(dir.path)), "newer 3 9");

  fs::remove(dir.path / "lock");
  // A folder named `lock` can be opened but not read, so the error is EISDIR; read_lock takes just
  // ENOENT for absent.
  fs::create_directory(dir.path / "lock");
  LockState unreadable = read_lock(dir.path);
  ASSERT_TRUE(unreadable.is<LockState::Unreadable>()) << describe(unreadable);
  EXPECT_EQ(unreadable.get<LockState::Unreadable>()->error.error_number(), EISDIR);
}

// Debian's argon2 command, given the password on standard input; its salt is the command-line text.
std::string argon2_command(const TempDir& dir, std::string_view password, std::string_view salt, const Argon2Settings& s) {
  // The password goes through a file, so its bytes need no shell quoting. No newline is added, as
  // the command would take it for part of the password.
  fs::path input = dir.path / "password";
  write_file(input, Bytes(password.begin(), password.end()));
  // The flags mirror stretch_password: -v 13 and -l 32 match its version and output length, and -k
  // counts KiB. With -r the output is the bare hash in hex. The salt stands in single quotes, so
  // it must not contain one.
  std::string command = "argon2 '" + std::string(salt) + "' -id -v 13 -l 32 -r -t " + std::to_string(s.passes) +
                        " -k " + std::to_string(s.memory_kib) + " -p " + std::to_string(s.lanes) + " < " + input.string();
  std::string out = test_support::command_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(LockOracle, Argon2CommandStretchesTheSameKey) {
  TempDir dir;
  // Exactly 16 characters: text_salt would cut a longer text, while the command would use all of
  // it and derive another key.
  const std::string salt = "a salt of sixtee";
  // The rows take in the memory floor for one lane (8) and for sixteen (128), several lanes and
  // passes, and a password beyond ASCII.
  const std::pair<std::string, Argon2Settings> cases[] = {
      {"pw", {8, 1, 1}},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91 password", {1024, 3, 1}},
      {"four lanes", {256, 2, 4}},
      {"sixteen lanes", {128, 1, 16}},
      {"at the engine's settings", kEngineArgon2Settings},
  };
  for (const auto& [password, settings] : cases) {
    SCOPED_TRACE(password);
    auto key = stretch_password(bytes_of(password), text_salt(salt), settings);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(core::hex_encode(key->key()), argon2_command(dir, password, salt, settings));
  }
}

TEST(LockOracle, PyNaClOpensTheSealedKey) {
  TempDir dir;
  CopyKey copy_key = test_key(5);
  const std::string password = "open \xC3\xA9 sesame";
  // The oracle is given just the password and the path, so the random salt and these costs have to
  // come from the file.
  auto key = stretch_password(bytes_of(password), *random_salt(), {1024, 2, 1});
  ASSERT_TRUE(key);
  write_file(dir.path / "lock", lock_with(5, *key, copy_key));
  EXPECT_EQ(oracle("unlock " + core::hex_encode(bytes_of(password)) + " " + (dir.path / "lock").string()),
            key_hex(copy_key) + "\n");
}

}  // namespace
}  // namespace tarnik::kept
