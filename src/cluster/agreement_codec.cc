/*
 * Turns the agreement's requests, replies and a member's durable record into JSON text and back.
 * Encoding goes through one Write overload per struct, each writing a nested object on a shared
 * JsonWriter. Decoding bounds and parses the text, requires a top-level object, and reads it with
 * Read overloads that fail with the dotted path of the first bad field. A request body carries no
 * kind: the caller sends the name from RequestKind alongside it, and DecodeRequest branches on
 * that name. A reply carries its own "type" field. Optional parts are written only when present,
 * and lists and payloads are capped in size.
 */
#include "cluster/agreement_codec.h"

#include <utility>

#include "base/json.h"

namespace meshkeep::cluster::agreement {

namespace {

using base::Json;
using base::JsonFields;
using base::JsonWriter;

// ---- writing ----

void Write(JsonWriter& w, const Head& h) {
  w.BeginObject();
  w.Key("epoch");
  w.Uint(h.epoch);
  w.Key("seq");
  w.Uint(h.seq);
  w.Key("state_hash");
  w.String(h.state_hash);
  w.EndObject();
}

void Write(JsonWriter& w, const Ballot& b) {
  w.BeginObject();
  w.Key("round");
  w.Uint(b.round);
  w.Key("node_id");
  w.String(b.node_id);
  w.EndObject();
}

void Write(JsonWriter& w, const Value& v) {
  w.BeginObject();
  w.Key("hash");
  w.String(v.hash);
  w.Key("payload");
  w.String(v.payload);
  w.EndObject();
}

// Every kind other than kPrepare is written as "lock". These two strings must match the ones
// ReadKind accepts, or a vote or certificate will not decode after a round trip.
std::string_view KindName(VoteKind k) {
  return k == VoteKind::kPrepare ? "prepare" : "lock";
}

void Write(JsonWriter& w, const Vote& v) {
  w.BeginObject();
  w.Key("kind");
  w.String(KindName(v.kind));
  w.Key("head");
  Write(w, v.head);
  w.Key("ballot");
  Write(w, v.ballot);
  w.Key("value_hash");
  w.String(v.value_hash);
  w.Key("member");
  w.String(v.member);
  w.Key("signature");
  w.String(v.signature);
  w.EndObject();
}

// No head is written for a certificate, because each vote carries its own head. Decoding checks
// only the shape here, not whether the votes agree with the certificate's kind, ballot or hash.
void Write(JsonWriter& w, const VoteCertificate& c) {
  w.BeginObject();
  w.Key("kind");
  w.String(KindName(c.kind));
  w.Key("ballot");
  Write(w, c.ballot);
  w.Key("value_hash");
  w.String(c.value_hash);
  w.Key("votes");
  w.BeginArray();
  for (const Vote& v : c.votes) Write(w, v);
  w.EndArray();
  w.EndObject();
}

// lock and locked_value are each left out when empty, independently of each other. The reader
// treats a missing key and null the same way, so both decode to nullopt. The signature is copied
// as it stands, so the promise keeps the signature it was received with.
void Write(JsonWriter& w, const Promise& p) {
  w.BeginObject();
  w.Key("head");
  Write(w, p.head);
  w.Key("ballot");
  Write(w, p.ballot);
  w.Key("member");
  w.String(p.member);
  if (p.lock) {
    w.Key("lock");
    Write(w, *p.lock);
  }
  if (p.locked_value) {
    w.Key("locked_value");
    Write(w, *p.locked_value);
  }
  w.Key("signature");
  w.String(p.signature);
  w.EndObject();
}

void Write(JsonWriter& w, const std::vector<Promise>& ps) {
  w.BeginArray();
  for (const Promise& p : ps) Write(w, p);
  w.EndArray();
}

void Write(JsonWriter& w, const DigestSignature& d) {
  w.BeginObject();
  w.Key("member");
  w.String(d.member);
  w.Key("value_hash");
  w.String(d.value_hash);
  w.Key("signature");
  w.String(d.signature);
  w.EndObject();
}

// ---- reading ----

// Reads the object member `key` (required) with fn(JsonFields).
template <typename Fn>
base::Status Object(const JsonFields& f, std::string_view key, Fn&& fn) {
  // f.Get gives null when the key is missing, and a missing key fails the same way as a wrong
  // type. For example, a prepare body without "head" fails with "agreement prepare.head must be an
  // object", because the top-level path is the where string given to JsonFields.
  const Json* v = f.Get(key);
  const std::string where = f.where() + "." + std::string(key);
  if (!v || !v->is_object()) return base::Fail(where + " must be an object");
  return fn(JsonFields(*v, where));
}

// Reads the array member `key` (absent or null: empty), bounded.
template <typename Fn>
base::Status Array(const JsonFields& f, std::string_view key, Fn&& fn) {
  // A missing or null key returns success before fn is ever called, so a prepare request sent
  // without "evidence" decodes to an empty vector. The entry count is checked against
  // kMaxListEntries before any entry is read. Entry paths end in "[]" rather than an index.
  const Json* v = f.Get(key);
  const std::string where = f.where() + "." + std::string(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(where + " must be an array");
  if (v->size() > kMaxListEntries) return base::Fail(where + " has too many entries");
  for (const Json& e : *v) {
    if (!e.is_object()) return base::Fail(where + " entries must be objects");
    MK_TRY(fn(JsonFields(e, where + "[]")));
  }
  return {};
}

base::Status Read(const JsonFields& f, Head& h) {
  MK_TRY(f.Uint("epoch", h.epoch));
  MK_TRY(f.Uint("seq", h.seq));
  return f.Str("state_hash", h.state_hash);
}

base::Status Read(const JsonFields& f, Ballot& b) {
  MK_TRY(f.Uint("round", b.round));
  return f.Str("node_id", b.node_id);
}

base::Status Read(const JsonFields& f, Value& v) {
  MK_TRY(f.Str("hash", v.hash));
  MK_TRY(f.Str("payload", v.payload));
  // Only the payload is capped here. The hash is limited only by the message-size check in
  // ParseBounded.
  if (v.payload.size() > kMaxPayloadBytes) return base::Fail(f.where() + ".payload is too large");
  return {};
}

// An unknown kind is rejected rather than treated as a default, so a vote can never silently turn
// into the other kind.
base::Status ReadKind(const JsonFields& f, VoteKind& k) {
  std::string s;
  MK_TRY(f.Str("kind", s));
  if (s == "prepare") {
    k = VoteKind::kPrepare;
  } else if (s == "lock") {
    k = VoteKind::kLock;
  } else {
    return base::Fail(f.where() + ".kind must be \"prepare\" or \"lock\"");
  }
  return {};
}

base::Status Read(const JsonFields& f, Vote& v) {
  MK_TRY(ReadKind(f, v.kind));
  MK_TRY(Object(f, "head", [&](const JsonFields& g) -> base::Status { return Read(g, v.head); }));
  MK_TRY(Object(f, "ballot", [&](const JsonFields& g) -> base::Status { return Read(g, v.ballot); }));
  MK_TRY(f.Str("value_hash", v.value_hash));
  MK_TRY(f.Str("member", v.member));
  return f.Str("signature", v.signature);
}

base::Status Read(const JsonFields& f, VoteCertificate& c) {
  MK_TRY(ReadKind(f, c.kind));
  MK_TRY(Object(f, "ballot", [&](const JsonFields& g) -> base::Status { return Read(g, c.ballot); }));
  MK_TRY(f.Str("value_hash", c.value_hash));
  // Each entry is read into a new element appended just beforehand. If that entry fails, the whole
  // certificate read fails, and callers drop the partly filled result.
  return Array(f, "votes", [&](const JsonFields& g) -> base::Status {
    MK_TRY(Read(g, c.votes.emplace_back()));
    return base::Status{};
  });
}

base::Status Read(const JsonFields& f, Promise& p) {
  MK_TRY(Object(f, "head", [&](const JsonFields& g) -> base::Status { return Read(g, p.head); }));
  MK_TRY(Object(f, "ballot", [&](const JsonFields& g) -> base::Status { return Read(g, p.ballot); }));
  MK_TRY(f.Str("member", p.member));
  // A key present with a value that is neither null nor an object fails inside Object; it is not
  // ignored.
  if (const Json* l = f.Get("lock"); l && !l->is_null()) {
    MK_TRY(Object(f, "lock", [&](const JsonFields& g) -> base::Status { return Read(g, p.lock.emplace()); }));
  }
  if (const Json* l = f.Get("locked_value"); l && !l->is_null()) {
    MK_TRY(Object(f, "locked_value",
                  [&](const JsonFields& g) -> base::Status { return Read(g, p.locked_value.emplace()); }));
  }
  return f.Str("signature", p.signature);
}

base::Status ReadPromises(const JsonFields& f, std::string_view key, std::vector<Promise>& out) {
  return Array(f, key, [&](const JsonFields& g) -> base::Status {
    // The output vector is only appended to. Callers pass the empty vector from a freshly built
    // request.
    MK_TRY(Read(g, out.emplace_back()));
    return base::Status{};
  });
}

base::Status Read(const JsonFields& f, DigestSignature& d) {
  MK_TRY(f.Str("member", d.member));
  MK_TRY(f.Str("value_hash", d.value_hash));
  return f.Str("signature", d.signature);
}

// The length is checked before parsing, so text over kMaxMessageBytes never reaches the parser.
// The top level must be an object because every decoder reads named fields from it.
base::Result<Json> ParseBounded(std::string_view text, std::string_view where) {
  if (text.size() > kMaxMessageBytes) return base::Fail(std::string(where) + " is too large");
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(std::string(where) + " must be an object");
  return j;
}

}  // namespace

// This depends on the order of the alternatives in Request: Prepare, Propose, Lock, Commit.
// Reordering the variant would mislabel messages. Index 3 reaches "commit" through default.
std::string_view RequestKind(const Request& r) {
  switch (r.index()) {
    case 0:
      return "prepare";
    case 1:
      return "propose";
    case 2:
      return "lock";
    default:
      return "commit";
  }
}

// Every kind writes "head" first, but the kind itself is never written. For example, a LockRequest
// becomes {"head":…,"value":…,"prepared":…}, and the receiver learns it is a lock only from the
// name passed next to it.
std::string EncodeRequest(const Request& req) {
  JsonWriter w;
  w.BeginObject();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        w.Key("head");
        Write(w, r.head);
        // if constexpr picks the fields for each alternative at compile time. The final else
        // handles CommitRequest only because it is the one alternative left.
        if constexpr (std::is_same_v<T, PrepareRequest>) {
          w.Key("ballot");
          Write(w, r.ballot);
          w.Key("evidence");
          Write(w, r.evidence);
        } else if constexpr (std::is_same_v<T, ProposeRequest>) {
          w.Key("ballot");
          Write(w, r.ballot);
          w.Key("value");
          Write(w, r.value);
          w.Key("promises");
          Write(w, r.promises);
        } else if constexpr (std::is_same_v<T, LockRequest>) {
          w.Key("value");
          Write(w, r.value);
          w.Key("prepared");
          Write(w, r.prepared);
        } else {
          w.Key("value");
          Write(w, r.value);
          w.Key("locked");
          Write(w, r.locked);
        }
      },
      req);
  w.EndObject();
  return w.Take();
}

