#pragma once
// A generic doubly linked list whose elements can come from a shared pool of free elements.
//
// The frame sorter and the received-packet history insert and remove intervals for almost
// every packet; with a pool, steady-state insertion and removal allocate nothing. A pool is
// made once per element type (NewPool) and shared by every list of that type in the process.
//
// Ownership: a list owns its elements; an element pointer stays valid until the element is
// removed: Remove frees the element or returns it to the pool, where another list may already
// reuse it, so save Next() before removing while iterating. Destroying a list releases its
// elements to its pool.
//
// Thread safety: a list is used by one task at a time; a Pool is safe for concurrent use by
// any number of lists on any threads.

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/base/pool.h"

namespace quic::utils::linkedlist {

template <class T>
class List;
template <class T>
class Pool;

namespace detail {
struct Links {
  Links* next = nullptr;
  Links* prev = nullptr;
};
}  // namespace detail

template <class T>
class Element : private detail::Links {
 public:
  T Value;

  // The next element, or null at the back of the list.
  Element* Next() const {
    if (list == nullptr || next == &list->root) return nullptr;
    return static_cast<Element*>(next);
  }
  // The previous element, or null at the front of the list.
  Element* Prev() const {
    if (list == nullptr || prev == &list->root) return nullptr;
    return static_cast<Element*>(prev);
  }

 private:
  friend class List<T>;
  friend class Pool<T>;
  template <class U>
  explicit Element(U&& v) : Value(std::forward<U>(v)) {}

  List<T>* list = nullptr;  // the owning list; null once removed
};

// Free elements of one type, shared by lists across connections: a bounded pool
// (platform/base/pool.h) of at most maxFree elements, so a burst (many gaps at once) does not
// pin its memory for the life of the process. An element handed out again keeps its old Value
// until the list assigns the new one.
template <class T>
class Pool {
 public:
  explicit Pool(size_t maxFree) : pool(maxFree, newElement) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Free elements held.
  size_t Len() const { return pool.stats().Idle; }
  platform::base::PoolStats Stats() const { return pool.stats(); }

 private:
  friend class List<T>;

  static Element<T>* newElement() { return new Element<T>(T{}); }

  template <class U>
  Element<T>* get(U&& v) {
    Element<T>* e = pool.get();
    e->Value = std::forward<U>(v);
    return e;
  }

  void put(Element<T>* e) { pool.put(e); }

  platform::base::BoundedPool<Element<T>> pool;
};

// The default bound of a pool's free elements.
inline constexpr size_t DefaultPoolSize = 4096;

template <class T>
std::shared_ptr<Pool<T>> NewPool(size_t maxFree = DefaultPoolSize) {
  return std::make_shared<Pool<T>>(maxFree);
}

template <class T>
class List {
 public:
  // The zero list: empty, without a pool, usable as is.
  List() = default;
  // An empty list that takes its elements from pool and returns them to it.
  static List NewWithPool(std::shared_ptr<Pool<T>> pool) {
    List l;
    l.pool = std::move(pool);
    return l;
  }

  List(const List&) = delete;
  List& operator=(const List&) = delete;
  // Moving relinks every element to the new list: O(Len()).
  List(List&& o) noexcept { take(o); }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~List() { clear(); }

  size_t Len() const { return len; }
  Element<T>* Front() const { return len == 0 ? nullptr : static_cast<Element<T>*>(root.next); }
  Element<T>* Back() const { return len == 0 ? nullptr : static_cast<Element<T>*>(root.prev); }

  template <class U = T>
  Element<T>* PushBack(U&& v) {
    lazyInit();
    return insertValue(std::forward<U>(v), root.prev);
  }
  template <class U = T>
  Element<T>* PushFront(U&& v) {
    lazyInit();
    return insertValue(std::forward<U>(v), &root);
  }
  // Inserts after (before) mark; returns null and inserts nothing when mark is not an element
  // of this list.
  template <class U = T>
  Element<T>* InsertAfter(U&& v, Element<T>* mark) {
    if (mark->list != this) return nullptr;
    return insertValue(std::forward<U>(v), mark);
  }
  template <class U = T>
  Element<T>* InsertBefore(U&& v, Element<T>* mark) {
    if (mark->list != this) return nullptr;
    return insertValue(std::forward<U>(v), mark->prev);
  }

  // Removes e when it is an element of this list and returns its value; for an element of
  // another list nothing is removed and a copy of its value is returned.
  T Remove(Element<T>* e) {
    if (e->list != this) return e->Value;
    T v = std::move(e->Value);
    unlink(e);
    release(e);
    return v;
  }

 private:
  friend class Element<T>;

  void lazyInit() {
    if (root.next == nullptr) root.next = root.prev = &root;
  }

  template <class U>
  Element<T>* insertValue(U&& v, detail::Links* at) {
    Element<T>* e = pool ? pool->get(std::forward<U>(v)) : new Element<T>(std::forward<U>(v));
    e->prev = at;
    e->next = at->next;
    at->next->prev = e;
    at->next = e;
    e->list = this;
    len++;
    return e;
  }

  void unlink(Element<T>* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = nullptr;
    e->prev = nullptr;
    e->list = nullptr;
    len--;
  }

  void release(Element<T>* e) {
    if (pool) {
      pool->put(e);
    } else {
      delete e;
    }
  }

  void clear() {
    while (len > 0) {
      Element<T>* e = static_cast<Element<T>*>(root.next);
      unlink(e);
      release(e);
    }
  }

  void take(List& o) {
    pool = o.pool;  // both keep the pool: o stays a usable, empty list with it
    if (o.len == 0) return;
    root.next = o.root.next;
    root.prev = o.root.prev;
    root.next->prev = &root;
    root.prev->next = &root;
    len = o.len;
    for (detail::Links* l = root.next; l != &root; l = l->next)
      static_cast<Element<T>*>(l)->list = this;
    o.root.next = o.root.prev = &o.root;
    o.len = 0;
  }

  detail::Links root;  // sentinel; links are null until the first insertion
  size_t len = 0;
  std::shared_ptr<Pool<T>> pool;
};

}  // namespace quic::utils::linkedlist
