#pragma once
// Reassembly of one ordered byte stream (a stream's STREAM data, a crypto stream's CRYPTO data)
// from pieces that arrive out of order, repeated or overlapping.
//
// The sorter stores each received byte once: it keeps the ranges still missing (the gaps),
// swallows what was already received, cuts pieces that overlap stored data, and hands the data
// out in order from its read position. Pieces of 128 bytes or more are stored as views into
// the buffer they arrived in; shorter pieces that had to be cut are copied, so that a large
// buffer is not pinned by a few bytes.
//
// Ownership of pushed buffers: `Push` takes a view of the data and a release callback
// (`doneCallback`) owned by whoever owns the buffer. The sorter runs every callback it was given
// exactly once: at once when the piece is a duplicate or refused, when the stored piece is
// replaced or copied, or when the sorter is destroyed or overwritten with pieces still stored;
// `Pop` hands the callback of the returned piece to the caller, who then owns it. A piece pushed
// without a callback is copied when it is stored, so its buffer need only live during `Push`.
//
// Threads: no locking of its own; its owner serialises all calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/utils/linkedlist/linkedlist.h"
#include "platform/base/error.h"

namespace quic {

// A release callback: a move-only callable without arguments that runs at most once. Callables
// of up to three pointers that can be moved without throwing (a lambda owning a
// wire::StreamFramePtr or a std::vector) are stored inline, without allocation.
class doneCallback {
 public:
  doneCallback() noexcept = default;
  doneCallback(std::nullptr_t) noexcept {}  // NOLINT: `nullptr` means "no callback"
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, doneCallback> &&
           std::is_invocable_v<std::remove_cvref_t<F>&>)
      doneCallback(F&& f) {  // NOLINT: implicit, so that a lambda can be passed directly
    using T = std::remove_cvref_t<F>;
    if constexpr (storedInline<T>) {
      ::new (static_cast<void*>(storage)) T(std::forward<F>(f));
      ops_ = &inlineOps<T>;
    } else {
      *reinterpret_cast<T**>(storage) = new T(std::forward<F>(f));
      ops_ = &heapOps<T>;
    }
  }
  doneCallback(doneCallback&& o) noexcept { take(o); }
  doneCallback& operator=(doneCallback&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  doneCallback(const doneCallback&) = delete;
  doneCallback& operator=(const doneCallback&) = delete;
  // Destroys the callable without calling it (its captures are released by their destructors).
  ~doneCallback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calls the callable and then destroys it, leaving this empty. Does nothing when empty.
  void operator()() {
    if (ops_ != nullptr) ops_->invokeAndDestroy(*this);
  }

  // Destroys the callable without calling it.
  void reset() noexcept {
    if (ops_ == nullptr) return;
    std::exchange(ops_, nullptr)->destroy(storage);
  }

 private:
  static constexpr size_t inlineSize = 3 * sizeof(void*);
  template <class T>
  static constexpr bool storedInline =
      sizeof(T) <= inlineSize &&
      alignof(T) <= alignof(void*) && std::is_nothrow_move_constructible_v<T>;

  struct operations {
    void (*invokeAndDestroy)(doneCallback& self);
    void (*relocate)(unsigned char* dst, unsigned char* src) noexcept;
    void (*destroy)(unsigned char* storage) noexcept;
  };

  // The callable leaves the wrapper before it runs, so that the wrapper is empty (and may be
  // reassigned or destroyed) whatever the call does.
  template <class T>
  static void invokeInline(doneCallback& self) {
    T* stored = std::launder(reinterpret_cast<T*>(self.storage));
    T f(std::move(*stored));
    stored->~T();
    self.ops_ = nullptr;
    f();
  }
  template <class T>
  static void invokeHeap(doneCallback& self) {
    std::unique_ptr<T> f(*reinterpret_cast<T**>(self.storage));
    self.ops_ = nullptr;
    (*f)();
  }

  template <class T>
  static constexpr operations inlineOps{
      &invokeInline<T>,
      [](unsigned char* dst, unsigned char* src) noexcept {
        T* s = std::launder(reinterpret_cast<T*>(src));
        ::new (static_cast<void*>(dst)) T(std::move(*s));
        s->~T();
      },
      [](unsigned char* p) noexcept { std::launder(reinterpret_cast<T*>(p))->~T(); }};
  template <class T>
  static constexpr operations heapOps{
      &invokeHeap<T>,
      [](unsigned char* dst, unsigned char* src) noexcept {
        *reinterpret_cast<T**>(dst) = *reinterpret_cast<T**>(src);
      },
      [](unsigned char* p) noexcept { delete *reinterpret_cast<T**>(p); }};

  void take(doneCallback& o) noexcept {
    if (o.ops_ == nullptr) return;
    o.ops_->relocate(storage, o.storage);
    ops_ = std::exchange(o.ops_, nullptr);
  }

  alignas(void*) unsigned char storage[inlineSize];
  const operations* ops_ = nullptr;
};

// A gap: the bytes [Start, End) have not been received.
struct byteInterval {
  protocol::ByteCount Start = 0;
  protocol::ByteCount End = 0;
  friend bool operator==(const byteInterval&, const byteInterval&) = default;
};

// The free list elements of every frame sorter's gap list, shared by the whole process.
extern const std::shared_ptr<utils::linkedlist::Pool<byteInterval>> byteIntervalElementPool;

// A stored piece.
struct frameSorterEntry {
  std::span<const uint8_t> Data;
  doneCallback DoneCb;
};

// What Pop hands out: the piece at the read position, or no data (and no callback) with Offset
// at the read position when nothing is stored there.
struct frameSorterPopResult {
  protocol::ByteCount Offset = 0;
  std::span<const uint8_t> Data;
  doneCallback DoneCb;
};

// "too many gaps in received data": a piece would have split a gap while 1000 gaps exist. The
// owner treats it as fatal for the connection.
extern const Error errTooManyGapsInReceivedData;
// A piece whose end offset is not below 2^62 - 1: beyond any offset the protocol allows. Flow
// control stops such data before it reaches a stream's sorter.
extern const Error errFrameSorterOffsetTooLarge;

class frameSorter {
 public:
  // The same as newFrameSorter(): read position 0, nothing stored, one gap [0, MaxByteCount).
  frameSorter();
  // Runs the callbacks of the pieces still stored.
  ~frameSorter();
  frameSorter(frameSorter&& o) noexcept;
  // Runs the callbacks of the pieces stored here before taking o's.
  frameSorter& operator=(frameSorter&& o) noexcept;
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;

