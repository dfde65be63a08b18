// Static clients whose overlay address an open-mode merge moved (two creates
// claimed one address at once). Such a client cannot follow by itself: its
// configuration must be issued again. Every node notes the move from the
// operations it holds, so the mark is shown on every node, and keeps it in
// client_moves.json beside state.json until the client is gone or has a new
// key (`client move` issued its configuration again).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cluster/replication.h"
#include "cluster/state.h"
#include "config/paths.h"

namespace meshkeep::daemon {

struct ClientMove {
  std::string from;        // the address the client's configuration holds
  std::string to;          // its address in the state
  std::string public_key;  // the client's key when the move was noted
  base::Time at;           // when this node noted it
};
using ClientMoves = std::map<std::string, ClientMove>;  // by client id

// Brings marks in line with the state: notes each client whose address
// differs from the one its latest operation (or this merge's moves) gave it,
// and drops the marks of clients deleted or issued again. Returns the ids
// newly noted; *changed tells whether marks changed at all.
std::vector<std::string> UpdateClientMoves(ClientMoves& marks, const cluster::State& state,
                                           const cluster::Journal& journal,
                                           const std::vector<cluster::AddressMove>& moves, base::Time now,
                                           bool* changed);

std::string ClientMovesPath(const config::Paths& paths);
// A missing file is no marks. Errors: "read client moves: %w", "decode client moves: %w".
base::Result<ClientMoves> LoadClientMoves(const config::Paths& paths);
// Mode 0600, replaced atomically; no marks removes the file. Error: "save client moves: %w".
base::Status SaveClientMoves(const config::Paths& paths, const ClientMoves& marks);

}  // namespace meshkeep::daemon