base::Result<Request> DecodeRequest(std::string_view kind, std::string_view body) {
  const std::string where = "agreement " + std::string(kind);
  auto j = ParseBounded(body, where);
  if (!j) return base::Fail(j.error());
  JsonFields f(*j, where);
  Head head;
  // The head is read before the kind is examined. So a body with a bad head reports the head error
  // even when the kind is unknown.
  MK_TRY(Object(f, "head", [&](const JsonFields& g) -> base::Status { return Read(g, head); }));
  auto ballot = [&](Ballot& b) {
    return Object(f, "ballot", [&](const JsonFields& g) -> base::Status { return Read(g, b); });
  };
  auto value = [&](Value& v) {
    return Object(f, "value", [&](const JsonFields& g) -> base::Status { return Read(g, v); });
  };
  if (kind == "prepare") {
    // The head is copied in, and the other fields start empty and are filled by the reads that
    // follow. Any failure returns before a request is built.
    PrepareRequest r{head, {}, {}};
    MK_TRY(ballot(r.ballot));
    MK_TRY(ReadPromises(f, "evidence", r.evidence));
    return Request(std::move(r));
  }
  if (kind == "propose") {
    ProposeRequest r{head, {}, {}, {}};
    MK_TRY(ballot(r.ballot));
    MK_TRY(value(r.value));
    MK_TRY(ReadPromises(f, "promises", r.promises));
    return Request(std::move(r));
  }
  if (kind == "lock") {
    LockRequest r{head, {}, {}};
    MK_TRY(value(r.value));
    MK_TRY(Object(f, "prepared", [&](const JsonFields& g) -> base::Status { return Read(g, r.prepared); }));
    return Request(std::move(r));
  }
  if (kind == "commit") {
    CommitRequest r{head, {}, {}};
    MK_TRY(value(r.value));
    MK_TRY(Object(f, "locked", [&](const JsonFields& g) -> base::Status { return Read(g, r.locked); }));
    return Request(std::move(r));
  }
  return base::Fail("unknown agreement message \"" + std::string(kind) + "\"");
}

