/*
 * Builds sets of 16-byte keys from the state's node and client addresses and classifies an IP
 * against them. Key turns IPv4 and IPv4-mapped forms into one key, so either form of an address
 * matches.
 */
#include "api/source_book.h"

namespace meshkeep::api {
namespace {

// One form for IPv4 and IPv4-mapped addresses alike.
std::array<uint8_t, 16> Key(const base::IP& ip) {
  if (auto v4 = ip.To4()) return base::IP::V4(*v4).bytes16();
  return ip.bytes16();
}

}  // namespace

SourceBook SourceBook::FromState(const cluster::State& state) {
  SourceBook book;
  for (const auto& [id, node] : state.nodes) {
    if (auto ip = base::IP::Parse(node.wg_address)) book.nodes_.insert(Key(*ip));
  }
  for (const auto& [id, client] : state.clients) {
    if (auto ip = base::IP::Parse(client.assigned_ip)) book.clients_.insert(Key(*ip));
  }
  return book;
}

SourceClass SourceBook::Classify(const base::IP& ip) const {
  const auto key = Key(ip);
  // Nodes are checked first, so an address held by both a node and a client classifies as kNode.
  if (nodes_.contains(key)) return SourceClass::kNode;
  if (clients_.contains(key)) return SourceClass::kClient;
  return SourceClass::kUnknown;
}

}  // namespace meshkeep::api
