// A small certificate authority and the pin that identifies it (OpenSSL 3).
//
// The pin of an authority is the SHA-256 of its DER SubjectPublicKeyInfo, in
// lower-case hex: it survives a re-issue of the authority's certificate with
// the same key, and it is short enough to travel beside a token. A TLS client
// that knows the pin needs no trust store: it accepts a server whose chain
// leads to a certificate with that key, and nothing else.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace meshkeep::base {

// A certificate (or chain, leaf first) and its private key, both PEM.
struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// Certificates are valid from a little before `now`: a machine whose clock
// lags the issuer's by minutes must still accept them.
inline constexpr Duration kCertBackdate = 60 * 60 * kSecond;

// A new self-signed authority with a fresh ECDSA P-256 key, allowed to sign
// certificates only.
Result<CertAndKey> CreateAuthority(std::string_view common_name, Time now, Duration validity);

// A server certificate for names, signed by authority; a fresh P-256 key.
// Each name that parses as an IP address becomes an IP subject alternative
// name, any other non-empty one a DNS name; duplicates are dropped. The
// returned cert_pem is the chain: the server certificate, then the
// authority's, so a client can compute the pin from what it is sent.
Result<CertAndKey> IssueServerCertificate(const CertAndKey& authority, std::string_view common_name,
                                          const std::vector<std::string>& names, Time now, Duration validity);

// The pin of a certificate's public key.
std::string PinOf(X509* cert);
// The pin of the first certificate of a PEM text.
Result<std::string> PinOfPem(std::string_view cert_pem);

// A pin as typed: 64 hex digits, optionally after "sha256:"; returned in
// lower case without the prefix. Error: "invalid pin <quoted>: ...".
Result<std::string> NormalizePin(std::string_view text);

// The subject alternative names of a certificate: "DNS:<name>" and
// "IP:<address>", in certificate order.
std::vector<std::string> SubjectAltNames(X509* cert);

// Whether the chain a server presented (leaf first) leads to an authority
// whose pin is `pin`: some certificate of the chain has that key, and the
// leaf verifies up to it (signatures, validity at now, CA constraints,
// server purpose) with it as the only trust anchor. No host name is checked:
// the pin alone names the cluster. On refusal, *seen (when given) holds the
// pin of the chain's last certificate, which is what the server claims as
// its authority.
Status VerifyChainPin(STACK_OF(X509) * chain, std::string_view pin, Time now, std::string* seen = nullptr);

}  // namespace meshkeep::base
