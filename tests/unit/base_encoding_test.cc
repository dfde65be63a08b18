/*
 * Tests the base64 and hex codecs together with the random, string and quoting helpers next to
 * them. Base64 is checked on standard vectors, on random data of many lengths, and on strict
 * rejection of malformed text, with errors that name the byte offset. Hex decoding accepts both
 * letter cases and rejects odd lengths. The string tests pin down what TrimSpace counts as white
 * space, how Split keeps empty pieces, which forms ParseDecimal accepts, and how Quote escapes
 * control, invalid and invisible characters.
 */
#include "base/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"

namespace meshkeep::base {
namespace {

using ::testing::StartsWith;

TEST(Base64Test, StandardVectors) {
  struct Row {
    const char* raw;
    const char* encoded;
  };
  // The last two rows expect '/' and '+' in the output, which checks the standard alphabet rather
  // than the URL one.
  const Row rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8="},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(Base64Encode(r.raw), r.encoded);
    auto back = Base64Decode(r.encoded);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r.raw);
  }
}

TEST(Base64Test, KeySizedValuesRoundTrip) {
  // 32 bytes is a WireGuard key; 31 and 33 must keep their own length.
  for (size_t n : {31u, 32u, 33u, 64u}) {
    SCOPED_TRACE(n);
    auto raw = RandomBytes(n);
    ASSERT_TRUE(raw);
    const std::string text = Base64Encode(*raw);
    // Each started group of three bytes becomes four characters: 31, 32 and 33 bytes all give 44,
    // and 64 gives 88.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->size(), n);
    EXPECT_EQ(*back, *raw);
  }
  // A 32-byte value ends in one '=' and a 31-byte value in two, so the padding tells the decoder
  // the exact length.
  EXPECT_EQ(Base64Encode(std::string(32, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(Base64Encode(std::string(31, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
}

TEST(Base64Test, EveryLengthRoundTrips) {
  // Lengths 0 to 69 cover each remainder modulo 3 many times.
  for (size_t n = 0; n < 70; ++n) {
    auto raw = RandomBytes(n);
    ASSERT_TRUE(raw);
    auto back = Base64Decode(Base64Encode(*raw));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, *raw) << n;
  }
}

// Padding must complete the last group and end the text, and only the standard alphabet is
// allowed. A single character left over after full groups is invalid.
TEST(Base64Test, StrictDecodingRejectsSloppyText) {
  for (const char* in : {
           "Zg",            // missing padding
           "Zm8",           // missing padding
           "Zg=",           // half the padding
           "Z===",          // too much padding
           "=",             // padding alone
           "Zm9vYg==Zg==",  // data after the padding
           "Zm9vYg==x",     // junk after the padding
           "Zm9v YmFy",     // blank inside
           " Zm9v",         // leading blank
           "Zm9v-_",        // URL alphabet
           "Zm9v\x80",      // not ASCII
           "A",             // a lone character
           "AAAAA",         // one too many
       }) {
    SCOPED_TRACE(in);
    auto r = Base64Decode(in);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("illegal base64 data at input byte "));
  }
  // The offset is that of the first bad character: '!' at byte 4, and '=' at byte 0 because
  // padding cannot start a group.
  EXPECT_EQ(Base64Decode("Zm9v!mFy").error().message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(Base64Decode("=AAA").error().message(), "illegal base64 data at input byte 0");
}

TEST(Base64Test, LineBreaksAreSkipped) {
  // Carriage returns and newlines are skipped anywhere, even between the two padding characters,
  // and they do not count against the padding rules.
  auto r = Base64Decode("Zm9v\nYmFy\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "foobar");
  auto padded = Base64Decode("Zm9vYg=\n=");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "foob");
}

TEST(HexTest, EncodesLowerCaseAndDecodesBothCases) {
  EXPECT_EQ(HexEncode(""), "");
  // Output is lower case with two characters per byte, keeping leading zeros.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  auto lower = HexDecode("0001abff");
  auto upper = HexDecode("0001ABFF");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*upper, *lower);
  auto raw = RandomBytes(16);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*HexDecode(HexEncode(*raw)), *raw);
}

TEST(HexTest, RejectsOddLengthAndForeignCharacters) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Only the start of each message is compared, so any detail after it may vary.
  const Row rows[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte"},
      {"0g", "encoding/hex: invalid byte"},
      {"00 1", "encoding/hex: invalid byte"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto d = HexDecode(r.in);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().message(), StartsWith(r.want));
  }
}

TEST(RandomTest, HexHasTheAskedLengthAndVaries) {
  // RandomHex(16) gives 32 characters, so its argument counts bytes, not characters; asking for
  // zero bytes succeeds with an empty result.
  auto a = RandomHex(16);
  auto b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Row {
    std::string in;
    std::string want;
  };
  // White space includes Unicode spaces and separators such as the no-break, ideographic, line and
  // paragraph separators, but not the zero-width space. Bytes that do not form a complete UTF-8
  // sequence are kept as they are.
  const Row rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  10.1.0.0/16 ", "10.1.0.0/16"},
      {"\u00a0x\u0085", "x"},
      {"\u3000x\u2028\u2029", "x"},
      {"\u2000\u200ax\u202f\u205f\u1680", "x"},
      {"a b", "a b"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xc2x", "\xc2x"},      // a lone lead byte is kept
      {"x\xe3\x80", "x\xe3\x80"},
  };
  for (const Row& r : rows) {
    // Inputs are quoted so that invisible characters show up in failure output.
    SCOPED_TRACE(Quote(r.in));
    EXPECT_EQ(TrimSpace(r.in), r.want);
  }
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  // Splitting yields one more piece than there are separators, even for the empty string.
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
}

TEST(StringsTest, ParseDecimal) {
  struct Row {
    const char* in;
    bool ok;
    int64_t want;
  };
  // Only an optional sign followed by decimal digits is accepted, with leading zeros allowed and
  // no blanks around it. The whole int64 range parses and one past it fails; the output value is
  // not checked on failure.
  const Row rows[] = {
      {"0", true, 0},
      {"51820", true, 51820},
      {"+7", true, 7},
      {"-7", true, -7},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    int64_t v = 0;
    EXPECT_EQ(ParseDecimal(r.in, v), r.ok);
    if (r.ok) {
      EXPECT_EQ(v, r.want);
    }
  }
}

TEST(QuoteTest, EscapesLikeGoQ) {
  struct Row {
    std::string in;
    const char* want;
  };
  const Row rows[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\xff", R"("\xff")"},
      {"\u2028", R"("\u2028")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u3000", R"("\u3000")"},
      {"abc\u202edef", R"("abc\u202edef")"},
      {"\u2066x\u2069", R"("\u2066x\u2069")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001F600 \u4e16", "\"\U0001F600 \u4e16\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(Quote(r.in), r.want);
  }
}

}  // namespace
}  // namespace meshkeep::base
