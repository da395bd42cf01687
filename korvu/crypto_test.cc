// The same vectors hold for every crypto library korvu is built with: the
// static build runs them against mbedTLS, the Debian build against libcrypto.
#include "korvu/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace korvu::crypto {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

TEST(CryptoTest, Sha256OfKnownTexts) {
  struct Case {
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding spills into a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    Sha256Digest digest{};
    ASSERT_TRUE(Sha256(c.data, digest)) << c.data;
    EXPECT_EQ(Hex(digest), c.hex) << c.data;
  }
}

// RFC 4231's cases: a short key, a key shorter than the data, and keys
// longer than SHA-256's block, which are hashed first.
TEST(CryptoTest, HmacSha256OfTheRfcCases) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    Sha256Digest digest{};
    ASSERT_TRUE(HmacSha256(c.key, c.data, digest)) << c.data;
    EXPECT_EQ(Hex(digest), c.hex) << c.data;
  }
  // A digest serves as the next key, as in TC3's key chain.
  Sha256Digest first{}, second{};
  ASSERT_TRUE(HmacSha256("key", "data", first));
  ASSERT_TRUE(HmacSha256(View(first), "data", second));
  EXPECT_NE(Hex(first), Hex(second));
}

// RFC 4648's cases: each length modulo three, with its padding.
TEST(CryptoTest, Base64OfTheRfcCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(Base64(reinterpret_cast<const unsigned char*>(data.data()), data.size()), text)
        << data;
  }
  // A whole digest stays on one line.
  Sha256Digest digest{};
  digest.fill(0xff);
  EXPECT_EQ(Base64(digest.data(), digest.size()), "//////////////////////////////////////////8=");
}

TEST(CryptoTest, WipeZeroesEveryByte) {
  std::string secret = "a secret key";
  Wipe(secret.data(), secret.size());
  EXPECT_EQ(secret, std::string(12, '\0'));
}

}  // namespace
}  // namespace korvu::crypto
