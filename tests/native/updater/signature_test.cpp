#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "updater/signature.hpp"

namespace qd::updater {
namespace {

using testing::base64;
using testing::TestSigner;

TEST(UpdateBase64, StrictStandardForm) {
  using B = std::vector<unsigned char>;
  struct Case {
    const char* text;
    std::optional<B> bytes;
  };
  const Case cases[] = {
      {"", B{}},
      {"Zg==", B{'f'}},
      {"Zm8=", B{'f', 'o'}},
      {"Zm9v", B{'f', 'o', 'o'}},
      {"+/+/", B{0xfb, 0xff, 0xbf}},
      {"Zg", std::nullopt},        // padding left out
      {"Zm8", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zh==", std::nullopt},      // stray bits under the padding
      {"Zm9=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm 9v", std::nullopt},
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"Zm9v\n", std::nullopt},    // trimming is the caller's
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(UpdateSignature, VerifiesOnlyTheSignedBytesUnderTheKey) {
  TestSigner signer, other;
  const std::string installer = "installer bytes\x01\x02";
  const std::string good = signer.sign(installer);
  const auto key = std::optional<PublicKey>(signer.public_key());
  const std::string fail_text(verification_failed_message);
  std::vector<unsigned char> flipped = signer.sign_raw(installer);
  flipped[10] ^= 1;
  std::vector<unsigned char> sig63 = signer.sign_raw(installer), sig65 = sig63;
  sig63.pop_back();
  sig65.push_back(0);
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::optional<PublicKey> key;
    std::string message;  // empty: verifies
  };
  const Case cases[] = {
      {"good", installer, good, key, ""},
      {"line feed after it", installer, good + "\n", key, ""},
      {"blanks around it", installer, "  \t" + good + " \r\n", key, ""},
      {"one byte of data changed", installer + "x", good, key, fail_text},
      {"empty data", "", good, key, fail_text},
      {"signature bit flipped", installer, base64(flipped), key, fail_text},
      {"another key", installer, good, other.public_key(), fail_text},
      {"no key in this build", installer, good, std::nullopt, fail_text},
      {"without its padding", installer, unpadded, key, std::string(not_base64_message)},
      {"not Base64", installer, "not a signature!", key, std::string(not_base64_message)},
      {"63 bytes", installer, base64(sig63), key, std::string(not_64_bytes_message)},
      {"65 bytes", installer, base64(sig65), key, std::string(not_64_bytes_message)},
      {"empty", installer, "", key, std::string(not_64_bytes_message)},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(c.data, c.signature, c.key);
    if (c.message.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error();
    else EXPECT_EQ(r ? std::string("verified") : r.error(), c.message) << c.name;
  }
}

TEST(UpdateSignature, PublicKeySetting) {
  TestSigner signer;
  EXPECT_EQ(parse_public_key(signer.public_key_base64()), signer.public_key());
  std::vector<unsigned char> short_key(31, 7), long_key(33, 7);
  for (const std::string& bad : {std::string(), base64(short_key), base64(long_key), std::string("not base64")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(UpdateDigest, HexAndComparisons) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex(), sha256_hex("abc"));
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(is_sha256_hex(upper));
  EXPECT_TRUE(equal_ignoring_ascii_case(upper, sha256_hex("abc")));
  EXPECT_FALSE(is_sha256_hex(upper.substr(1)));
  EXPECT_FALSE(is_sha256_hex(upper + "0"));
  EXPECT_FALSE(is_sha256_hex("g" + upper.substr(1)));
}

}  // namespace
}  // namespace qd::updater
