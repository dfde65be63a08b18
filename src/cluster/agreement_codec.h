// The wire and file form of the signing agreement's messages and of a
// member's record. Decoding is strict about shape and bounded in size: the
// messages arrive from other nodes, one of which may lie.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/agreement.h"

namespace meshkeep::cluster::agreement {

// A request or reply body never needs more: four members' promises, each
// carrying a lock of at most four votes, plus one proposal.
inline constexpr size_t kMaxMessageBytes = 256 * 1024;
// No certificate or promise list of a committee of four needs more entries;
// a longer list is a sender's attempt to make the receiver verify in bulk.
inline constexpr size_t kMaxListEntries = 16;
// A proposal (an admin operation or a join) is a few hundred bytes.
inline constexpr size_t kMaxPayloadBytes = 64 * 1024;

// The endpoint a request goes to ("prepare", "propose", "lock", "commit").
std::string_view RequestKind(const Request& r);

std::string EncodeRequest(const Request& r);
// kind: the endpoint's word; the body must be of that kind.
base::Result<Request> DecodeRequest(std::string_view kind, std::string_view body);

std::string EncodeReply(const Reply& r);
base::Result<Reply> DecodeReply(std::string_view body);

std::string EncodeRecord(const MemberRecord& r);
base::Result<MemberRecord> DecodeRecord(std::string_view text);

}  // namespace meshkeep::cluster::agreement
