/*
 * Signs bytes with key pairs made on the spot and checks what verification, key parsing and digest
 * handling accept. One table applies the same changes of text to a signature and to a key, since
 * both must follow one Base64 rule. The next changes the inputs of verification and expects a
 * message for each refusal. The last tests cover key lengths and SHA-256 digests, computed whole
 * and in pieces.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "updater/signature.hpp"

namespace qd::updater {
namespace {

using testing::base64;
using testing::TestSigner;

// The signature and the release key take the one strict reading of Base64, white space around
// the text aside: any other form of the same bytes is no signature and no key.
TEST(UpdateBase64, OnlyTheStrictFormWithWhiteSpaceAroundIt) {
  TestSigner signer;
  const std::string installer = "installer bytes";
  const std::string good = signer.sign(installer);
  const std::string key_text = signer.public_key_base64();
  // These two checks guard the cases below: stray_bits looks for the first "=", and the padding
  // cases need padding to remove or extend.
  ASSERT_EQ(good.substr(good.size() - 2), "==");  // 64 bytes: two symbols of padding
  ASSERT_EQ(key_text.back(), '=');                // 32 bytes: one
  // The last symbol before the padding with a bit set that the bytes do not use.
  const auto stray_bits = [](std::string text) {
    // The first "=" ends the data, so the symbol before it is the last one that carries bits.
    const std::size_t last = text.find('=') - 1;
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Two pads leave four low bits of that symbol unused and one pad leaves two, so the lowest bit
    // is free in both texts. Index 16, "Q", becomes 17, "R", for example. A lenient decoder would
    // still produce the same bytes, which is why the strict one has to refuse it.
    text[last] = alphabet[alphabet.find(text[last]) | 1];
    return text;
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> form;
    bool accepted;
  };
  // The added "Zg==" is a complete group on its own, so it is refused for its place after the
  // padding. The URL-safe "-" is refused even though the length stays right.
  const Case cases[] = {
      {"as written", [](const std::string& t) { return t; }, true},
      {"white space around it", [](const std::string& t) { return " \t\n" + t + "\r\n"; }, true},
      {"one pad short", [](const std::string& t) { return t.substr(0, t.size() - 1); }, false},
      {"one pad too many", [](const std::string& t) { return t + "="; }, false},
      {"a blank inside", [](const std::string& t) { return t.substr(0, 8) + " " + t.substr(8); }, false},
      {"a line break inside", [](const std::string& t) { return t.substr(0, 8) + "\n" + t.substr(8); }, false},
      {"a symbol of the URL-safe alphabet", [](const std::string& t) { return "-" + t.substr(1); }, false},
      {"a group after the padding", [](const std::string& t) { return t + "Zg=="; }, false},
      {"stray bits under the padding", stray_bits, false},
  };
  for (const auto& c : cases) {
    // Names the case in the output of both checks below, the signature's and the key's.
    SCOPED_TRACE(c.name);
    auto verified = verify_update_signature(installer, c.form(good), signer.public_key());
    if (c.accepted) EXPECT_TRUE(verified) << verified.error();
    else EXPECT_EQ(verified ? std::string("verified") : verified.error(), not_base64_message);
    // An accepted form must give back the signer's own key, not just some key. A refused one gives
    // no value, and parsing reports no reason.
    EXPECT_EQ(parse_public_key(c.form(key_text)), c.accepted ? std::optional<PublicKey>(signer.public_key()) : std::nullopt);
  }
}

TEST(UpdateSignature, VerifiesOnlyTheSignedBytesUnderTheKey) {
  TestSigner signer, other;
  const std::string installer = "installer bytes\x01\x02";
  const std::string good = signer.sign(installer);
  const auto key = std::optional<PublicKey>(signer.public_key());
  const std::string fail_text(verification_failed_message);
  std::vector<unsigned char> flipped = signer.sign_raw(installer);
  // One bit changes and the length stays 64, so this signature passes the decoding and length
  // checks and fails in the verification itself.
  flipped[10] ^= 1;
  // The second vector is copied while the first still has all 64 bytes, so removing one and adding
  // one gives 63 and 65.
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
  // Text that is not Base64, a wrong length and a failed verification have separate messages. A
  // missing key gives the same text as a wrong signature. An empty signature decodes to zero
  // bytes, so it is reported for its length and not for its form.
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
  // One byte below and one above the 32 of a key. Both encode to proper Base64, so only the length
  // can refuse them.
  std::vector<unsigned char> short_key(31, 7), long_key(33, 7);
  for (const std::string& bad : {std::string(), base64(short_key), base64(long_key), std::string("not base64")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(UpdateDigest, HexAndComparisons) {
  // Known SHA-256 results for no input and for "abc", which tie the function to the standard and
  // not merely to itself.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the digest of the whole, and an empty piece in between
  // changes nothing.
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex(), sha256_hex("abc"));
  // The digest of "abc" in capitals: valid in form, and equal to the lower-case output only when
  // case is ignored.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(is_sha256_hex(upper));
  EXPECT_TRUE(equal_ignoring_ascii_case(upper, sha256_hex("abc")));
  // Dropping a character leaves 63 and adding one makes 65. The last case keeps 64, so the "g"
  // alone refuses it.
  EXPECT_FALSE(is_sha256_hex(upper.substr(1)));
  EXPECT_FALSE(is_sha256_hex(upper + "0"));
  EXPECT_FALSE(is_sha256_hex("g" + upper.substr(1)));
}

}  // namespace
}  // namespace qd::updater
