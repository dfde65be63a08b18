// `meshkeep secure ...`: enabling secure mode and the quorum-certified token
// and client operations, driven from the operator's machine.
//
// A certified operation reads the head of the connection's node, asks the
// committee members for signatures (each at its overlay address, or where
// --member says), commits on the connection's node, then hands the same
// commit to the signers so their heads move at once. Everything that varies
// (ids, times, the client's key pair) is chosen here before the first
// attempt and kept across restarts.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/pem.h"
#include "base/quote.h"
#include "base/secret.h"
#include "base/strings.h"
#include "cli/admin_conn.h"
#include "cli/join_hint.h"
#include "cli/node_view.h"
#include "cli/qr.h"
#include "cli/run.h"
#include "cli/secure_ops.h"
#include "cluster/client_config.h"
#include "cluster/clients.h"
#include "cluster/ids.h"
#include "cluster/secure_qc.h"
#include "wg/keys.h"

namespace meshkeep::cli {
namespace {

// The head is read from the connection's node, the sign request goes to each member's own base
// URL, and the commit goes first to the connection's node and then to every signer.
constexpr std::string_view kHeadPath = "/api/v1/admin/secure/head";
constexpr std::string_view kSignPath = "/api/v1/admin/secure/qc/sign";
constexpr std::string_view kCommitPath = "/api/v1/admin/secure/qc/commit";

// The hex SHA-256 of the DER SubjectPublicKeyInfo of the first certificate
// in a PEM file: the identity the daemons enrol.
base::Result<std::string> CertFileSPKIHash(const std::string& path) {
  // Only the first certificate in the file is hashed, so any chain certificates after it are
  // ignored.
  auto certs = base::ReadPemCertificates(path);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("no certificates found in " + path);
  unsigned char* der = nullptr;
  // With der set to null, i2d_X509_PUBKEY allocates the output buffer itself, which is why it is
  // released with OPENSSL_free below.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certs->front().get()), &der);
  if (len <= 0) return base::Fail("encode public key of " + path);
  // 32 bytes is the SHA-256 digest size; dlen receives the length actually written.
  unsigned char digest[32];
  unsigned int dlen = 0;
  const int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  // Freed before the result is checked, so the buffer is released whether or not hashing
  // succeeded.
  OPENSSL_free(der);
  if (ok != 1) return base::Fail("hash public key of " + path);
  // The 32-byte digest becomes a 64-character hex string, which is the value sent as
  // admin_spki_sha256.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), dlen));
}

// One secure subcommand's connection and the requests it makes.
class SecureSession {
 public:
  // The streams and the clock are held by reference and must outlive the session; HttpMemberCaller
  // in turn holds a reference to the session.
  SecureSession(AdminConn conn, std::string name, std::ostream& out, std::ostream& err,
                const base::Clock& clock)
      : conn_(std::move(conn)), name_(std::move(name)), out_(out), err_(err), clock_(clock) {}

