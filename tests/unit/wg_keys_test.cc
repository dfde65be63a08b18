/*
 * Tests key generation and public-key derivation: keys are padded base64 of 32 raw bytes, private
 * keys are clamped in the X25519 manner, and derived public keys agree with a published test
 * vector and with `wg pubkey`.
 */
#include "wg/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"

namespace meshkeep::wg {
namespace {

// On bad base64 this records a failure and returns an empty string, so callers' size checks fail
// instead of dereferencing an empty result.
std::string Raw(const std::string& b64) {
  auto raw = base::Base64Decode(b64);
  EXPECT_TRUE(raw) << b64;
  return raw ? *raw : std::string();
}

TEST(KeysTest, KeysAre32ByteBase64AndDiffer) {
  auto a = GenerateKeypair();
  auto b = GenerateKeypair();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  for (const std::string& key : {a->private_key, a->public_key, b->private_key, b->public_key}) {
    // 32 bytes make 10 full three-byte groups plus 2 bytes, which encode to 44 characters ending
    // in one '='.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(Raw(key).size(), 32u);
  }
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_NE(a->private_key, a->public_key);
}

TEST(KeysTest, PrivateKeysAreClamped) {
  for (int i = 0; i < 64; ++i) {
    auto kp = GenerateKeypair();
    ASSERT_TRUE(kp);
    const std::string raw = Raw(kp->private_key);
    ASSERT_EQ(raw.size(), 32u);
    const auto first = static_cast<unsigned char>(raw[0]);
    const auto last = static_cast<unsigned char>(raw[31]);
    // Clamping clears the low three bits of byte 0 and, for byte 31, clears bit 7 and sets bit 6,
    // which puts it in 64..127; 64 rounds make chance passes unlikely.
    EXPECT_EQ(first % 8, 0) << kp->private_key;
    EXPECT_GE(last, 64) << kp->private_key;
    EXPECT_LE(last, 127) << kp->private_key;
    // The public key is the one that belongs to the private key.
    EXPECT_EQ(base::Base64Encode(*PublicKeyFromPrivate(raw)), kp->public_key);
  }
}

TEST(KeysTest, PublicKeyMatchesTheX25519TestVector) {
  // RFC 7748, section 6.1 (Alice); the scalar is clamped on use.
  auto priv = base::HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto pub = PublicKeyFromPrivate(*priv);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(base::HexEncode(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// Any length other than 32 bytes, including empty, is rejected.
TEST(KeysTest, WrongSizedPrivateKeyIsAnError) {
  EXPECT_FALSE(PublicKeyFromPrivate(std::string(31, 'x')));
  EXPECT_FALSE(PublicKeyFromPrivate(std::string(33, 'x')));
  EXPECT_FALSE(PublicKeyFromPrivate(""));
}

TEST(KeysTest, PublicKeyEqualsWhatWgDerives) {
  for (int i = 0; i < 4; ++i) {
    auto kp = GenerateKeypair();
    ASSERT_TRUE(kp);
    // The key travels as an argument, never through a shell word.
    auto r = base::RunProcess({"sh", "-c", "printf '%s\\n' \"$0\" | wg pubkey", kp->private_key});
    ASSERT_TRUE(r) << r.error().message();
    // The shell exits with 127 when a command is not found, so a missing wg skips the test instead
    // of failing it.
    if (r->exited && r->exit_code == 127) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    ASSERT_TRUE(r->ok()) << r->output;
    // wg pubkey prints the key followed by one newline.
    EXPECT_EQ(r->output, kp->public_key + "\n");
  }
}

}  // namespace
}  // namespace meshkeep::wg
