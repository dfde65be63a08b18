// PEM files of certificates and keys, read with OpenSSL.
//
// Shared by the daemon (its client-CA bundle) and the command line (the CA
// that an admin trusts, and the admin's own certificate and key), so both
// refuse the same files with the same texts. Plain functions; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/error.h"

namespace meshkeep::base {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate of a PEM file, in file order; other PEM blocks and text
// between them are skipped. An error only when the file cannot be read.
Result<std::vector<X509Ptr>> ReadPemCertificates(const std::string& path);

// Checks that a PEM file holds at least one certificate: the file's read
// error unchanged, or "no certificates found in <path>".
Status LoadCertPoolFromFile(const std::string& path);

// Checks that a certificate chain file and a private key file form one key
// pair: the chain holds a certificate, the key file a private key, and the
// key belongs to the chain's first (leaf) certificate.
Status LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace meshkeep::base
