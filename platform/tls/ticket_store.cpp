/*
 * Keeps ticket entries in a map, with a queue of their identities in order of first arrival. Both
 * change under mu_ and hold the same identities, so the queue's length decides when to evict.
 * Lookups copy the entry out and leave its age alone.
 */
#include "platform/tls/ticket_store.h"

namespace platform::tls {

ticketStore& ticketStore::Process() {
  // Never destroyed: connections may still be torn down by static destructors at exit.
  static ticketStore* s = new ticketStore(processCapacity);
  return *s;
}

void ticketStore::Put(std::span<const uint8_t> identity, ticketEntry entry) {
  std::string k = key(identity);
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.insert_or_assign(k, std::move(entry));
  (void)it;
  // A replaced identity is already queued; a second copy would later evict it out of turn.
  if (!inserted) return;
  order_.push_back(std::move(k));
  if (order_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ticketEntry> ticketStore::Get(std::span<const uint8_t> identity) const {
  std::string k = key(identity);
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t ticketStore::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace platform::tls
