#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

TEST(HexDigit, EveryByteHasOneValue) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), want) << "byte " << b;
  }
}

TEST(HexDigit, EveryByteIsWrittenAsTwoLowerCaseDigitsThatReadBack) {
  EXPECT_EQ(encode_hex_lower(""), "");
  EXPECT_EQ(encode_hex_lower(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
  for (int b = 0; b < 256; ++b) {
    const std::string hex = encode_hex_lower(std::string(1, static_cast<char>(b)));
    ASSERT_EQ(hex.size(), 2u);
    EXPECT_EQ(hex_digit_value(hex[0]) * 16 + hex_digit_value(hex[1]), b) << hex;
    for (char c : hex) EXPECT_FALSE(c >= 'A' && c <= 'F') << hex;
  }
}

TEST(PercentDecode, EscapesAndWhatStaysAsItStands) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/path.txt", "plain/path.txt"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%41%42%43", "ABC"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%00x", std::string("\0x", 2)},
      {"%ff", "\xff"},  // any byte, not only UTF-8
      {"100%", "100%"},
      {"%4", "%4"},      // one digit at the very end
      {"a%4", "a%4"},
      {"%41", "A"},      // two digits that end the text
      {"%g1%1g", "%g1%1g"},
      {"%%41", "%A"},    // the first "%" has no digits; the second does
      {"%2541", "%41"},  // decoded once, never twice
      {"+", "+"},        // a plus is a plus outside a form
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.want) << '"' << c.text << '"';
}

TEST(Base64, CanonicalTextsDecode) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"aA==", "h"},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAECAwQ=", std::string("\0\1\2\3\4", 5)},
      {"AP7/", std::string("\x00\xfe\xff", 3)},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"aGVs", "hel"},
      {"aGVsbG8=", "hello"},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    ASSERT_TRUE(got) << '"' << c.text << '"';
    EXPECT_EQ(*got, c.bytes) << '"' << c.text << '"';
    EXPECT_LE(got->size(), base64_decoded_capacity(c.text.size()));
  }
}

TEST(Base64, EachFaultIsNamedWhereItIs) {
  struct Case {
    std::string text;
    Base64Fault fault;
    std::size_t offset;
    unsigned char symbol;
  };
  const Case cases[] = {
      {"aGk", Base64Fault::Length, 0, 0},
      {"aGk=\n", Base64Fault::Length, 0, 0},
      {"aGk==", Base64Fault::Length, 0, 0},
      {"aG k", Base64Fault::Symbol, 2, ' '},
      {"aGk-", Base64Fault::Symbol, 3, '-'},  // the URL-safe alphabet is another encoding
      {"aGk_", Base64Fault::Symbol, 3, '_'},
      {"aGk\x80", Base64Fault::Symbol, 3, 0x80},
      {"aG=k", Base64Fault::Padding, 2, '='},
      {"a===", Base64Fault::Padding, 1, '='},
      {"====", Base64Fault::Padding, 0, '='},
      {"aGk=aGk=", Base64Fault::Padding, 3, '='},
      {"aGl=", Base64Fault::LastSymbol, 2, 'l'},  // "aGk=" is the one text for "hi"
      {"aB==", Base64Fault::LastSymbol, 1, 'B'},
      {"aGk!aB==", Base64Fault::Symbol, 3, '!'},  // the first fault from the start
      // Texts an upload, a release signature or a provider's inline image might carry: each
      // caller refuses them all, only its words for the fault differ.
      {"Zg", Base64Fault::Length, 0, 0},  // padding left out
      {"Zm8", Base64Fault::Length, 0, 0},
      {"Zg=", Base64Fault::Length, 0, 0},
      {"Zg===", Base64Fault::Length, 0, 0},
      {"aG k=", Base64Fault::Length, 0, 0},
      {"Zm 9v", Base64Fault::Length, 0, 0},
      {"Zm9v\n", Base64Fault::Length, 0, 0},  // trimming is the caller's
      {"a Gk=", Base64Fault::Length, 0, 0},
      {"-_-_", Base64Fault::Symbol, 0, '-'},
      {"aG-_", Base64Fault::Symbol, 2, '-'},
      {"Z===", Base64Fault::Padding, 1, '='},
      {"Zg==Zg==", Base64Fault::Padding, 2, '='},
      {"Zh==", Base64Fault::LastSymbol, 1, 'h'},  // stray bits under the padding
      {"Zm9=", Base64Fault::LastSymbol, 2, '9'},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    ASSERT_FALSE(got) << '"' << c.text << '"';
    EXPECT_EQ(got.error().fault, c.fault) << '"' << c.text << '"';
    EXPECT_EQ(got.error().offset, c.offset) << '"' << c.text << '"';
    EXPECT_EQ(got.error().symbol, c.symbol) << '"' << c.text << '"';
  }
}

TEST(Base64, EveryByteValueSurvivesEachPadding) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Encoded by hand here, so the decoder is held to the alphabet, not to an encoder of ours.
  for (int b = 0; b < 256; ++b) {
    const std::string one = {alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='};
    EXPECT_EQ(decode_base64(one).value(), std::string(1, static_cast<char>(b))) << one;
    const std::string two = {alphabet[b >> 2], alphabet[((b & 3) << 4) | (b >> 4)], alphabet[(b & 15) << 2], '='};
    EXPECT_EQ(decode_base64(two).value(), std::string({static_cast<char>(b), static_cast<char>(b)})) << two;
  }
}

TEST(Base64, EncodesTheOneTextThatDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"hi", "aGk="},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\x00\x01\xfe\xff", 4), "AAH+/w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.bytes), c.text) << '"' << c.bytes << '"';

  // Every byte value in every place of a group, at each length the padding depends on.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t shift = 0; shift < 3; ++shift)
    for (std::size_t n = 0; n <= all.size() - shift; ++n) {
      const std::string bytes = all.substr(shift, n);
      const std::string text = encode_base64(bytes);
      EXPECT_EQ(text.size() % 4, 0u);
      EXPECT_EQ(decode_base64(text).value(), bytes) << text;
    }
}

}  // namespace
}  // namespace qd