// Each reply writes a "type" tag plus a key of the same name holding the object. A refusal instead
// puts reason, promised and settled directly at the top level, with the last two only when
// present.
std::string EncodeReply(const Reply& reply) {
  JsonWriter w;
  w.BeginObject();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        w.Key("type");
        if constexpr (std::is_same_v<T, Promise>) {
          w.String("promise");
          w.Key("promise");
          Write(w, r);
        } else if constexpr (std::is_same_v<T, Vote>) {
          w.String("vote");
          w.Key("vote");
          Write(w, r);
        } else if constexpr (std::is_same_v<T, DigestSignature>) {
          w.String("digest_signature");
          w.Key("digest_signature");
          Write(w, r);
        } else {
          w.String("refusal");
          w.Key("reason");
          w.String(r.reason);
          if (r.promised) {
            w.Key("promised");
            Write(w, *r.promised);
          }
          if (r.settled) {
            w.Key("settled");
            Write(w, *r.settled);
          }
        }
      },
      reply);
  w.EndObject();
  return w.Take();
}

base::Result<Reply> DecodeReply(std::string_view body) {
  auto j = ParseBounded(body, "agreement reply");
  if (!j) return base::Fail(j.error());
  JsonFields f(*j, "agreement reply");
  std::string type;
  MK_TRY(f.Str("type", type));
  // The type string must be one of the four tags written by EncodeReply. Anything else falls
  // through to the unknown-type failure at the end.
  if (type == "promise") {
    Promise p;
    MK_TRY(Object(f, "promise", [&](const JsonFields& g) -> base::Status { return Read(g, p); }));
    return Reply(std::move(p));
  }
  if (type == "vote") {
    Vote v;
    MK_TRY(Object(f, "vote", [&](const JsonFields& g) -> base::Status { return Read(g, v); }));
    return Reply(std::move(v));
  }
  if (type == "digest_signature") {
    DigestSignature d;
    MK_TRY(Object(f, "digest_signature", [&](const JsonFields& g) -> base::Status { return Read(g, d); }));
    return Reply(std::move(d));
  }
  if (type == "refusal") {
    Refusal r;
    MK_TRY(f.Str("reason", r.reason));
    // promised and settled follow the same rule as optional promise fields: missing or null means
    // nullopt, and any other value must be an object.
    if (const Json* p = f.Get("promised"); p && !p->is_null()) {
      MK_TRY(Object(f, "promised",
                    [&](const JsonFields& g) -> base::Status { return Read(g, r.promised.emplace()); }));
    }
    if (const Json* s = f.Get("settled"); s && !s->is_null()) {
      MK_TRY(Object(f, "settled",
                    [&](const JsonFields& g) -> base::Status { return Read(g, r.settled.emplace()); }));
    }
    return Reply(std::move(r));
  }
  return base::Fail("unknown agreement reply type \"" + type + "\"");
}

