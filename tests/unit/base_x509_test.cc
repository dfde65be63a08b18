/*
 * Tests certificate helpers against a throwaway authority and the server certificate it issues,
 * both valid for a year from a fixed instant. ChainOf turns PEM text into an OpenSSL stack as a
 * peer would present it, and NewCluster builds the authority and server pair. The openssl command,
 * when installed, computes an independent digest to compare pins against. Covered are pin
 * computation and normalising, the subject alternative names in a server certificate, chain
 * verification against a pinned authority with its time checks, and refusal of a key that does not
 * belong to its certificate.
 */
#include "base/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>

#include "base/process.h"
#include "base/strings.h"
#include "config/authority.h"
#include "support/files.h"

namespace meshkeep::base {
namespace {

using meshkeep::testing::TempDir;
using meshkeep::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exactly 365 days, leap years ignored.
constexpr Duration kYear = int64_t{365} * 24 * 3600 * kSecond;
const Time kNow = Time::FromUnix(1'800'000'000, 0);

using Chain = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

// Every certificate of a PEM text, in order, as a server would send them.
Chain ChainOf(const std::string& pem) {
  // The stack owns its certificates: the deleter frees each one with X509_free and then frees the
  // stack itself.
  Chain chain(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  return chain;
}

Chain Concat(const std::string& a, const std::string& b) {
  return ChainOf(a + b);
}

struct Cluster {
  CertAndKey ca;
  CertAndKey server;
};

// The default names cover an IP address, a host name and loopback. EXPECT is used instead of
// ASSERT because a gtest helper that returns a value cannot use ASSERT.
Cluster NewCluster(std::vector<std::string> names = {"10.99.0.1", "node-a", "127.0.0.1"}) {
  auto ca = CreateAuthority("test cluster", kNow, kYear);
  EXPECT_TRUE(ca) << ca.error().message();
  auto server = IssueServerCertificate(*ca, "node a", names, kNow, kYear);
  EXPECT_TRUE(server) << server.error().message();
  return {*ca, *server};
}

std::string Openssl(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.separate_stderr = true;
  auto r = RunProcess(argv, options);
  // Standard error is kept apart, so the returned text is only what the command printed, and on
  // failure it is reported together with argv[1].
  EXPECT_TRUE(r && r->ok()) << argv[1] << ": " << (r ? r->error_output : r.error().message());
  return r ? r->output : "";
}

TEST(X509Test, PinIsTheSha256OfTheAuthoritysPublicKeyInfo) {
  if (!LookPath("openssl")) GTEST_SKIP() << "no openssl command to compute the pin independently";
  const Cluster c = NewCluster();
  TempDir tmp;
  WriteFile(tmp / "ca.crt", c.ca.cert_pem);
  WriteFile(tmp / "pub.pem", Openssl({"openssl", "x509", "-in", tmp / "ca.crt", "-pubkey", "-noout"}));
  Openssl({"openssl", "pkey", "-pubin", "-in", tmp / "pub.pem", "-outform", "DER", "-out", tmp / "pub.der"});
  // With -r, dgst prints the hex digest, a space and the file name, so the text before the first
  // space is the pin. SHA-256 gives 32 bytes, which is 64 hex digits.
  const std::string digest = Openssl({"openssl", "dgst", "-sha256", "-r", tmp / "pub.der"});
  const std::string expected = digest.substr(0, digest.find(' '));

  EXPECT_EQ(PinOfPem(c.ca.cert_pem).value(), expected);
  EXPECT_EQ(expected.size(), 64u);
  // The server's chain ends with the authority, so the pin can be computed
  // from what a client is sent; the leaf's own key has another pin.
  EXPECT_EQ(
      PinOfPem(c.server.cert_pem.substr(c.server.cert_pem.find("-----END CERTIFICATE-----") + 26)).value(),
      expected);
  EXPECT_NE(PinOfPem(c.server.cert_pem).value(), expected);
}

TEST(X509Test, NormalizePin) {
  const std::string hex(64, 'a');
  // Normalising lowercases the digits, drops a "sha256:" prefix and trims surrounding whitespace.
  // Any length other than 64, a non-hex digit, or another algorithm's prefix is refused with the
  // same message.
  EXPECT_EQ(NormalizePin(hex).value(), hex);
  EXPECT_EQ(NormalizePin("sha256:" + std::string(64, 'A')).value(), hex);
  EXPECT_EQ(NormalizePin("  " + hex + "\n").value(), hex);
  for (const std::string& bad : {std::string(""), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", "sha1:" + hex}) {
    SCOPED_TRACE(bad);
    auto r = NormalizePin(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("expected 64 hexadecimal digits"));
  }
}

TEST(X509Test, ServerCertificateCarriesTheNodesNames) {
  const auto names = config::NodeCertNames("10.99.0.7", "198.51.100.2:51820", "node-b");
  EXPECT_THAT(names, ElementsAre("10.99.0.7", "198.51.100.2", "node-b", "127.0.0.1"));
  EXPECT_THAT(config::NodeCertNames("10.99.0.7", "vpn.example.org:51820", "node-b"),
              ElementsAre("10.99.0.7", "vpn.example.org", "node-b", "127.0.0.1"));
  EXPECT_THAT(config::NodeCertNames("10.99.0.7", "", ""), ElementsAre("10.99.0.7", "127.0.0.1"));

  // Duplicates dropped, IPv6 kept, names that could not be a host name left out.
  const Cluster c = NewCluster({"10.99.0.7", "vpn.example.org", "node-b", "127.0.0.1", "127.0.0.1",
                                "2001:db8::1", "bad name,DNS:evil", ""});
  // A server certificate's PEM holds the leaf first and then the authority. Each name becomes IP:
  // or DNS: depending on whether it parses as an address, and the authority carries no names.
  Chain chain = ChainOf(c.server.cert_pem);
  ASSERT_EQ(sk_X509_num(chain.get()), 2);
  EXPECT_THAT(
      SubjectAltNames(sk_X509_value(chain.get(), 0)),
      ElementsAre("IP:10.99.0.7", "DNS:vpn.example.org", "DNS:node-b", "IP:127.0.0.1", "IP:2001:db8::1"));
  EXPECT_THAT(SubjectAltNames(sk_X509_value(chain.get(), 1)), ElementsAre());
}

TEST(X509Test, VerifyChainPinAcceptsOnlyTheClustersAuthority) {
  const Cluster mine = NewCluster();
  const Cluster other = NewCluster();
  const std::string my_pin = PinOfPem(mine.ca.cert_pem).value();
  const std::string other_pin = PinOfPem(other.ca.cert_pem).value();
  // "-----END CERTIFICATE-----" is 25 characters, so adding 26 also takes the newline after it.
  // Cutting there keeps only the first block, the leaf.
  const std::string my_leaf =
      mine.server.cert_pem.substr(0, mine.server.cert_pem.find("-----END CERTIFICATE-----") + 26);
  const std::string other_leaf =
      other.server.cert_pem.substr(0, other.server.cert_pem.find("-----END CERTIFICATE-----") + 26);

  EXPECT_TRUE(VerifyChainPin(ChainOf(mine.server.cert_pem).get(), my_pin, kNow));

  struct Case {
    std::string name;
    Chain chain;
    std::string seen;
    std::string error;
  };
  // Each case also checks the pin reported through the optional out-parameter, which tells which
  // authority the chain actually led to. For a bare leaf that is the leaf's own pin; with our
  // authority appended it is ours, yet the foreign leaf still fails to verify against it.
  std::vector<Case> cases;
  // A man in the middle with its own authority.
  cases.push_back(
      {"other authority", ChainOf(other.server.cert_pem), other_pin, "leads to the authority with pin"});
  // ... that appends our authority's certificate to its chain to look right.
  cases.push_back({"other leaf with our authority appended", Concat(other_leaf, mine.ca.cert_pem), my_pin,
                   "does not verify against the pinned authority"});
  // A leaf alone: nothing in the chain has the pinned key.
  cases.push_back(
      {"leaf only", ChainOf(my_leaf), PinOfPem(my_leaf).value(), "leads to the authority with pin"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    auto r = VerifyChainPin(c.chain.get(), my_pin, kNow, &seen);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(seen, c.seen);
  }

  // Validity is checked against the given time, with the backdate for a
  // lagging clock.
  EXPECT_TRUE(
      VerifyChainPin(ChainOf(mine.server.cert_pem).get(), my_pin, Time::FromUnix(kNow.Unix() - 1800, 0)));
  // Validity lasts one year from kNow, so two years later the leaf has expired.
  auto expired = VerifyChainPin(ChainOf(mine.server.cert_pem).get(), my_pin,
                                Time::FromUnix(kNow.Unix() + 2 * 365 * 86400, 0));
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("expired"));

  Chain empty = ChainOf("");
  EXPECT_FALSE(VerifyChainPin(empty.get(), my_pin, kNow));
}

TEST(X509Test, IssueRefusesAMismatchedAuthorityPair) {
  const Cluster a = NewCluster();
  const Cluster b = NewCluster();
  // Pairs the first cluster's certificate with the second cluster's key.
  auto r = IssueServerCertificate({a.ca.cert_pem, b.ca.key_pem}, "x", {"127.0.0.1"}, kNow, kYear);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authority key does not match its certificate");
}

}  // namespace
}  // namespace meshkeep::base
