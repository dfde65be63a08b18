// How a secure-mode coordinator reaches the other committee members, and
// how either side reports a refusal. The coordinator logic talks only to a
// MemberCaller, so it runs against fakes in tests; the daemon uses
// HttpMemberCaller, which reaches members at their overlay addresses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

// Each call to another node (connect, send, whole answer) is bounded so an
// unreachable member costs the coordinator at most this much.
inline constexpr base::Duration kSecureCallTimeout = 3 * base::kSecond;

// Why a secure-mode step was refused. The HTTP layer answers kInvalid with
// 400, kForbidden 403, kConflict 409, kInternal 500 and kUnavailable 503
// (too few committee members answered).
struct SecureRefusal {
  enum class Kind { kInvalid, kForbidden, kConflict, kInternal, kUnavailable };
  Kind kind;
  std::string message;
};

template <typename T>
using SecureResult = std::expected<T, SecureRefusal>;

inline std::unexpected<SecureRefusal> Refuse(SecureRefusal::Kind kind, std::string message) {
  return std::unexpected(SecureRefusal{kind, std::move(message)});
}

using Headers = std::vector<std::pair<std::string, std::string>>;

class MemberCaller {
 public:
  virtual ~MemberCaller() = default;
  // POSTs a JSON body to path on the member. An error means no answer;
  // any HTTP status is an answer.
  virtual base::Result<base::HttpResponse> Post(const cluster::Node& member, std::string_view path,
                                                const std::string& body, const Headers& headers) = 0;
  // The control public key the member publishes (trimmed). Errors: the
  // transport's, the status line of a non-200 answer, or the decoder's.
  virtual base::Result<std::string> ControlPubKey(const cluster::Node& member) = 0;
};

// Plain HTTP to http://<wg_address>:<port>, each call within
// kSecureCallTimeout: members listen on the coordinator's own API port.
// Calls leave from source_address (this node's overlay address) when given:
// members know the agreement's callers by the address they come from.
class HttpMemberCaller final : public MemberCaller {
 public:
  explicit HttpMemberCaller(int port, base::Duration timeout = kSecureCallTimeout,
                            std::string source_address = "")
      : port_(port), timeout_(timeout), source_address_(std::move(source_address)) {}
  base::Result<base::HttpResponse> Post(const cluster::Node& member, std::string_view path,
                                        const std::string& body, const Headers& headers) override;
  base::Result<std::string> ControlPubKey(const cluster::Node& member) override;

 private:
  std::string URL(const cluster::Node& member, std::string_view path) const;
  int port_;
  base::Duration timeout_;
  std::string source_address_;
};

// The control public key a node publishes at http://host:port/api/v1/control_pubkey.
base::Result<std::string> FetchControlPubKey(const std::string& host, int port,
                                             base::Duration timeout = kSecureCallTimeout);

}  // namespace meshkeep::daemon