// The record is written indented as the member's durable state. promised and voted are always
// written as objects, so a round-0 ballot round-trips like any other.
std::string EncodeRecord(const MemberRecord& r) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  w.Key("head");
  Write(w, r.head);
  w.Key("promised");
  Write(w, r.promised);
  w.Key("voted");
  Write(w, r.voted);
  w.Key("voted_hash");
  w.String(r.voted_hash);
  if (r.lock) {
    w.Key("lock");
    Write(w, *r.lock);
  }
  if (r.locked_value) {
    w.Key("locked_value");
    Write(w, *r.locked_value);
  }
  w.Key("signed_hash");
  w.String(r.signed_hash);
  w.Key("digest_signature");
  w.String(r.digest_signature);
  w.EndObject();
  return w.Take();
}

// The record passes through the same size bound as a wire message, so an encoded record must stay
// within kMaxMessageBytes to be read back. head, promised and voted must all be objects.
base::Result<MemberRecord> DecodeRecord(std::string_view text) {
  auto j = ParseBounded(text, "agreement record");
  if (!j) return base::Fail(j.error());
  JsonFields f(*j, "agreement record");
  MemberRecord r;
  MK_TRY(Object(f, "head", [&](const JsonFields& g) -> base::Status { return Read(g, r.head); }));
  MK_TRY(Object(f, "promised", [&](const JsonFields& g) -> base::Status { return Read(g, r.promised); }));
  MK_TRY(Object(f, "voted", [&](const JsonFields& g) -> base::Status { return Read(g, r.voted); }));
  MK_TRY(f.Str("voted_hash", r.voted_hash));
  if (const Json* l = f.Get("lock"); l && !l->is_null()) {
    MK_TRY(Object(f, "lock", [&](const JsonFields& g) -> base::Status { return Read(g, r.lock.emplace()); }));
  }
  if (const Json* l = f.Get("locked_value"); l && !l->is_null()) {
    MK_TRY(Object(f, "locked_value",
                  [&](const JsonFields& g) -> base::Status { return Read(g, r.locked_value.emplace()); }));
  }
  // Both strings are always written by EncodeRecord, so the record this file produces always has
  // them to read back.
  MK_TRY(f.Str("signed_hash", r.signed_hash));
  MK_TRY(f.Str("digest_signature", r.digest_signature));
  return r;
}

}  // namespace meshkeep::cluster::agreement
