// The password key: PBKDF2 against RFC 6070 (HMAC-SHA1) and RFC 7914 (HMAC-SHA256) and against
// `openssl kdf`; the two stages against the backup builder (OpenSSL's own PBKDF2); and the cancel
// flag, read before any hashing and inside the round loops of either stage.
#include "engine/backup-crypto/password_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "engine/backup-crypto/test_sources.hpp"
#include "tests/support/refused_digests.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;

// One whole derivation as hex, under a flag that is never set, so a failure here cannot be a
// cancellation.
std::string pbkdf2_hex(HmacDigest digest, std::string_view password, std::string_view salt, std::uint32_t rounds,
                       std::size_t length) {
  std::atomic<bool> cancel{false};
  Bytes out(length);
  EXPECT_TRUE(pbkdf2_hmac(digest, core::as_bytes(password), core::as_bytes(salt), rounds, out, cancel));
  return core::hex_encode(out);
}

// The lengths exercise the block handling: 16 bytes cut a SHA-1 block short, 20 fill one, 25 take
// 5 bytes of a second, and 64 are two whole SHA-256 blocks.
TEST(Pbkdf2, PublishedVectors) {
  using namespace std::string_view_literals;
  // The string_view fields keep the full length of the case with zero bytes inside: 9 bytes of
  // password and 5 of salt, where a C string would end at the zero.
  struct Case {
    HmacDigest digest;
    std::string_view password, salt;
    std::uint32_t rounds;
    std::size_t length;
    const char* expected;
  } cases[] = {
      {HmacDigest::Sha1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {HmacDigest::Sha1, "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {HmacDigest::Sha1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {HmacDigest::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {HmacDigest::Sha1, "pass\0word"sv, "sa\0lt"sv, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
      {HmacDigest::Sha256, "passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {HmacDigest::Sha256, "Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(pbkdf2_hex(c.digest, c.password, c.salt, c.rounds, c.length), c.expected);
  }
}

TEST(Pbkdf2, AgreesWithOpenssl) {
  using namespace std::string_view_literals;
  // A password longer than the hash block is hashed first; 0 rounds count as 1.
  std::string long_password(100, 'p');
  // A byte that is not valid UTF-8 shows that the password is taken as raw bytes; the command gets
  // it as hex for the same reason.
  long_password[50] = '\xff';
  for (auto [digest, name] : {std::pair{HmacDigest::Sha1, "SHA1"}, std::pair{HmacDigest::Sha256, "SHA256"}}) {
    for (const std::string& password : {std::string("correct horse"), long_password}) {
      std::string expected = command_output(fmt::format("openssl kdf -keylen 32 -kdfopt digest:{} -kdfopt hexpass:{} "
                                             "-kdfopt hexsalt:0011223344556677 -kdfopt iter:1000 PBKDF2",
                                             name, core::hex_encode(core::as_bytes(password))));
      // The tool prints hex pairs split by colons, then a newline. Decoding and encoding again
      // below evens out the letter case.
      std::erase(expected, ':');
      std::erase(expected, '\n');
      EXPECT_EQ(pbkdf2_hex(digest, password, "\x00\x11\x22\x33\x44\x55\x66\x77"sv, 1000, 32),
                core::hex_encode(*core::hex_decode(expected)))
          << name;
    }
  }
  EXPECT_EQ(pbkdf2_hex(HmacDigest::Sha1, "password", "salt", 0, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
}

// Only the round counts matter to the tests that use this; the salts are fixed filler.
Keybag keybag_with(std::uint32_t dpic, std::uint32_t iter) { return Keybag{Bytes(20, 1), Bytes(20, 2), dpic, iter, 1, {}}; }

TEST(AppleKey, TwoStagesAsTheBuilderMakesThem) {
  // One round ends the loop of pbkdf2_block on its first pass; three make it add two further
  // values.
  for (std::uint32_t iter : {1u, 3u}) {
    // The umlauts and the trailing space must reach the hash byte for byte: trimming or converting
    // the password would give another key.
    auto backup = test_support::build_backup({}, {.password = "pässwörd ", .second_stage_rounds = iter});
    auto keybag = parse_keybag(backup.keybag);
    ASSERT_TRUE(keybag);
    std::atomic<bool> cancel{false};
    auto key = derive_apple_key(core::as_bytes("pässwörd "), *keybag, cancel);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(bytes_of(key->bytes()), backup.apple_key) << iter;
  }
}

TEST(AppleKey, ZeroRoundsAndCancel) {
  std::atomic<bool> cancel{true};
  for (auto keybag : {keybag_with(0, 5), keybag_with(5, 0)})  // checked before the cancel flag
    EXPECT_EQ(error_of(derive_apple_key(core::as_bytes("pw"), keybag, cancel)).detail(), "keybag iteration count is zero");
  // Set before the call: answered before any hashing, so four billion rounds cost nothing.
  EXPECT_EQ(error_of(derive_apple_key(core::as_bytes("pw"), keybag_with(UINT32_MAX, UINT32_MAX), cancel)).kind(),
            BackupError::Kind::Cancelled);

  // Set while either stage runs: the round loop notices.
  for (auto keybag : {keybag_with(UINT32_MAX, 1), keybag_with(1, UINT32_MAX)}) {
    // Each keybag needs a fresh flag, since the last one stays set. The first keybag holds the
    // derivation in stage one; the second gets through stage one's single round and is held in
    // stage two.
    std::atomic<bool> later{false};
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      later = true;
    });
    auto key = derive_apple_key(core::as_bytes("pw"), keybag, later);
    // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    setter.join();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), BackupError::Kind::Cancelled);
  }

  // A cancelled derivation leaves nothing of its output.
  Bytes out(32, 0xAA);
  // The flag is still set from the top of the test. It is seen at round 256 of 300, before the
  // first block is copied to out, so the zeros in place of 0xAA come from the wipe alone.
  auto stopped = pbkdf2_hmac(HmacDigest::Sha256, core::as_bytes("pw"), core::as_bytes("salt"), 300, out, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), BackupError::Kind::Cancelled);
  EXPECT_EQ(out, Bytes(32, 0));
}

TEST(AppleKey, OpenSslFailingIsIoNotAThrow) {
  test_support::RefusedDigests refused;
  std::atomic<bool> cancel{false};
  Bytes out(32, 0xAA);
  auto stopped = pbkdf2_hmac(HmacDigest::Sha1, core::as_bytes("pw"), core::as_bytes("salt"), 300, out, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), BackupError::Kind::Io);
  EXPECT_EQ(out, Bytes(32, 0));
  auto key = derive_apple_key(core::as_bytes("pw"), keybag_with(5, 5), cancel);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), BackupError::Kind::Io);
  // The HMAC named is the first stage's: its failure ends the derivation before the SHA-1 stage.
  EXPECT_EQ(key.error().text(), "reading the kept copy failed: HMAC-SHA-256 could not be computed");
}

}  // namespace
}  // namespace tarnik::backup
