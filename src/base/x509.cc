/*
 * Creates a P-256 certificate authority and server certificates signed by it, computes and
 * normalizes SHA-256 public-key pins, and checks a presented chain against a pin, all through
 * OpenSSL. Objects are held in unique_ptr owners, so each early return frees what was allocated.
 * CreateAuthority and IssueServerCertificate follow one path: a fresh key from NewP256Key, a
 * skeleton from NewCert, issuer name and public key set, extensions added by AddExt, then signing
 * and PEM encoding. PinOf hashes the DER public key, and VerifyChainPin compares that hash against
 * each chain certificate before running OpenSSL's verifier with the match as the sole trust
 * anchor.
 */
#include "base/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::base {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// OpenSSL's own reason for the last failure, or what we were doing.
Error OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's error queue and the clear drops the
  // rest, so a later failure is never reported with a stale reason left behind here.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer aims into the BIO's own buffer; the string copies it before the caller's BioPtr
  // frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(OpenSSLError("encode certificate"));
  return BioText(bio.get());
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSSLError("encode private key"));
  }
  return BioText(bio.get());
}

Result<CertPtr> ParseCert(std::string_view pem) {
  // The memory BIO reads pem in place without copying, so pem must stay alive until the BIO is
  // freed at the end of this function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return Fail(OpenSSLError("no certificate found"));
  return cert;
}

Result<KeyPtr> ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // No passphrase callback: an encrypted key is refused, never prompted for.
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(
                       bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                 : nullptr,
             &EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("no private key found"));
  return key;
}

Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("generate P-256 key"));
  return key;
}

// A fresh certificate with a random 127-bit serial, the subject's common
// name and validity from now - kCertBackdate to now + validity.
Result<CertPtr> NewCert(std::string_view common_name, Time now, Duration validity) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return Fail(OpenSSLError("create certificate"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // A 127-bit random value is always below 2^127, so its DER INTEGER is positive and fits in 16
  // octets without a sign byte.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail(OpenSSLError("certificate serial"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("certificate subject"));
  }
  // Seconds only; the nanoseconds of now are dropped. Example: now.Unix() = 1000000 with the
  // one-hour backdate gives from = 996400, and a 30-day validity gives until = 1000000 + 2592000 =
  // 3592000.
  const time_t from = static_cast<time_t>(now.Unix() - kCertBackdate / kSecond);
  const time_t until = static_cast<time_t>(now.Unix() + validity / kSecond);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), until)) {
    return Fail(OpenSSLError("certificate validity"));
  }
  return cert;
}

Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No config database is attached, so extension values that refer to config sections fail instead
  // of being looked up. Issuer and subject are set so that "hash" and "keyid:always" can read the
  // keys; callers therefore set the public key before calling this.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), &X509_EXTENSION_free);
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return Fail(OpenSSLError(std::string("extension ") + value));
  return {};
}

// Host names as a certificate may carry them: letters, digits, '-', '.' and
// '_'. Anything else (a host name typed with a space or a comma) is left out
// rather than smuggled into an extension.
bool UsableDNSName(std::string_view name) {
  // 253 is the longest a DNS name can be in text form.
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> gens(
      sk_GENERAL_NAME_new_null(), [](GENERAL_NAMES* g) { sk_GENERAL_NAME_pop_free(g, GENERAL_NAME_free); });
  if (!gens) return Fail(OpenSSLError("subject alternative names"));
  std::vector<std::string> seen;
  for (const std::string& raw : names) {
    // An IP address is rewritten in IP's own string form, so two spellings that map to the same
    // text are dropped as duplicates below.
    std::string name(TrimSpace(raw));
    if (IP::Parse(name)) {
      name = IP::Parse(name)->String();
    } else if (!UsableDNSName(name)) {
      continue;
    }
    // Duplicates are checked after trimming and normalizing, with a linear scan. Example: {"
    // node-1 ", "node-1"} yields a single DNS entry.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    // gen is owned here until it is pushed onto gens, which is why each failure path below frees
    // it by hand.
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) return Fail(OpenSSLError("subject alternative name"));
    if (IP::Parse(name)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
      if (!ip) {
        GENERAL_NAME_free(gen);
        return Fail(OpenSSLError("subject alternative name " + Quote(name)));
      }
      // set0 hands ownership of ip to gen, so ip is not freed separately.
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gen);
        return Fail(OpenSSLError("subject alternative name " + Quote(name)));
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(gens.get(), gen);
  }
  // When no name survives the filtering, no extension is added at all, rather than an empty one.
  if (sk_GENERAL_NAME_num(gens.get()) == 0) return {};
  // The stack is encoded into a new non-critical extension; gens itself is still freed by its
  // owner.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(OpenSSLError("subject alternative names"));
  }
  return {};
}

// This is true for an empty string; NormalizePin checks the length of 64 first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

