#pragma once
// Internal to platform/tls: the server's process-wide store of session-ticket data.
//
// GnuTLS's TLS 1.3 tickets cannot carry application bytes, so the server keeps, for each ticket
// it issued, the application's ticket data and whether the ticket allowed early data, keyed by
// the ticket's identity (the opaque ticket field of NewSessionTicket, which the client presents
// as its PSK identity). The store is bounded and evicts the oldest entry first; an evicted or
// unknown ticket still resumes, but without 0-RTT.
//
// Thread safety: all methods may be called from any thread. Lock: `mu_` is a leaf lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::tls {

struct ticketEntry {
  std::vector<uint8_t> data;
  bool earlyData = false;
};

class ticketStore {
 public:
  // Entries of the process-wide store.
  static constexpr size_t processCapacity = 8192;
  static ticketStore& Process();

  explicit ticketStore(size_t capacity) : capacity_(capacity) {}

  // Stores the entry for identity; an identity already present has its entry replaced.
  void Put(std::span<const uint8_t> identity, ticketEntry entry);
  // A copy of the entry for identity.
  std::optional<ticketEntry> Get(std::span<const uint8_t> identity) const;
  size_t Len() const;

 private:
  static std::string key(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ticketEntry> entries_;
  std::deque<std::string> order_;  // identities, oldest first
};

}  // namespace platform::tls
