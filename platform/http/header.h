#pragma once
// Header: the fields of a request or response, keyed by canonical field name, each name with
// its values in the order they were added.
//
// Canonical form ("content-type" -> "Content-Type"): the first letter and every letter after a
// hyphen upper case, all other letters lower case. A name holding a byte that is not a token
// character of RFC 9110 (section 5.6.2) is kept exactly as given, as are lookups of such names.
// Every operation that takes a key canonicalises it, so lookups are case-insensitive for
// token names.
//
// Iteration runs in the order names were first added (an order callers must not depend on for
// anything but reproducible output). Lookups cost O(1) for large maps: a name index is kept
// once a map holds more than a few names, so a peer that sends many distinct fields cannot make
// building the map quadratic.
//
// Views returned by Get and Values stay valid until the map is next changed.
//
// Thread safety: none; a header map belongs to one request or response.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::http {

// Whether c is a token character: ASCII letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);
// Whether s is a non-empty string of token characters: a valid field name or method.
bool ValidHeaderFieldName(std::string_view s);
// Whether s holds no control byte other than horizontal tab (0x00-0x08, 0x0a-0x1f, 0x7f).
// Bytes of 0x80 and above are allowed.
bool ValidHeaderFieldValue(std::string_view s);
// The canonical form of a field name (see the file comment).
std::string CanonicalHeaderKey(std::string_view s);

class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  Header() = default;
  // Room for n names without reallocating.
  explicit Header(size_t n) { entries_.reserve(n); }
  // {{"Content-Type", {"text/html"}}, ...}; keys are canonicalised, a repeated key adds.
  Header(std::initializer_list<std::pair<std::string_view, std::vector<std::string>>> init);

  Header(const Header& o);
  Header& operator=(const Header& o);
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // The first value of key, or "" when it has none.
  std::string_view Get(std::string_view key) const;
  // All values of key in order; empty when absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  // Whether key is present, also with no values.
  bool Has(std::string_view key) const;
  // Replaces the values of key by the one value.
  void Set(std::string_view key, std::string value);
  // Replaces the values of key; an empty list keeps the key present with no values (a
  // response writer then leaves out a field it would otherwise add, such as Date).
  void SetValues(std::string_view key, std::vector<std::string> values);
  // Appends a value to key.
  void Add(std::string_view key, std::string value);
  // Removes key and its values.
  void Del(std::string_view key);

  // A deep copy.
  Header Clone() const { return *this; }

  size_t Len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }

  friend bool operator==(const Header& a, const Header& b);

 private:
  // Maps at most this many names are searched without the index.
  static constexpr size_t kLinearMax = 16;

  // Index of the entry for key, or -1.
  ptrdiff_t find(std::string_view key) const;
  // The entry for key, added empty when absent.
  std::vector<std::string>& slot(std::string_view key);
  void rebuildIndex();

  std::vector<Entry> entries_;
  // Canonical name -> position in entries_; present only above kLinearMax names.
  std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
};

}  // namespace platform::http
