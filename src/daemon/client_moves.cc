/*
 * Tracks static clients whose overlay address a merge changed, and keeps these marks in
 * client_moves.json. UpdateClientMoves first drops the marks of clients that are gone or have a
 * new key. It then notes moves from this merge's AddressMove list and from each client's latest
 * journalled put. LoadClientMoves and SaveClientMoves round-trip the map, and an empty map means
 * no file.
 */
#include "daemon/client_moves.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "config/atomic.h"

namespace meshkeep::daemon {

namespace {

// The address the client's own configuration carries: the one its latest
// operation wrote, which every node holds until the operation settles.
const cluster::ClientPeer* IssuedRecord(const cluster::Journal& journal, const std::string& id) {
  // Only a put still held in the journal counts. A delete, or no entry at all, yields no issued
  // address.
  auto it = journal.ops.find(cluster::JournalKey(cluster::RecordKind::kClient, id));
  if (it == journal.ops.end() || it->second.kind != cluster::OpKind::kPut) return nullptr;
  return std::get_if<cluster::ClientPeer>(&it->second.payload);
}

}  // namespace

std::vector<std::string> UpdateClientMoves(ClientMoves& marks, const cluster::State& state,
                                           const cluster::Journal& journal,
                                           const std::vector<cluster::AddressMove>& moves, base::Time now,
                                           bool* changed) {
  bool any = false;
  std::vector<std::string> noted;
  for (auto it = marks.begin(); it != marks.end();) {
    auto c = state.clients.find(it->first);
    // A key change means the client's configuration was issued again, so the old mark no longer
    // applies.
    if (c == state.clients.end() || c->second.wg_public_key != it->second.public_key) {
      it = marks.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  auto note = [&](const cluster::ClientPeer& c, const std::string& from) {
    // No earlier address, or one equal to the current assignment, means nothing moved. A mark that
    // already points at the current address is kept unchanged.
    if (from.empty() || from == c.assigned_ip) return;
    auto it = marks.find(c.id);
    if (it != marks.end() && it->second.to == c.assigned_ip) return;
    // Moved twice: the configuration still holds the first address.
    const std::string original = it != marks.end() ? it->second.from : from;
    marks[c.id] = ClientMove{original, c.assigned_ip, c.wg_public_key, now};
    noted.push_back(c.id);
    any = true;
  };
  for (const cluster::AddressMove& m : moves) {
    if (m.record != cluster::RecordKind::kClient) continue;
    if (auto c = state.clients.find(m.id); c != state.clients.end()) note(c->second, m.from);
  }
  // This pass also catches moves from earlier merges while the issuing put is still held. A put
  // carrying a different key is skipped.
  for (const auto& [id, c] : state.clients) {
    const cluster::ClientPeer* issued = IssuedRecord(journal, id);
    if (issued && issued->wg_public_key == c.wg_public_key) note(c, issued->assigned_ip);
  }
  if (changed) *changed = any;
  return noted;
}

std::string ClientMovesPath(const config::Paths& paths) {
  return paths.base_dir + "/client_moves.json";
}

base::Result<ClientMoves> LoadClientMoves(const config::Paths& paths) {
  const std::string path = ClientMovesPath(paths);
  std::error_code ec;
  // exists also reports false on an error, so a path that cannot be checked also loads as no
  // marks.
  if (!std::filesystem::exists(path, ec)) return ClientMoves{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("read client moves: open " + path + " failed");
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = base::ParseJsonDocument(buf.str());
  if (!j) return base::Wrap("decode client moves", j.error());
  ClientMoves out;
  auto read = [&]() -> base::Status {
    if (!j->is_object()) return base::Fail("not an object");
    // Each top-level key is a client id, and its value must be an object with from, to, public_key
    // and at.
    for (const auto& [id, v] : j->items()) {
      MK_TRY(base::JsonFields::CheckObject(v, "ClientMove"));
      base::JsonFields f(v, "ClientMove");
      ClientMove m;
      MK_TRY(f.Str("from", m.from));
      MK_TRY(f.Str("to", m.to));
      MK_TRY(f.Str("public_key", m.public_key));
      MK_TRY(f.Time("at", m.at));
      out.emplace(id, std::move(m));
    }
    return {};
  };
  if (auto s = read(); !s) return base::Wrap("decode client moves", s.error());
  return out;
}

base::Status SaveClientMoves(const config::Paths& paths, const ClientMoves& marks) {
  const std::string path = ClientMovesPath(paths);
  // Removing a file that is already absent leaves ec clear, so an empty map with no file succeeds.
  if (marks.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return base::Fail("save client moves: remove " + path + ": " + ec.message());
    return {};
  }
  base::JsonWriter w(/*indent=*/true);
  w.BeginObject();
  for (const auto& [id, m] : marks) {
    w.Key(id);
    w.BeginObject();
    w.Key("from");
    w.String(m.from);
    w.Key("to");
    w.String(m.to);
    w.Key("public_key");
    w.String(m.public_key);
    w.Key("at");
    w.Time(m.at);
    w.EndObject();
  }
  w.EndObject();
  if (auto s = config::WriteFileAtomic(path, w.Take() + "\n", 0600); !s)
    return base::Wrap("save client moves", s.error());
  return {};
}

}  // namespace meshkeep::daemon
