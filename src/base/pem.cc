/*
 * Reads PEM certificates and private keys with OpenSSL and checks them; the pool and key-pair
 * checks return only a status. OpenForReading wraps the FILE in a FilePtr so that every early
 * return closes it. ReadPemCertificates feeds both checks, and each OpenSSL read or check that can
 * leave entries on the thread's error queue is followed by ERR_clear_error, so no stale error
 * reaches later OpenSSL calls.
 */
#include "base/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>

namespace meshkeep::base {
namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&std::fclose)>;

Result<FilePtr> OpenForReading(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Fail(Error::FromErrno("open " + path, errno));
  return FilePtr(f, &std::fclose);
}

}  // namespace

// Each certificate is owned by an X509Ptr as soon as it is read, so dropping the vector frees them
// all.
Result<std::vector<X509Ptr>> ReadPemCertificates(const std::string& path) {
  auto f = OpenForReading(path);
  if (!f) return Fail(f.error());
  std::vector<X509Ptr> certs;
  while (X509* c = PEM_read_X509(f->get(), nullptr, nullptr, nullptr)) certs.emplace_back(c, &X509_free);
  // The loop ends on the first read that finds no further certificate; that
  // "error" is the normal end of the file.
  ERR_clear_error();
  return certs;
}

// The certificates are read only to be counted and are freed on return.
Status LoadCertPoolFromFile(const std::string& path) {
  auto certs = ReadPemCertificates(path);
  if (!certs) return Fail(certs.error());
  if (certs->empty()) return Fail("no certificates found in " + path);
  return {};
}

Status LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto certs = ReadPemCertificates(cert_file);
  if (!certs) return Fail(certs.error());
  if (certs->empty()) return Fail("no certificates found in " + cert_file);
  auto f = OpenForReading(key_file);
  if (!f) return Fail(f.error());
  // No passphrase callback: an encrypted key is refused, never prompted for.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(
          f->get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
      &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return Fail("no private key found in " + key_file);
  // X509_check_private_key returns 1 only when the key matches the leaf certificate; a mismatch
  // also leaves queue entries, which are cleared before returning.
  if (X509_check_private_key(certs->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match certificate");
  }
  return {};
}

}  // namespace meshkeep::base