Result<CertAndKey> CreateAuthority(std::string_view common_name, Time now, Duration validity) {
  auto key = NewP256Key();
  if (!key) return Fail(key.error());
  auto cert = NewCert(common_name, now, validity);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  // Being self-signed, the issuer name is the certificate's own subject. The key must be set
  // before AddExt, because "hash" reads it.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1 || X509_set_pubkey(c, key->get()) != 1) {
    return Fail(OpenSSLError("create authority"));
  }
  // pathlen:0 lets this authority sign end-entity certificates but no further CA.
  MK_TRY(AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  MK_TRY(AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  // The subject key identifier is what "keyid:always" in issued server certificates copies, so it
  // must exist.
  MK_TRY(AddExt(c, c, NID_subject_key_identifier, "hash"));
  // Signing comes after every extension, because the signature covers them.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return Fail(OpenSSLError("sign authority"));
  auto cert_pem = CertPem(c);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return Fail(key_pem.error());
  return CertAndKey{std::move(*cert_pem), std::move(*key_pem)};
}

Result<CertAndKey> IssueServerCertificate(const CertAndKey& authority, std::string_view common_name,
                                          const std::vector<std::string>& names, Time now,
                                          Duration validity) {
  auto ca = ParseCert(authority.cert_pem);
  if (!ca) return Wrap("load authority certificate", ca.error());
  auto ca_key = ParseKey(authority.key_pem);
  if (!ca_key) return Wrap("load authority key", ca_key.error());
  // Checking the pair up front gives a clear message instead of issuing a certificate that would
  // never verify; the clear discards what the check queued.
  if (X509_check_private_key(ca->get(), ca_key->get()) != 1) {
    ERR_clear_error();
    return Fail("authority key does not match its certificate");
  }
  auto key = NewP256Key();
  if (!key) return Fail(key.error());
  auto cert = NewCert(common_name, now, validity);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  // The issuer name comes from the authority's subject, which is what chain building matches
  // against.
  if (X509_set_issuer_name(c, X509_get_subject_name(ca->get())) != 1 || X509_set_pubkey(c, key->get()) != 1) {
    return Fail(OpenSSLError("create server certificate"));
  }
  MK_TRY(AddExt(c, ca->get(), NID_basic_constraints, "critical,CA:FALSE"));
  MK_TRY(AddExt(c, ca->get(), NID_key_usage, "critical,digitalSignature"));
  MK_TRY(AddExt(c, ca->get(), NID_ext_key_usage, "serverAuth"));
  MK_TRY(AddExt(c, ca->get(), NID_authority_key_identifier, "keyid:always"));
  MK_TRY(AddSubjectAltNames(c, names));
  if (X509_sign(c, ca_key->get(), EVP_sha256()) <= 0) return Fail(OpenSSLError("sign server certificate"));
  auto leaf_pem = CertPem(c);
  if (!leaf_pem) return Fail(leaf_pem.error());
  auto ca_pem = CertPem(ca->get());
  if (!ca_pem) return Fail(ca_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return Fail(key_pem.error());
  // The PEM texts are concatenated leaf first, then the authority, matching CertAndKey's chain
  // order.
  return CertAndKey{*leaf_pem + *ca_pem, std::move(*key_pem)};
}

std::string PinOf(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d allocates the encoding itself; it is released with OPENSSL_free after
  // hashing. Each failure yields an empty string.
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> PinOfPem(std::string_view cert_pem) {
  auto cert = ParseCert(cert_pem);
  if (!cert) return Fail(cert.error());
  std::string pin = PinOf(cert->get());
  if (pin.empty()) return Fail("hash public key");
  return pin;
}

Result<std::string> NormalizePin(std::string_view text) {
  std::string_view t = TrimSpace(text);
  const std::string where = "invalid pin " + Quote(text);
  // The prefix is case-sensitive. Example: "  sha256:ABC…" with 64 hex digits is trimmed, loses
  // the prefix and is returned lower-cased; the error quotes the text as typed.
  if (t.starts_with("sha256:")) t.remove_prefix(7);
  if (t.size() != 64 || !IsHex(t)) return Fail(where + ": expected 64 hexadecimal digits");
  return ToLower(t);
}

std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  // The extension is decoded into a new stack owned here and freed at the end; entries of other
  // types are skipped.
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!gens) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      char text[INET6_ADDRSTRLEN] = {};
      // Only 4- or 16-byte addresses are printed; any other length is skipped silently.
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text)) {
        out.push_back(std::string("IP:") + text);
      }
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

Status VerifyChainPin(STACK_OF(X509) * chain, std::string_view pin, Time now, std::string* seen) {
  // A null chain is treated as an empty one.
  const int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) return Fail("the server presented no certificate");
  // The last certificate's pin is computed before the search, so every refusal can report it
  // through seen.
  const std::string top = PinOf(sk_X509_value(chain, n - 1));
  if (seen) *seen = top;
  X509* anchor = nullptr;
  // The search starts at the leaf and stops at the first certificate whose key hash equals pin.
  for (int i = 0; i < n && !anchor; ++i) {
    if (PinOf(sk_X509_value(chain, i)) == pin) anchor = sk_X509_value(chain, i);
  }
  if (!anchor) return Fail("the server's certificate chain leads to the authority with pin " + top);

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  // The store holds only the anchor. The leaf is element 0, and the whole chain is passed as
  // untrusted intermediates.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(chain, 0), chain) != 1) {
    return Fail(OpenSSLError("verify certificate chain"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The pinned certificate is the trust anchor even when it is not a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity is judged at now rather than the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.Unix()));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    // The verify error is read from the context; the queue is cleared so it does not leak into
    // later OpenSSLError calls.
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(std::string("the server's certificate does not verify against the pinned authority: ") +
                X509_verify_cert_error_string(err));
  }
  return {};
}

}  // namespace meshkeep::base