  const AdminConn& conn() const { return conn_; }
  const base::Clock& clock() const { return clock_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  // Returns exit code 1, so a handler can write `return session.Fail(...)`; the text is prefixed
  // with the subcommand, e.g. "secure head failed: ...".
  int Fail(std::string_view reason) {
    err_ << name_ << " failed: " << reason << "\n";
    return 1;
  }

  // One request to base + path. An error means no answer.
  base::Result<base::HttpResponse> Call(const AdminHttpClient& client, const std::string& base,
                                        std::string_view method, std::string_view path,
                                        std::optional<std::string> body = std::nullopt) const {
    base::HttpRequest req;
    req.method = std::string(method);
    req.url = base + std::string(path);
    // A malformed base such as a bad override fails here, before any request is sent.
    MK_TRY(base::CheckURL(req.url));
    if (body) {
      req.body = std::move(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    // The admin token header is added only when the connection asks for it; CmdSecureEnable forces
    // it on.
    if (conn_.use_token) req.headers.emplace_back("X-Admin-Token", conn_.token);
    // An error here is a transport failure only. Non-200 statuses come back as responses, and each
    // caller judges the status itself.
    return client.Do(std::move(req));
  }

  // A request to the connection's node that must answer 200: its body, or
  // the failure text ("request failed: %v", or "<status line>: <body>").
  base::Result<std::string> Get200(std::string_view method, std::string_view path,
                                   std::optional<std::string> body = std::nullopt) const {
    auto resp = Call(conn_.client, conn_.endpoint, method, path, std::move(body));
    if (!resp) return base::Fail("request failed: " + resp.error().message());
    if (resp->status != 200) return base::Fail(resp->status_line + ": " + resp->body);
    return std::move(resp->body);
  }

  // Used at most once per attempt by MemberURLs, and also by secure head and secure client create
  // to show or find node records.
  base::Result<std::vector<cluster::Node>> Nodes() const {
    auto body = Get200("GET", "/api/v1/nodes");
    if (!body) return base::Fail(body.error());
    auto nodes = DecodeNodeList(*body);
    if (!nodes) return base::Wrap("decode response failed", nodes.error());
    return nodes;
  }

  base::Result<SecureHead> Head() const {
    auto body = Get200("GET", kHeadPath);
    if (!body) return base::Fail(body.error());
    auto head = DecodeSecureHead(*body);
    if (!head) return base::Wrap("decode response failed", head.error());
    return head;
  }

 private:
  AdminConn conn_;
  std::string name_;
  std::ostream& out_;
  std::ostream& err_;
  const base::Clock& clock_;
};

// Asks each member at its own base URL, with a shorter limit per call than
// the admin client's, so one dead member does not eat the retry budget.
class HttpMemberCaller : public MemberCaller {
 public:
  // The client passed in is a copy whose timeout AttemptCertified has shortened, and urls comes
  // from MemberURLs.
  HttpMemberCaller(const SecureSession& session, AdminHttpClient client,
                   std::map<std::string, std::string> urls)
      : session_(session), client_(std::move(client)), urls_(std::move(urls)) {}

  base::Result<base::HttpResponse> Sign(const std::string& node_id, const std::string& body) override {
    auto it = urls_.find(node_id);
    // A member missing from the map had neither a --member override nor an overlay address;
    // GatherSignatures records this text as a skipped member.
    if (it == urls_.end())
      return base::Fail("no overlay address known for this member; pass --member ID=URL");
    return session_.Call(client_, it->second, "POST", kSignPath, body);
  }

  // The same commit to a signer; its answer only matters as a warning.
  std::optional<std::string> ForwardCommit(const std::string& node_id, const std::string& body) {
    auto it = urls_.find(node_id);
    if (it == urls_.end()) return std::nullopt;
    auto resp = session_.Call(client_, it->second, "POST", kCommitPath, body);
    if (!resp) return "request failed: " + resp.error().message();
    // 409 "stale base": the member had it already (from us or by gossip).
    if (resp->status == 200 || IsRestartAnswer(*resp)) return std::nullopt;
    return resp->status_line + ": " + resp->body;
  }

 private:
  const SecureSession& session_;
  AdminHttpClient client_;
  std::map<std::string, std::string> urls_;
};

// The base URL of every committee member: --member, else the member's
// overlay address with the scheme and port of the connection's endpoint.
// Members without either are left out (and skipped with a warning).
base::Result<std::map<std::string, std::string>> MemberURLs(
    const SecureSession& session, const SecureHead& head,
    const std::map<std::string, std::string>& overrides) {
  // Filled per member: an override wins outright, and only members without one need the node list.
  std::map<std::string, std::string> urls;
  std::optional<std::map<std::string, cluster::Node>> nodes;
  for (const auto& m : head.committee.members.value_or(std::vector<cluster::CommitteeMember>{})) {
    if (auto o = overrides.find(m.node_id); o != overrides.end()) {
      urls[m.node_id] = o->second;
      continue;
    }
    // The node list is fetched lazily, and at most once, so when every member has an override no
    // GET /api/v1/nodes is made.
    if (!nodes) {
      auto list = session.Nodes();
      if (!list) return base::Wrap("GET /api/v1/nodes", list.error());
      nodes.emplace();
      for (auto& n : *list) (*nodes)[n.id] = std::move(n);
    }
    auto n = nodes->find(m.node_id);
    // Members unknown to the node list or without a wg_address are left out silently here; the
    // warning appears later, when Sign finds no URL for them.
    if (n == nodes->end() || n->second.wg_address.empty()) continue;
    // The endpoint is re-split for each member, and any split failure aborts the whole attempt.
    auto parts = SplitEndpoint(session.conn().endpoint);
    if (!parts) return base::Fail(parts.error());
    urls[m.node_id] = parts->scheme + "://" + base::JoinHostPort(n->second.wg_address, parts->port);
  }
  return urls;
}

// What a certified operation prints, from the commit's result.
using RenderResult = std::function<base::Result<std::string>(const cluster::SecureQCResult&)>;

// op is built once before the first attempt, so retries re-send the same ids, times and public
// key. render turns the commit result into the printed text.
struct CertifiedCommand {
  cluster::SecureQCOperation op;
  std::map<std::string, std::string> member_overrides;
  RenderResult render;
};

// One attempt: head, signatures, commit, fan-out.
Attempt AttemptCertified(SecureSession& session, const CertifiedCommand& c) {
  // Each attempt rereads the head, so a retry after a restart answer signs against the new epoch,
  // seq and state_hash.
  auto head = session.Head();
  if (!head) return {.error = "GET " + std::string(kHeadPath) + ": " + head.error().message()};
  if (head->mode != "secure") return {.error = "cluster is not in secure mode (mode " + head->mode + ")"};
  const auto members = head->committee.members.value_or(std::vector<cluster::CommitteeMember>{});
  // A committee with no members or a threshold of zero or less could never certify, so the attempt
  // stops without contacting anyone.
  if (members.empty() || head->committee.threshold <= 0) return {.error = "head has no committee"};
  auto urls = MemberURLs(session, *head, c.member_overrides);
  if (!urls) return {.error = urls.error().message()};

  // The request pins the operation to the head just read. Its signature list starts empty and is
  // filled only after gathering.
  cluster::SecureQCRequest req{head->epoch, head->seq, head->state_hash, c.op, {}};
  AdminHttpClient member_client = session.conn().client;
  // Members get the shorter kMemberCallTimeout, while the commit below uses the connection's own
  // client and timeout.
  member_client.timeout = kMemberCallTimeout;
  HttpMemberCaller caller(session, member_client, std::move(*urls));
  std::vector<std::string> ids;
  // The ids may contain duplicates; GatherSignatures sorts them and removes duplicates itself.
  for (const auto& m : members) ids.push_back(m.node_id);
  Gathered g =
      GatherSignatures(caller, ids, head->committee.threshold, cluster::EncodeSecureQCRequest(req, false));
  for (const SkippedMember& s : g.skipped) {
    session.err() << "warning: skipping member " << s.node_id << ": " << s.reason << "\n";
  }
  // completed_stranded is set only together with restart, so this note always comes before a
  // retry.
  if (g.completed_stranded) {
    session.err() << "note: member " << *g.completed_stranded << "\n";
  }
  // Only restart answers are retried. too_few, too few signatures, transport errors and decode
  // errors end the run with their error.
  if (g.restart) return {.error = *g.restart, .retry = true};
  if (g.too_few) return {.error = *g.too_few};
  // Gathering can end without restart or too_few and still fall short, e.g. when too many members
  // were skipped; the error then lists every skipped member.
  if (static_cast<int64_t>(g.signatures.size()) < head->committee.threshold) {
    return {.error = NotEnoughSignatures(g, head->committee.threshold)};
  }

  req.signatures = g.signatures;
  const std::string commit_body = cluster::EncodeSecureQCRequest(req, true);
  auto resp = session.Call(session.conn().client, session.conn().endpoint, "POST", kCommitPath, commit_body);
  if (!resp) return {.error = "commit: request failed: " + resp.error().message()};
  if (resp->status != 200) {
    // A restart answer on the commit itself is retried as well; any other non-200 status is final.
    return {.error = "commit: " + resp->status_line + ": " + resp->body, .retry = IsRestartAnswer(*resp)};
  }
  auto result = DecodeSecureQCResult(resp->body);
  if (!result) return {.error = "decode response failed: " + result.error().message()};

  // Signers learn the new head now rather than a gossip period later, so
  // the next operation finds them on it.
  for (const auto& [id, sig] : g.signatures) {
    if (auto warning = caller.ForwardCommit(id, commit_body)) {
      session.err() << "warning: forwarding the commit to member " << id << ": " << *warning << "\n";
    }
  }
  // render runs only after a successful commit; RunCertified prints its text.
  auto text = c.render(*result);
  if (!text) return {.error = "decode response failed: " + text.error().message()};
  return {.output = std::move(*text)};
}

int RunCertified(SecureSession& session, const CertifiedCommand& c) {
  // Repeats AttemptCertified while it asks for a retry and the default budget allows, with random
  // pauses from the session's clock. It exits 0 after printing the output, otherwise 1 with the
  // last attempt's error.
  Attempt a = RunWithRetry([&] { return AttemptCertified(session, c); }, RetryClockOn(session.clock()));
  if (!a.output) return session.Fail(a.error);
  session.out() << *a.output;
  return 0;
}

// The subcommand's flag set with the connection flags (and --member for the
// certified operations).
struct SecureCommand {
  // cmd is declared before name, so cmd(name) reads the parameter before it is moved into name;
  // reordering the fields would hand cmd an empty, moved-from string.
  SecureCommand(std::string name, const base::Clock& clock, bool with_members = true)
      : cmd(name), name(std::move(name)), clock(clock) {
    // secure enable and secure head pass false, because they gather no signatures.
    if (with_members) {
      cmd.flags().StringList(
          "member", &members,
          "Committee member endpoint override ID=URL (repeatable; default: its overlay address)");
    }
  }

  // Loads the connection; none after printing the failure.
  std::optional<SecureSession> Connect() {
    // The connection is read from the parsed admin flags, so Connect must run after cmd.Parse.
    auto conn = LoadAdminConn(cmd.admin_flags());
    if (!conn) {
      cmd.Fail(conn.error().message());
      return std::nullopt;
    }
    return SecureSession(std::move(*conn), name, std::cout, std::cerr, clock);
  }

  AdminCommand cmd;
  std::string name;
  const base::Clock& clock;
  std::vector<std::string> members;
};

// Enrols the certificate's key hash with the connection's node and prints the committee the node
// reports. It is the one secure subcommand that must authenticate with the admin token.
int CmdSecureEnable(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure enable", clock, /*with_members=*/false);
  std::string admin_cert;
  sc.cmd.flags().String("admin-cert", &admin_cert, "", "Admin client certificate to enrol (PEM)");
  sc.cmd.Parse(args);
  // A path of only spaces counts as not given.
  if (base::TrimSpace(admin_cert).empty()) return sc.cmd.Fail("--admin-cert is required");
  // The certificate is read and hashed before the connection is loaded, so a bad file fails
  // without any network call.
  auto spki = CertFileSPKIHash(admin_cert);
  if (!spki) return sc.cmd.Fail("read --admin-cert: " + spki.error().message());
  auto conn = LoadAdminConn(sc.cmd.admin_flags());
  if (!conn) return sc.cmd.Fail(conn.error().message());
  // The cluster is still open: the daemon checks the admin token (and
  // forwards it to the committee) whatever --auth chose.
  if (conn->token.empty()) return sc.cmd.Fail("admin token is not set; pass --admin-token");
  // Forces the token header whatever the connection chose.
  conn->use_token = true;
  SecureSession session(std::move(*conn), sc.name, std::cout, std::cerr, clock);

  base::JsonWriter w;
  w.BeginObject();
  w.Key("admin_spki_sha256");
  w.String(*spki);
  w.EndObject();
  // The body is {"admin_spki_sha256": "<64 hex>"}; only a 200 answer is decoded.
  auto body = session.Get200("POST", "/api/v1/admin/secure/enable", w.Take());
  if (!body) return session.Fail(body.error().message());

  auto j = base::ParseJson(*body);
  std::string hash;
  cluster::Committee committee;
  cluster::State state;
  // Only admin_spki_sha256 is required. A missing committee or state leaves it empty, and the
  // output is then just the hash line.
  base::Status decoded = [&]() -> base::Status {
    if (!j) return base::Fail(j.error());
    MK_TRY(base::JsonFields::CheckObject(*j, "AdminSecureEnableResponse"));
    const base::JsonFields f(*j, "AdminSecureEnableResponse");
    MK_TRY(f.Str("admin_spki_sha256", hash));
    if (const base::Json* c = f.Get("committee")) MK_TRY(cluster::ReadJson(*c, committee));
    if (const base::Json* s = f.Get("state")) MK_TRY(cluster::ReadJson(*s, state));
    return {};
  }();
  if (!decoded) return session.Fail("decode response failed: " + decoded.error().message());

  // Tab-separated output: the hash line, then one line per member sorted by node id with hostname
  // and overlay address, both left empty when the state has no record of that node.
  std::string out = "admin_spki_sha256\t" + hash + "\n";
  auto members = committee.members.value_or(std::vector<cluster::CommitteeMember>{});
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (const auto& m : members) {
    auto n = state.nodes.find(m.node_id);
    out += m.node_id + "\t" + (n == state.nodes.end() ? "" : n->second.hostname) + "\t" +
           (n == state.nodes.end() ? "" : n->second.wg_address) + "\n";
  }
  std::cout << out;
  return 0;
}

// Prints the head as tab-separated key/value lines and one "member" line per committee member,
// sorted by node id.
int CmdSecureHead(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure head", clock, /*with_members=*/false);
  sc.cmd.Parse(args);
  auto session = sc.Connect();
  if (!session) return 1;
  auto head = session->Head();
  if (!head) return session->Fail(head.error().message());
  // An open cluster has no certified head to show, so only its mode is printed, with exit code 0.
  if (head->mode != "secure") {
    std::cout << "mode\t" << head->mode << "\n";
    return 0;
  }
  auto nodes = session->Nodes();
  if (!nodes) return session->Fail("GET /api/v1/nodes: " + nodes.error().message());
  std::map<std::string, const cluster::Node*> by_id;
  // These pointers point into *nodes and stay valid only while that vector is alive and unchanged.
  for (const auto& n : *nodes) by_id[n.id] = &n;
  std::string out = "mode\t" + head->mode + "\nepoch\t" + std::to_string(head->epoch) + "\nseq\t" +
                    std::to_string(head->seq) + "\nstate_hash\t" + head->state_hash + "\nthreshold\t" +
                    std::to_string(head->committee.threshold) + "\n";
  auto members = head->committee.members.value_or(std::vector<cluster::CommitteeMember>{});
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (const auto& m : members) {
    const cluster::Node* n = by_id.contains(m.node_id) ? by_id[m.node_id] : nullptr;
    out += "member\t" + m.node_id + "\t" + (n ? n->hostname : "") + "\t" + (n ? n->wg_address : "") + "\n";
  }
  std::cout << out;
  return 0;
}

// Parses the --member values; prints the failure and returns false.
bool ParseMembers(SecureCommand& sc, CertifiedCommand& c) {
  // Runs before Connect, so a malformed --member fails before the connection is loaded.
  auto overrides = ParseMemberOverrides(sc.members);
  if (!overrides) {
    sc.cmd.Fail(overrides.error().message());
    return false;
  }
  c.member_overrides = std::move(*overrides);
  return true;
}

// A zero expires_at, as with --ttl 0, prints no expiry line.
std::string TokenLines(const cluster::JoinToken& token) {
  std::string out = "Token ID: " + token.id + "\n";
  if (!token.expires_at.IsZero()) out += "Expires at: " + token.expires_at.FormatRFC3339() + "\n";
  return out;
}

// Certifies a new join token. The token id and creation time are chosen once here, so every retry
// asks for the same token.
int CmdSecureTokenCreate(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure token create", clock);
  int64_t ttl = 0;
  sc.cmd.flags().Int64("ttl", &ttl, 0, "Token TTL in seconds (0 = no expiry)");
  sc.cmd.Parse(args);
  CertifiedCommand c;
  if (!ParseMembers(sc, c)) return 1;
  auto session = sc.Connect();
  if (!session) return 1;
  c.op = NewTokenCreateOp(cluster::NewRandomID(), ttl, clock.Now());
  c.render = [](const cluster::SecureQCResult& r) -> base::Result<std::string> {
    // A commit answer without a token is reported as a decode failure, even though the commit
    // itself succeeded.
    if (!r.token) return base::Fail("commit answer has no token");
    return TokenLines(*r.token) + JoinHintLines(config::DefaultPaths(), r.token->id);
  };
  return RunCertified(*session, c);
}

int CmdSecureTokenRevoke(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure token revoke", clock);
  sc.cmd.Parse(args, 1);
  // Only the first positional argument is used as the token id.
  if (sc.cmd.args().empty()) return sc.cmd.Fail("token id is required");
  CertifiedCommand c;
  if (!ParseMembers(sc, c)) return 1;
  auto session = sc.Connect();
  if (!session) return 1;
  c.op = NewTokenRevokeOp(sc.cmd.args()[0], clock.Now());
  // Revoking prints nothing on success, so the exit code is the only signal.
  c.render = [](const cluster::SecureQCResult&) -> base::Result<std::string> { return std::string(); };
  return RunCertified(*session, c);
}

int CmdSecureClientDelete(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure client delete", clock);
  sc.cmd.Parse(args, 1);
  if (sc.cmd.args().empty()) return sc.cmd.Fail("client id is required");
  CertifiedCommand c;
  if (!ParseMembers(sc, c)) return 1;
  auto session = sc.Connect();
  if (!session) return 1;
  // Unlike the other operations, a client delete carries no timestamp.
  c.op = NewClientDeleteOp(sc.cmd.args()[0]);
  c.render = [](const cluster::SecureQCResult&) -> base::Result<std::string> { return std::string(); };
  return RunCertified(*session, c);
}

// Resolves the node to attach to, the cluster's network CIDR and that node's record, then
// generates a key pair and certifies the client. The printed configuration holds the private key.
int CmdSecureClientCreate(const std::vector<std::string>& args, const base::Clock& clock) {
  SecureCommand sc("secure client create", clock);
  std::string name, attached;
  bool qr = false;
  sc.cmd.flags().String("name", &name, "", "Client name");
  sc.cmd.flags().String("attached-node", &attached, "", "Attach client to node id (default: current node)");
  sc.cmd.flags().Bool("qr", &qr, false,
                      "Also print the configuration as a QR code (for a phone's WireGuard app)");
  sc.cmd.Parse(args);
  CertifiedCommand c;
  if (!ParseMembers(sc, c)) return 1;
  auto session = sc.Connect();
  if (!session) return 1;

  // By default the client attaches to the connection's node, as named by the node_id field of
  // /api/v1/health.
  if (attached.empty()) {
    auto body = session->Get200("GET", "/api/v1/health");
    if (!body) return session->Fail("GET /api/v1/health: " + body.error().message());
    auto j = base::ParseJson(*body);
    base::Status s = [&]() -> base::Status {
      if (!j) return base::Fail(j.error());
      MK_TRY(base::JsonFields::CheckObject(*j, "HealthResponse"));
      return base::JsonFields(*j, "HealthResponse").Str("node_id", attached);
    }();
    if (!s) return session->Fail("decode response failed: " + s.error().message());
    // A health answer that decodes but has an empty node_id cannot name the node.
    if (attached.empty()) return session->Fail("the node did not tell its node_id; pass --attached-node");
  }
  std::string network_cidr;
  {
    auto body = session->Get200("GET", "/api/v1/state");
    if (!body) return session->Fail("GET /api/v1/state: " + body.error().message());
    // The state comes in an envelope with the author's node id.
    auto j = base::ParseJson(*body);
    cluster::State state;
    base::Status s = [&]() -> base::Status {
      if (!j) return base::Fail(j.error());
      MK_TRY(base::JsonFields::CheckObject(*j, "StateResponse"));
      const base::Json* inner = base::JsonFields(*j, "StateResponse").Get("state");
      if (!inner || inner->is_null()) return base::Fail("StateResponse: missing state");
      return cluster::ReadJson(*inner, state, "StateResponse.state");
    }();
    if (!s) return session->Fail("decode response failed: " + s.error().message());
    network_cidr = state.cluster.network_cidr;
    // Without it the configuration would route nothing through the tunnel.
    if (network_cidr.empty()) return session->Fail("the node's state has no network_cidr");
  }
  auto nodes = session->Nodes();
  if (!nodes) return session->Fail("GET /api/v1/nodes: " + nodes.error().message());
  auto node =
      std::find_if(nodes->begin(), nodes->end(), [&](const cluster::Node& n) { return n.id == attached; });
  // The attached node must already be in the node list; this is checked before any key is
  // generated.
  if (node == nodes->end()) return session->Fail("attached node not found: " + attached);

  // Generated once, before the first attempt, so every retry commits the same public key that the
  // printed configuration pairs with.
  auto keys = wg::GenerateKeypair();
  if (!keys) return session->Fail("generate keypair: " + keys.error().message());
  const base::Time now = clock.Now();
  // Without --name, the default name is derived from the same time stamped on the operation.
  if (name.empty()) name = cluster::DefaultClientName(now);
  c.op = NewClientCreateOp(cluster::NewRandomID(), name, attached, keys->public_key, now);
  const cluster::Node attached_node = *node;
  // The lambda captures keys, qr, network_cidr and attached_node by reference. It must not outlive
  // this function, and it runs only inside RunCertified below.
  c.render = [&](const cluster::SecureQCResult& r) -> base::Result<std::string> {
    if (!r.client) return base::Fail("commit answer has no client");
    auto config =
        cluster::ClientConfigText(keys->private_key, r.client->assigned_ip, attached_node, network_cidr);
    if (!config) return base::Fail(config.error());
    // Without --qr, the configuration text alone is printed.
    if (!qr) return config;
    auto code = RenderQR(*config);
    if (!code) {
      // The private key exists only in this text: it is shown whatever
      // happens to its picture.
      std::cerr << "qr code failed: " << code.error().message() << "\n";
      return config;
    }
    return *config + *code;
  };
  // The private key is wiped after RunCertified whether it succeeded or failed, since by then any
  // configuration text has already been written to stdout.
  const int rc = RunCertified(*session, c);
  base::Wipe(keys->private_key);
  return rc;
}

// Like the other secure dispatchers: no argument exits 1, a help word prints the group usage with
// exit 0, and everything after the subcommand word goes to its handler.
int CmdSecureToken(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty()) {
    std::cerr << "secure token subcommand required: create|revoke\n";
    return 1;
  }
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "secure token",
                    {{"create", "Create a join token with the committee's signatures"},
                     {"revoke", "Revoke a join token: revoke TOKEN-ID"}});
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return CmdSecureTokenCreate(rest, clock);
  if (args[0] == "revoke") return CmdSecureTokenRevoke(rest, clock);
  // An unknown word exits 1 without printing the group usage.
  std::cerr << "unknown secure token subcommand: " << args[0] << "\n";
  return 1;
}

// Routes create and delete the same way CmdSecureToken routes its words.
int CmdSecureClient(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty()) {
    std::cerr << "secure client subcommand required: create|delete\n";
    return 1;
  }
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "secure client",
                    {{"create", "Create a client with the committee's signatures"},
                     {"delete", "Delete a client: delete CLIENT-ID"}});
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return CmdSecureClientCreate(rest, clock);
  if (args[0] == "delete") return CmdSecureClientDelete(rest, clock);
  std::cerr << "unknown secure client subcommand: " << args[0] << "\n";
  return 1;
}

}  // namespace

// The top-level secure dispatcher: enable and head run directly, while token and client hand their
// remaining arguments to their own dispatchers.
int CmdSecure(const std::vector<std::string>& args, const base::Clock& clock) {
  if (args.empty()) {
    std::cerr << "secure subcommand required: enable|head|token|client\n";
    return 1;
  }
  if (IsHelpWord(args[0])) {
    PrintGroupUsage(std::cout, "secure",
                    {{"enable", "Turn on secure mode (cannot be undone)"},
                     {"head", "Show the certified head of the state"},
                     {"token", "Certified join tokens (create/revoke)"},
                     {"client", "Certified clients (create/delete)"}});
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "enable") return CmdSecureEnable(rest, clock);
  if (args[0] == "head") return CmdSecureHead(rest, clock);
  if (args[0] == "token") return CmdSecureToken(rest, clock);
  if (args[0] == "client") return CmdSecureClient(rest, clock);
  // Exit 1, as for a missing subcommand; only a help word prints the list of subcommands.
  std::cerr << "unknown secure subcommand: " << args[0] << "\n";
  return 1;
}

}  // namespace meshkeep::cli
