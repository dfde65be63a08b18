// Pull gossip of the cluster state between nodes.
#include "api/server.h"

namespace meshkeep::api {

void Server::StartGossip() {
  // Replication between nodes is not wired in yet: a daemon serves its own
  // state and accepts changes, and nothing is fetched from peers.
}

}  // namespace meshkeep::api
