/*
 * Implements the parts of the secure subcommands that need no connection: it decodes the head and
 * commit answers, builds the four operation kinds stamped in UTC, splits the admin endpoint and
 * --member values into base URLs, and sorts 409 and 503 answers into restart and too-few cases.
 * GatherSignatures asks committee members in id order until the threshold is met, through a
 * MemberCaller. RunWithRetry repeats an attempt within a time budget, reaching the clock and
 * sleeping only through the RetryClock it is given.
 */
#include "cli/secure_ops.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/protocol_texts.h"
#include "cluster/secure.h"

namespace meshkeep::cli {

// mode, epoch, seq and state_hash are required. A missing committee leaves the default, which
// AttemptCertified treats as having no committee.
base::Result<SecureHead> DecodeSecureHead(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "adminSecureHeadResponse"));
  const base::JsonFields f(*j, "adminSecureHeadResponse");
  SecureHead head;
  MK_TRY(f.Str("mode", head.mode));
  MK_TRY(f.Uint("epoch", head.epoch));
  MK_TRY(f.Uint("seq", head.seq));
  MK_TRY(f.Str("state_hash", head.state_hash));
  if (const base::Json* c = f.Get("committee")) {
    MK_TRY(cluster::ReadJson(*c, head.committee, "adminSecureHeadResponse.committee"));
  }
  return head;
}

// The caller chooses the id and the time. now.UTC() stores the time in UTC whatever the local
// zone, and the same pattern holds for the revoke and client-create operations.
cluster::SecureQCOperation NewTokenCreateOp(std::string token_id, int64_t ttl_seconds, base::Time now) {
  cluster::SecureQCOperation op;
  op.type = "token_create";
  op.token_create = cluster::SecureQCTokenCreateOp{std::move(token_id), ttl_seconds, now.UTC()};
  return op;
}

cluster::SecureQCOperation NewTokenRevokeOp(std::string token_id, base::Time now) {
  cluster::SecureQCOperation op;
  op.type = "token_revoke";
  op.token_revoke = cluster::SecureQCTokenRevokeOp{std::move(token_id), now.UTC()};
  return op;
}

cluster::SecureQCOperation NewClientCreateOp(std::string client_id, std::string name,
                                             std::string attached_node_id, std::string wg_public_key,
                                             base::Time now) {
  cluster::SecureQCOperation op;
  op.type = "client_create";
  op.client_create =
      cluster::SecureQCClientCreateOp{std::move(client_id), std::move(name), std::move(attached_node_id),
                                      std::move(wg_public_key), now.UTC()};
  return op;
}

cluster::SecureQCOperation NewClientDeleteOp(std::string client_id) {
  cluster::SecureQCOperation op;
  op.type = "client_delete";
  op.client_delete = cluster::SecureQCClientDeleteOp{std::move(client_id)};
  return op;
}

base::Result<EndpointParts> SplitEndpoint(std::string_view endpoint) {
  // A separator at position 0 means the scheme is empty, which is refused just like a missing
  // "://".
  const size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Fail("invalid endpoint " + base::Quote(endpoint) + ": missing scheme");
  }
  // The scheme is lowercased, so "HTTPS" still selects the default port 443 below.
  EndpointParts parts{base::ToLower(endpoint.substr(0, sep)), ""};
  std::string_view authority = endpoint.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', and any user info up to the last '@' is
  // dropped.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t colon = std::string_view::npos;
  // For a bracketed host, the port counts only when ':' directly follows ']': "[fd00::1]:9443"
  // gives 9443, while "[fd00::1]" gives the default.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    parts.port = std::string(authority.substr(colon + 1));
  } else {
    parts.port = parts.scheme == "https" ? "443" : "80";
  }
  return parts;
}

