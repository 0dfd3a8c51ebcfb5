#pragma once
// flatMap: an open-addressing hash map (linear probing, power-of-two capacity, at most 3/4
// full, backward-shift deletion so that no tombstones build up), for the packet handler map.
//
// Why not std::unordered_map: a lookup there walks a bucket array, the node before the
// bucket's first node and the node itself, three cache misses once the table outgrows the
// caches. Here the key and the value sit in one slot, so a lookup of a present key usually
// costs one miss. The socket reader looks up every datagram's connection ID and reset-token
// candidate, so that difference is per packet.
//
// Requirements: K is equality-comparable and copyable; V is movable and default-constructible;
// Hash spreads its output over all bits (the low bits pick the slot): a keyed PRF such as the
// SipHash of conn_id_hash.h. Lookups and erasures allocate nothing; an insertion allocates
// only when the table grows.
//
// Thread safety: none; the owner locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quic {

template <class K, class V, class Hash>
class flatMap {
 public:
  explicit flatMap(Hash hash = Hash()) : hash_(std::move(hash)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of key, or null. The pointer is valid until the next insertion or erasure.
  V* find(const K& key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(const K& key) const { return const_cast<flatMap*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts key with value unless key is present; returns the value in the map and whether
  // it was inserted (value is moved from only then).
  std::pair<V*, bool> tryEmplace(const K& key, V&& value) {
    if (V* v = find(key)) return {v, false};
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    while (slots_[i].used)
      i = next(i);
    slots_[i].key = key;
    slots_[i].value = std::move(value);
    slots_[i].used = true;
    size_++;
    return {&slots_[i].value, true};
  }

  // Removes key; returns its value, or none when absent.
  std::optional<V> erase(const K& key) {
    if (size_ == 0) return std::nullopt;
    size_t i = home(key);
    for (;; i = next(i)) {
      if (!slots_[i].used) return std::nullopt;
      if (slots_[i].key == key) break;
    }
    std::optional<V> out(std::move(slots_[i].value));
    // Shift later members of the probe run back into the hole, so that every key stays
    // reachable from its home slot without tombstones.
    for (size_t j = next(i);; j = next(j)) {
      slot& s = slots_[j];
      if (!s.used) break;
      const size_t h = home(s.key);
      // s may move to the hole at i when its home does not lie cyclically in (i, j].
      const bool homeBetween = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (homeBetween) continue;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      i = j;
    }
    slots_[i].used = false;
    slots_[i].value = V();
    size_--;
    return out;
  }

  // Calls f(key, value) for every entry, in no particular order; f must not change the map.
  template <class F>
  void forEach(F&& f) const {
    for (const slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  // The flag beside the key fills the key's padding: a connection ID's slot is 40 bytes.
  struct slot {
    K key{};
    bool used = false;
    V value{};
  };

  size_t home(const K& key) const { return hash_(key) & (slots_.size() - 1); }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(old.empty() ? 16 : old.size() * 2);
    for (slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used)
        i = next(i);
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      slots_[i].used = true;
    }
  }

  Hash hash_;
  std::vector<slot> slots_;
  size_t size_ = 0;
};

}  // namespace quic
