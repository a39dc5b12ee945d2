/*
 * Checks the base64 and hexadecimal coders against known pairs and a full round trip, and that
 * damaged input gives a result that tests false.
 */
#include "engine/core/encoding.hpp"

#include <gtest/gtest.h>

namespace tarnik::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base64, DecodingSkipsWhiteSpaceAndRefusesDamage) {
  EXPECT_EQ(base64_decode("Zm9v\n\tYmFy\n"), bytes_of("foobar"));
  EXPECT_EQ(base64_decode("Zm9vYg"), bytes_of("foob"));  // padding left off
  // In turn: a lone character, which holds only six bits; the same after a full group; data after
  // a pad; a pad after a full group; one character with three pads; a character outside the
  // alphabet; a second text after padding.
  for (std::string_view bad : {"Z", "Zm9vY", "Zg=a", "Zm9v=", "Z===", "Zm*v", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  // Encoding writes lowercase digits; decoding takes uppercase ones as well.
  EXPECT_EQ(hex_encode(bytes_of("\x01\xAB")), "01ab");
  EXPECT_EQ(hex_decode("01AB"), bytes_of("\x01\xAB"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
}  // namespace tarnik::core