  // Stores data (a view; see the file comment for its lifetime) at offset. Repeated data is
  // not an error: its callback runs and nothing is stored. Errors (the callback has run and
  // nothing changed): errTooManyGapsInReceivedData, errFrameSorterOffsetTooLarge (also for a
  // negative offset).
  [[nodiscard]] Error Push(std::span<const uint8_t> data, protocol::ByteCount offset,
                           doneCallback doneCb);
  // Removes and returns the piece stored at the read position and advances the read position
  // past it; the callback now belongs to the caller. Without a piece there, changes nothing.
  frameSorterPopResult Pop();
  // Whether any piece is stored.
  bool HasMoreData() const { return queue.size() > 0; }

 private:
  friend struct frameSorterInspector;  // tests

  // Stored pieces by start offset. Open addressing with linear probing and backward-shift
  // deletion: the sorter only ever looks up exact offsets, and the table, once grown, is
  // reused without allocating per piece.
  class entryMap {
   public:
    size_t size() const { return count; }
    frameSorterEntry* find(protocol::ByteCount key);
    // key must not be present.
    void insert(protocol::ByteCount key, frameSorterEntry e);
    // key must be present.
    frameSorterEntry take(protocol::ByteCount key);
    // Runs and drops the callbacks of all pieces; the table's storage stays.
    void releaseAll();

   private:
    friend struct frameSorterInspector;
    static constexpr protocol::ByteCount emptyKey = -1;
    struct slot {
      protocol::ByteCount key = emptyKey;
      frameSorterEntry entry;
    };
    size_t home(protocol::ByteCount key) const;
    size_t indexOf(protocol::ByteCount key) const;  // slot of key, or slots.size()
    void grow();

    std::vector<slot> slots;  // a power of two in size, at most half full
    size_t count = 0;
    int shift = 64;  // 64 - log2(slots.size())
  };

  using gapList = utils::linkedlist::List<byteInterval>;
  using gapElement = utils::linkedlist::Element<byteInterval>;

  Error push(std::span<const uint8_t> data, protocol::ByteCount offset, doneCallback& doneCb);
  std::pair<gapElement*, bool> findStartGap(protocol::ByteCount offset) const;
  std::pair<gapElement*, bool> findEndGap(gapElement* startGap, protocol::ByteCount offset) const;
  void deleteConsecutive(protocol::ByteCount pos);

  entryMap queue;
  protocol::ByteCount readPos = 0;
  gapList gaps;
};

inline frameSorter newFrameSorter() { return frameSorter(); }

}  // namespace quic