base::Result<std::map<std::string, std::string>> ParseMemberOverrides(
    const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    const size_t eq = v.find('=');
    std::string id =
        eq == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(v).substr(0, eq)));
    std::string url =
        eq == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(v).substr(eq + 1)));
    while (url.ends_with('/')) url.pop_back();
    if (id.empty() || url.empty())
      return base::Fail("invalid --member " + base::Quote(v) + " (expected ID=URL)");
    if (auto s = base::CheckURL(url); !s)
      return base::Fail("invalid --member " + base::Quote(v) + ": " + s.error().message());
    out[id] = url;
  }
  return out;
}

// Only a 409 whose body starts with one of these four messages means the head moved and the whole
// attempt should start over; any other 409 is treated as an ordinary failure.
bool IsRestartAnswer(const base::HttpResponse& resp) {
  if (resp.status != 409) return false;
  return resp.body.starts_with(cluster::kStaleBaseMessage) ||
         resp.body.starts_with(cluster::kLeaseRefusedMessage) ||
         resp.body.starts_with(cluster::kStrandedCompletedMessage) ||
         resp.body.starts_with(cluster::kSettledElsewhereMessage);
}

// A 503 whose body starts with "only " reports that the member's own agreement round fell short.
bool IsTooFewAnswer(const base::HttpResponse& resp) {
  return resp.status == 503 && resp.body.starts_with("only ");
}

namespace {

// The certificate a member that ran the agreement adds to its answer.
std::map<std::string, std::string> GatheredByMember(std::string_view body) {
  std::map<std::string, std::string> out;
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return out;
  if (!base::JsonFields(*j, "secureQCSignResponse").StrMap("signatures", out)) out.clear();
  return out;
}

}  // namespace

// Members are asked in sorted id order with duplicates removed, so the order is the same on every
// attempt. Example: with threshold 2 and members a, b, c, if a fails it is skipped; if b returns
// its own signature plus c's, the count reaches 2 and c is never asked.
Gathered GatherSignatures(MemberCaller& caller, std::vector<std::string> member_ids, int64_t threshold,
                          std::string_view body) {
  std::sort(member_ids.begin(), member_ids.end());
  member_ids.erase(std::unique(member_ids.begin(), member_ids.end()), member_ids.end());
  Gathered g;
  const std::string request(body);
  for (const std::string& id : member_ids) {
    // Checked before each call, so once the threshold is met no further member is contacted.
    if (static_cast<int64_t>(g.signatures.size()) >= threshold) break;
    auto resp = caller.Sign(id, request);
    if (!resp) {
      g.skipped.push_back({id, "request failed: " + resp.error().message()});
      continue;
    }
    // A restart answer stops gathering at once. The caller retries the whole attempt, so the
    // signatures collected so far are not used.
    if (IsRestartAnswer(*resp)) {
      g.restart = resp->status_line + ": " + resp->body;
      if (resp->body.starts_with(cluster::kStrandedCompletedMessage)) {
        g.completed_stranded = id + ": " + std::string(base::TrimSpace(resp->body));
      }
      return g;
    }
    // The member ran the committee's agreement and too few answered: asking
    // the next one would only run it again.
    if (IsTooFewAnswer(*resp)) {
      g.too_few = std::string(base::TrimSpace(resp->body));
      return g;
    }
    if (resp->status != 200) {
      g.skipped.push_back({id, resp->status_line + ": " + resp->body});
      continue;
    }
    cluster::SignedProposal signed_by;
    if (auto d = cluster::DecodeSignedProposal(resp->body, signed_by); !d) {
      g.skipped.push_back({id, "decode response failed: " + d.error().message()});
      continue;
    }
    // A member answering for another id (a mistaken --member, a proxy) would
    // put a signature under the wrong key: it can only fail the commit.
    if (signed_by.node_id != id) {
      g.skipped.push_back({id, "unexpected node_id in sign response: " + signed_by.node_id});
      continue;
    }
    if (signed_by.signature.empty() || signed_by.state_hash.empty()) {
      g.skipped.push_back({id, "empty signature or state_hash in sign response"});
      continue;
    }
    // The first accepted answer sets the reference hash, and every later signer must match it to
    // be counted.
    if (g.state_hash.empty()) {
      g.state_hash = signed_by.state_hash;
    } else if (signed_by.state_hash != g.state_hash) {
      g.skipped.push_back(
          {id, "mismatched state_hash " + signed_by.state_hash + " (expected " + g.state_hash + ")"});
      continue;
    }
    // The member's own signature always replaces any earlier one. try_emplace lets signatures
    // carried in its answer fill only ids that are still empty and in the committee.
    g.signatures[id] = signed_by.signature;
    const std::set<std::string> committee(member_ids.begin(), member_ids.end());
    for (auto& [member, sig] : GatheredByMember(resp->body)) {
      if (committee.contains(member) && !sig.empty()) g.signatures.try_emplace(member, std::move(sig));
    }
  }
  return g;
}

