// Readable stand-in signatures for the agreement's unit tests:
// "<signer>|<message>", enough to tell who signed what, and a digest
// signature that names the head it was given for.
#pragma once

#include <string>
#include <string_view>

#include "cluster/agreement.h"

namespace meshkeep::fakes {

class NamedSignatures final : public cluster::agreement::Crypto {
 public:
  explicit NamedSignatures(std::string self) : self_(std::move(self)) {}
  std::string Sign(std::string_view m) const override { return self_ + "|" + std::string(m); }
  bool Verify(const std::string& member, std::string_view m, std::string_view sig) const override {
    return sig == member + "|" + std::string(m);
  }
  std::string SignDigest(const cluster::agreement::Head& head, std::string_view h) const override {
    return self_ + "|digest|" + head.state_hash + "|" + std::string(h);
  }
  bool VerifyDigest(const std::string& member, const cluster::agreement::Head& head, std::string_view h,
                    std::string_view sig) const override {
    return sig == member + "|digest|" + head.state_hash + "|" + std::string(h);
  }

 private:
  std::string self_;
};

}  // namespace meshkeep::fakes
