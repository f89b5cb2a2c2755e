/*
 * Two kinds of counters are kept here against limits fixed at construction: descriptors under one
 * mutex, and body bytes in atomics, with a mutex-guarded map beside them when addresses have
 * shares. A BodyAccount charges a body's capacity to its budget as the body grows and gives it
 * back on release. What was taken must be given back once, with the same address, or the totals
 * and the per-address map drift apart.
 */
#include "net/http_server_limits.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex {
namespace {

// A peak of body memory at least this large is handed back to the system
// once all of it is free: the allocator keeps freed pages otherwise.
constexpr std::size_t kTrimAfter = 8 << 20;

}  // namespace

// For an IPv4-mapped address the first eight bytes are zero, so the second half alone tells such
// clients apart.
std::size_t AddressHash::operator()(const ClientAddress& a) const {
  std::uint64_t hi, lo;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

// Both floors of 1 matter for tiny totals: a total of 1 gives an address share of 1 and a stream
// share of 0, while 200 with perAddress 256 gives 100 and 150.
DescriptorBudget::DescriptorBudget(std::size_t total, std::size_t perAddress)
    : total_(total),
      perAddress_(
          std::min(perAddress == 0 ? total : perAddress, std::max<std::size_t>(total / 2, 1))),
      streamShare_(total - std::max<std::size_t>(total / 4, 1)) {}

DescriptorBudget::Admission DescriptorBudget::admitConnection(const ClientAddress& from) {
  std::lock_guard lock(mu_);
  if (connections_ + streams_ >= total_) return Admission::kNoDescriptor;
  auto& n = byAddress_[from];
  if (n >= perAddress_) {
    if (n == 0) byAddress_.erase(from);
    return Admission::kAddressFull;
  }
  ++n;
  ++connections_;
  return Admission::kAdmitted;
}

// This may push the sum past total_; admitConnection compares with >=, so it keeps refusing until
// enough is released.
void DescriptorBudget::admitAnyway(const ClientAddress& from) {
  std::lock_guard lock(mu_);
  ++byAddress_[from];
  ++connections_;
}

void DescriptorBudget::releaseConnection(const ClientAddress& from) {
  std::lock_guard lock(mu_);
  --connections_;
  auto it = byAddress_.find(from);
  // Dropping the entry at zero keeps the map no larger than the number of addresses now connected.
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

// With a total of 8 the share is 6: a third stream passes at 2 * 3 = 6, a fourth fails at 8.
bool DescriptorBudget::admitStream() {
  std::lock_guard lock(mu_);
  // The stream's connection is counted already; its second descriptor needs
  // a free one, and the pair must stay within the streams' share.
  if (connections_ + streams_ >= total_ || 2 * (streams_ + 1) > streamShare_) return false;
  ++streams_;
  return true;
}

void DescriptorBudget::releaseStream() {
  std::lock_guard lock(mu_);
  --streams_;
}

DescriptorBudget::Usage DescriptorBudget::usage() const {
  std::lock_guard lock(mu_);
  return {connections_ + streams_, connections_, streams_};
}

bool BodyBudget::takeTotal(std::size_t n) {
  std::size_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from limit_ cannot wrap, as cur + n could; a failed exchange reloads cur, so the
    // check runs again on the new value.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (cur + n > peak && !peak_.compare_exchange_weak(peak, cur + n, std::memory_order_relaxed)) {
  }
  return true;
}

void BodyBudget::giveTotal(std::size_t n) {
  if (n == 0) return;
  // fetch_sub returns the value before the subtraction, so only the call that brings the total to
  // zero goes on.
  if (used_.fetch_sub(n, std::memory_order_relaxed) != n) return;
  if (peak_.load(std::memory_order_relaxed) < kTrimAfter) return;
  peak_.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The answer may be stale at once, so take still has to be checked.
bool BodyBudget::fits(std::size_t n, const ClientAddress& from) const {
  if (n > limit_ || inUse() > limit_ - n) return false;
  if (perAddress_ == 0) return true;
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(from);
  std::size_t held = it == byAddress_.end() ? 0 : it->second;
  return n <= perAddress_ && held <= perAddress_ - n;
}

bool BodyBudget::take(std::size_t n, const ClientAddress& from) {
  if (perAddress_ == 0) return takeTotal(n);
  std::lock_guard lock(mu_);
  auto& held = byAddress_[from];
  if (n > perAddress_ || held > perAddress_ - n || !takeTotal(n)) {
    // The lookup above created an entry; a refused address that holds nothing must not leave it
    // behind.
    if (held == 0) byAddress_.erase(from);
    return false;
  }
  held += n;
  return true;
}

void BodyBudget::takeAnyway(std::size_t n, const ClientAddress& from) {
  used_.fetch_add(n, std::memory_order_relaxed);
  if (perAddress_ == 0) return;
  std::lock_guard lock(mu_);
  byAddress_[from] += n;
}

void BodyBudget::give(std::size_t n, const ClientAddress& from) {
  if (n == 0) return;
  if (perAddress_ != 0) {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(from);
    if (it != byAddress_.end() && (it->second -= std::min(it->second, n)) == 0)
      byAddress_.erase(it);
  }
  giveTotal(n);
}

bool BodyAccount::reserve(std::string& body, std::size_t needed, std::size_t most) {
  std::size_t cap = body.capacity();
  if (needed <= cap) return true;
  // With a capacity of 200 and most 4096, needing 201 asks for 400; from 4095, needing 4096 asks
  // for 4096, not 8190.
  std::size_t want = std::max(needed, std::min(2 * cap, std::max(most, needed)));
  if (!budget_->take(want > held_ ? want - held_ : 0, from_)) {
    refused_ = true;
    return false;
  }
  std::size_t taken = std::max(want, held_);
  if (want >= 2 * cap) {
    body.reserve(want);
  } else {
    // The library grows a string at least twofold; a fresh one takes just
    // what is asked, so the last bytes of a body do not double it.
    std::string fresh;
    fresh.reserve(want);
    fresh.append(body);
    body.swap(fresh);
  }
  // The allocator may round up, so the charge is settled to the real capacity.
  std::size_t got = body.capacity();
  if (got > taken) {
    budget_->takeAnyway(got - taken, from_);
  } else {
    budget_->give(taken - got, from_);
  }
  held_ = got;
  return true;
}

// Zeroing held_ first makes a second release, such as the destructor's, give nothing.
void BodyAccount::release() { budget_->give(std::exchange(held_, 0), from_); }

}  // namespace tolvex
