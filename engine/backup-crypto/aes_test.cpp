// AES key unwrap against RFC 3394's vector for a 256-bit key under a 256-bit key.
#include "engine/backup-crypto/aes.hpp"

#include <gtest/gtest.h>

#include "engine/core/encoding.hpp"

namespace tarnik::backup {
namespace {

TEST(AesKeyUnwrap, Rfc3394Vector) {
  auto kek = *core::hex_decode("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  auto wrapped = *core::hex_decode("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
  std::span<const std::uint8_t, 32> key(kek.data(), 32);

  auto unwrapped = aes_key_unwrap(key, wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(core::hex_encode(unwrapped->span()), "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");

  for (std::size_t i : {0u, 8u, 39u}) {  // the integrity block, and the key
    auto altered = wrapped;
    altered[i] ^= 0x80;
    EXPECT_FALSE(aes_key_unwrap(key, altered)) << i;
  }
  EXPECT_FALSE(aes_key_unwrap(key, std::span(wrapped).first(32)));
}

}  // namespace
}  // namespace tarnik::backup
