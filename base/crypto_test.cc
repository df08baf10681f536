/*
 * Checks the hex, SHA-256, UUID and Base64 helpers against fixed vectors and, where the result is
 * random, against a pattern. The cases share no state. Encoders and decoders are tested on the
 * same values, so a change to one side alone shows. Bad input must come back as an error result.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace base {
namespace {

TEST(Crypto, HexKeepsTwoDigitsPerByte) {
  // 0x00 and 0x0a would come out one digit short if leading zeros were dropped.
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000aff10");
  auto decoded = hex_decode("000AFF10");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Crypto, Sha256OfKnownInput) {
  // Nothing, one block and two blocks.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, UuidV4HasVersionAndVariantAndDiffers) {
  // The fourth group starts with 8, 9, a or b because uuid_v4 forces the top two bits of byte 8 to
  // 10: 0xff becomes 0xbf.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, Base64RoundTrip) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"zorv:tok", "em9ydjp0b2s="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded) << c.plain;
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_FALSE(base64_decode("Zg="));
  // Four characters pass the length check, so this one reaches the character check.
  EXPECT_FALSE(base64_decode("Z!=="));
  // Padding only where standard Base64 puts it: at the end, at most two.
  for (const char* text : {"====", "Zg===", "A===", "Zm=v", "=Zm9", "Zg==Zm9v", "Zm9v===="}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

}  // namespace
}  // namespace base
