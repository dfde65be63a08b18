// Which connection sources are the cluster's own: the overlay addresses of
// its nodes and the addresses of its static clients. The listeners sort
// every accepted connection with it, so that unknown sources can never take
// the capacity these need.
//
// Thread-safety: a SourceBook never changes after it is built; SourceBooks
// swaps whole books atomically and may be read and replaced from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "api/http_server.h"
#include "base/netaddr.h"
#include "cluster/state.h"

namespace meshkeep::api {

class SourceBook {
 public:
  // Nodes by wg_address, clients by assigned_ip; addresses that do not parse
  // are left out (they match no connection anyway).
  static SourceBook FromState(const cluster::State& state);

  // kNode, kClient, or kUnknown for any other address.
  SourceClass Classify(const base::IP& ip) const;

  size_t size() const { return nodes_.size() + clients_.size(); }

 private:
  std::set<std::array<uint8_t, 16>> nodes_;
  std::set<std::array<uint8_t, 16>> clients_;
};

// The book in force: replaced after commits, read on every accept. A short
// mutex guards the pointer: libstdc++ 12's atomic shared_ptr hides its lock
// from ThreadSanitizer, which then reports every swap as a race.
class SourceBooks {
 public:
  void Publish(SourceBook book) {
    auto next = std::make_shared<const SourceBook>(std::move(book));
    std::lock_guard lock(mu_);
    current_.swap(next);
  }
  SourceClass Classify(const base::IP& ip) const {
    std::shared_ptr<const SourceBook> book;
    {
      std::lock_guard lock(mu_);
      book = current_;
    }
    return book ? book->Classify(ip) : SourceClass::kUnknown;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SourceBook> current_;  // guarded by mu_
};

}  // namespace meshkeep::api