// Example: "only 1 of 2 signatures: a: request failed: ...; c: ..." with the skipped members in
// the order they were asked.
std::string NotEnoughSignatures(const Gathered& g, int64_t threshold) {
  std::string out =
      "only " + std::to_string(g.signatures.size()) + " of " + std::to_string(threshold) + " signatures";
  for (size_t i = 0; i < g.skipped.size(); ++i) {
    out += (i == 0 ? ": " : "; ");
    out += g.skipped[i].node_id + ": " + g.skipped[i].reason;
  }
  return out;
}

// The returned closures hold clock by reference, so it must outlive the RetryClock.
RetryClock RetryClockOn(const base::Clock& clock) {
  return {
      .now = [&clock] { return clock.Now(); },
      .sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); },
      .pause =
          [] {
            // One generator per thread, seeded once, so concurrent retries do not share generator
            // state.
            thread_local std::mt19937_64 rng{std::random_device{}()};
            // The pause is drawn uniformly between kSecureRetryPauseMin and kSecureRetryPauseMax,
            // both ends included.
            std::uniform_int_distribution<base::Duration> dist(kSecureRetryPauseMin, kSecureRetryPauseMax);
            return dist(rng);
          },
  };
}

// Returns the first attempt that has output or does not ask for a retry. Otherwise it gives up
// with the last attempt's error once the next pause would end past the budget.
Attempt RunWithRetry(const std::function<Attempt()>& attempt, const RetryClock& clock,
                     base::Duration budget) {
  const base::Time start = clock.now();
  for (;;) {
    Attempt a = attempt();
    if (a.output || !a.retry) return a;
    const base::Duration pause = clock.pause();
    // Example: with a budget of 30s, 28s elapsed and a 3s pause drawn, it returns without
    // sleeping. An attempt already running can still finish after the budget.
    if (clock.now().Sub(start) + pause > budget) return a;
    clock.sleep(pause);
  }
}

base::Result<cluster::SecureQCResult> DecodeSecureQCResult(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "secureQCCommitResponse"));
  cluster::SecureQCResult result;
  const base::Json* r = base::JsonFields(*j, "secureQCCommitResponse").Get("result");
  // A missing or null result decodes as an empty result with no token and no client, which the
  // revoke and delete renderers accept.
  if (!r || r->is_null()) return result;
  MK_TRY(base::JsonFields::CheckObject(*r, "secureQCResult"));
  const base::JsonFields f(*r, "secureQCResult");
  // token and client are filled only when present and non-null, so a renderer finds them unset
  // when the commit did not produce them.
  if (const base::Json* t = f.Get("token"); t && !t->is_null()) {
    result.token.emplace();
    MK_TRY(cluster::ReadJson(*t, *result.token, "secureQCResult.token"));
  }
  if (const base::Json* c = f.Get("client"); c && !c->is_null()) {
    result.client.emplace();
    MK_TRY(cluster::ReadJson(*c, *result.client, "secureQCResult.client"));
  }
  return result;
}

}  // namespace meshkeep::cli
