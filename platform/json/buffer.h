#pragma once
// Buffer: the growable byte buffer that the JSON writer appends to.
//
// Unlike std::string, growing it leaves the new bytes uninitialised and appending needs no
// per-byte capacity check: a writer reserves room for the worst case of one item, writes
// through a pointer and commits what it wrote. clear() keeps the storage, so a buffer reused
// for every record allocates only until it has grown to the largest one. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace platform::json {

class Writer;

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity) { grow(capacity); }

  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_.get(), size_}; }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(p_.get()), size_};
  }

  void clear() { size_ = 0; }
  // Keeps the first n bytes (at most size()).
  void Truncate(size_t n) { size_ = n; }
  // Drops the first n bytes (at most size()), moving the rest to the front.
  void EraseFront(size_t n) {
    if (n == 0) return;
    std::memmove(p_.get(), p_.get() + n, size_ - n);
    size_ -= n;
  }

  // Room for at least n more bytes; returns where they start. Nothing counts as written until
  // Commit.
  char* Reserve(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    return p_.get() + size_;
  }
  // The next n reserved bytes are written.
  void Commit(size_t n) { size_ += n; }

  void Append(std::string_view s) {
    if (s.empty()) return;  // an empty buffer may have no storage to copy to
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void Append(char c) {
    *Reserve(1) = c;
    size_++;
  }

  void swap(Buffer& o) noexcept {
    p_.swap(o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  friend class Writer;  // keeps a cursor into the storage; see writer.h

  void grow(size_t atLeast);

  std::unique_ptr<char[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace platform::json
