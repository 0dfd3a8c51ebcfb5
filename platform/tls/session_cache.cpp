/*
 * Holds resumable sessions in a list ordered by last use, with a hash map from key to list node
 * for lookup. Get and Put work on both under one mutex, so a key in the map has exactly one node
 * in the list. States are shared pointers, so a caller keeps the one it got even after its entry
 * is evicted.
 */
#include "platform/tls/session_cache.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace platform::tls {
namespace {

// Lock: `mu_` guards the list and the index; no other lock is taken while it is held.
class lruSessionCache final : public ClientSessionCache {
 public:
  explicit lruSessionCache(size_t capacity) : capacity_(capacity ? capacity : 64) {}

  std::shared_ptr<const ClientSessionState> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    // splice relinks the node without copying it, so the iterator stored in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->state;
  }

  void Put(std::string_view key, std::shared_ptr<const ClientSessionState> state) override {
    std::lock_guard lock(mu_);
    std::string k(key);
    auto it = index_.find(k);
    if (it != index_.end()) {
      if (!state) {
        entries_.erase(it->second);
        index_.erase(it);
        return;
      }
      it->second->state = std::move(state);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    // Removing an absent key ends here, before the eviction below can cost another entry its
    // place.
    if (!state) return;
    if (entries_.size() == capacity_) {
      // The index goes first, because its key is read from the node that pop_back destroys.
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front({k, std::move(state)});
    index_.emplace(std::move(k), entries_.begin());
  }

 private:
  struct entry {
    std::string key;
    std::shared_ptr<const ClientSessionState> state;
  };
  const size_t capacity_;
  std::mutex mu_;
  std::list<entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

}  // namespace

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<lruSessionCache>(capacity);
}

}  // namespace platform::tls
