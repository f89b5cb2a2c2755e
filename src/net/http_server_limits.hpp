#pragma once
// The HTTP server's shared budgets, kept free of Beast: the descriptors it
// holds for its clients (per connection, per stream, per client address)
// and the memory of the request bodies being read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvex {

// A client's IP address as 16 bytes, IPv4 as IPv4-mapped IPv6.
using ClientAddress = std::array<std::uint8_t, 16>;
struct AddressHash {
  std::size_t operator()(const ClientAddress& a) const;
};

// Descriptors are what runs out first under load, so the cap counts them:
// one per connection, and one more per stream for the file or upstream
// connection its source reads. Streams together take at most three
// quarters of the total, so that plain requests are still served however
// many streams are open. A client address holds at most `perAddress`
// connections and never more than half the total, so that one client that
// reconnects as fast as it is closed cannot hold every slot.
class DescriptorBudget {
 public:
  // perAddress 0: only the half-the-total bound.
  DescriptorBudget(std::size_t total, std::size_t perAddress);

  enum class Admission { kAdmitted, kNoDescriptor, kAddressFull };
  // Takes a descriptor for a new connection from `from`.
  Admission admitConnection(const ClientAddress& from);
  // Takes one whatever the bounds: for a connection admitted in place of one
  // being closed, whose descriptor comes back shortly.
  void admitAnyway(const ClientAddress& from);
  void releaseConnection(const ClientAddress& from);
  // Takes the second descriptor of a connection whose reply becomes a
  // stream; false when streams have used their share or none is left.
  bool admitStream();
  void releaseStream();

  std::size_t total() const { return total_; }
  std::size_t perAddress() const { return perAddress_; }
  std::size_t streamShare() const { return streamShare_; }
  struct Usage {
    std::size_t descriptors = 0, connections = 0, streams = 0;
  };
  Usage usage() const;

 private:
  const std::size_t total_, perAddress_, streamShare_;
  mutable std::mutex mu_;
  std::size_t connections_ = 0, streams_ = 0;
  std::unordered_map<ClientAddress, std::size_t, AddressHash> byAddress_;
};

// The memory of request bodies being read, shared by all connections.
// Once all of it is back after a large peak, the heap's free pages are
// handed back to the system, so that memory held by departed clients does
// not stay with the process. With a share per address, one client address
// holds at most that much of it, so that a budget open to anyone is shared
// fairly among those who use it.
class BodyBudget {
 public:
  // perAddress 0: no share per address.
  explicit BodyBudget(std::size_t limit, std::size_t perAddress = 0)
      : limit_(limit), perAddress_(perAddress) {}
  std::size_t limit() const { return limit_; }
  std::size_t perAddress() const { return perAddress_; }
  std::size_t inUse() const { return used_.load(std::memory_order_relaxed); }
  // Whether n more bytes from `from` would fit now (nothing is taken).
  bool fits(std::size_t n, const ClientAddress& from) const;
  // Takes n bytes; false, taking nothing, when that would pass the limit or
  // from's share.
  bool take(std::size_t n, const ClientAddress& from);
  // Takes n bytes whatever the limit: the few bytes an allocator adds.
  void takeAnyway(std::size_t n, const ClientAddress& from);
  void give(std::size_t n, const ClientAddress& from);

 private:
  bool takeTotal(std::size_t n);
  void giveTotal(std::size_t n);
  const std::size_t limit_, perAddress_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};  // since the last trim
  mutable std::mutex mu_;             // byAddress_, when there are shares
  std::unordered_map<ClientAddress, std::size_t, AddressHash> byAddress_;
};

// One connection's share of a body budget: the capacity of the body it is
// reading. The body grows as its bytes arrive, never from what a header
// announces, so a promise of a large body costs nothing until it is kept.
class BodyAccount {
 public:
  BodyAccount(BodyBudget& budget, const ClientAddress& from) : budget_(&budget), from_(from) {}
  ~BodyAccount() { release(); }
  BodyAccount(const BodyAccount&) = delete;
  BodyAccount& operator=(const BodyAccount&) = delete;

  // The budget the next body draws on; only between bodies (nothing held).
  void use(BodyBudget& budget) {
    release();
    budget_ = &budget;
  }
  BodyBudget& budget() const { return *budget_; }
  // Makes room in body for `needed` bytes in all, growing it by doubling up
  // to `most` (the announced length, or the body limit); false, with body
  // untouched and refused() set, when the budget has no room.
  bool reserve(std::string& body, std::size_t needed, std::size_t most);
  // Gives back what is held: the body was handed on, or the connection ended.
  void release();
  bool refused() const { return refused_; }
  void clearRefused() { refused_ = false; }
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  const ClientAddress from_;
  std::size_t held_ = 0;
  bool refused_ = false;
};

}  // namespace tolvex
