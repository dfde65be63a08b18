// The state hash, the commit digest and quorum-certificate verification.
//
// A secure-mode state is certified by committee members who each sign the
// commit digest: a SHA-256 that binds the state hash (the SHA-256 of a
// canonical byte encoding of the state's content) to the state's place in
// the chain of certified states (epoch, seq, previous state hash). Every node
// must compute the same bytes from equal content, so the encoding below is
// fixed: little-endian 64-bit integers, length-prefixed texts, maps and lists
// in ascending byte order, and none of the chain or bookkeeping fields.
//
// All functions are pure: they read the State they are given, keep nothing and
// take no lock, so any number of threads may call them at once.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// A raw SHA-256 value.
using Sha256Digest = std::array<uint8_t, 32>;

// The state hash: 64 lower-case hex characters of the SHA-256 of the state's
// canonical encoding. Fields outside the encoding (version, epoch, seq, the
// hashes, signatures, last_seen) do not change it.
std::string StatePayloadHashHex(const State& s);

// The message committee members sign for a certified state. Both hashes enter
// as their hex texts (length-prefixed); prev_state_hash is empty for the
// first certified state.
Sha256Digest CommitDigest(uint64_t epoch, uint64_t seq, std::string_view prev_state_hash,
                          std::string_view state_hash);

// Success when the state is not in secure mode, or when its stored state hash
// matches its content and at least `threshold` distinct committee members
// have valid Ed25519 signatures over its commit digest. Otherwise an error
// naming the first check that failed. Reads the state only.
base::Status VerifyQC(const State& s);

namespace detail {

// Where the canonical encoding goes. Writers append through a fixed 4 KiB
// staging block, so the many small pieces of a state cost a short copy each
// and the subclass sees whole blocks; nothing holds the whole encoding unless
// a sink chooses to (ByteSink, for tests and measurements). Not thread-safe;
// one sink per hash.
class HashSink {
 public:
  HashSink() = default;
  HashSink(const HashSink&) = delete;
  HashSink& operator=(const HashSink&) = delete;
  virtual ~HashSink() = default;

  // Appends n bytes of data to the encoding.
  void Append(const void* data, size_t n);

 protected:
  // Hands the staged bytes to Consume. Subclasses call it before reading
  // their result.
  void Flush();
  // Receives the encoding in order, in pieces of any size.
  virtual void Consume(const uint8_t* data, size_t n) = 0;

 private:
  void AppendSlow(const void* data, size_t n);

  // A multiple of the SHA-256 block size, so the digest never re-buffers.
  uint8_t block_[4096];
  size_t used_ = 0;
};

// The production sink: a running SHA-256.
class Sha256Sink final : public HashSink {
 public:
  Sha256Sink();
  ~Sha256Sink() override;
  // The digest of everything appended. Call once.
  Sha256Digest Finish();

 private:
  void Consume(const uint8_t* data, size_t n) override;

  EVP_MD_CTX* ctx_;
};

// Collects the encoded bytes (tests, and the benchmark's length).
class ByteSink final : public HashSink {
 public:
  // Everything appended so far.
  const std::string& bytes() {
    Flush();
    return bytes_;
  }

 private:
  void Consume(const uint8_t* data, size_t n) override {
    bytes_.append(reinterpret_cast<const char*>(data), n);
  }

  std::string bytes_;
};

// The primitive writers; none can fail.
// 8 bytes, little-endian, two's complement.
void WriteUint64(HashSink& out, uint64_t v);
void WriteInt64(HashSink& out, int64_t v);
// Byte length as a 64-bit integer, then the bytes as stored.
void WriteString(HashSink& out, std::string_view s);
// 0x01 or 0x00.
void WriteBool(HashSink& out, bool b);
// Nanoseconds since the Unix epoch, wrapping modulo 2^64; the zero time (and
// an absent time) is 0. The offset the time carries does not enter.
void WriteTimeUnixNano(HashSink& out, const base::Time& t);
void WriteTimeUnixNano(HashSink& out, const std::optional<base::Time>& t);
// The entry count, then the entries as texts in ascending byte order; the
// list itself is left as it is. Absent and empty both write count 0.
void WriteStringList(HashSink& out, const StringList& list);

// The whole canonical encoding of a state.
void WriteStatePayload(HashSink& out, const State& s);

// The raw 32 bytes behind StatePayloadHashHex.
Sha256Digest StatePayloadHash(const State& s);

}  // namespace detail
}  // namespace meshkeep::cluster
