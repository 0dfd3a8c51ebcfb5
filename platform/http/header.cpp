/*
 * Stores header fields as a list of names with their values and finds token names without regard
 * to case. Lookups and edits by key go through find, and slot builds on it to add a missing name
 * in canonical form. While there are more than kLinearMax names, index_ maps each stored name to
 * its position in entries_; at or below that it is null and find scans the list. slot and Del keep
 * the two in step, so any new code that adds or removes entries must do so as well.
 */
#include "platform/http/header.h"

#include <array>

namespace platform::http {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; c++)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++)
    t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = makeTokenTable();

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::vector<std::string>& noValues() {
  static const auto* empty = new std::vector<std::string>();
  return *empty;
}

}  // namespace

bool IsTokenChar(unsigned char c) { return kToken[c]; }

bool ValidHeaderFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// `upper` holds for the first character and after each hyphen, so "x--y" becomes "X--Y"; a digit
// also uses it up, so "1st-try" becomes "1st-Try".
std::string CanonicalHeaderKey(std::string_view s) {
  std::string out(s);
  if (!ValidHeaderFieldName(s)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::vector<std::string>>> init) {
  entries_.reserve(init.size());
  for (const auto& [k, vs] : init) {
    auto& s = slot(k);
    s.insert(s.end(), vs.begin(), vs.end());
  }
}

// The index holds positions, not pointers, so a plain copy of it fits the copied entries.
Header::Header(const Header& o) : entries_(o.entries_) {
  if (o.index_) index_ = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index_);
}

Header& Header::operator=(const Header& o) {
  if (this != &o) {
    entries_ = o.entries_;
    index_.reset();
    if (o.index_) index_ = std::make_unique<std::unordered_map<std::string, size_t>>(*o.index_);
  }
  return *this;
}

ptrdiff_t Header::find(std::string_view key) const {
  // Stored names are canonical, or verbatim when they are not tokens. A token key matches a
  // stored name exactly when they are equal ignoring case: a stored non-token name holds a
  // byte the key cannot have. A non-token key matches only itself.
  const bool token = ValidHeaderFieldName(key);
  // The index is keyed by stored names, so a token key must be made canonical first; the scan
  // below folds case as it compares and needs no new string.
  if (index_) {
    auto it = index_->find(token ? CanonicalHeaderKey(key) : std::string(key));
    return it == index_->end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  for (size_t i = 0; i < entries_.size(); i++) {
    if (token ? equalFold(entries_[i].first, key) : entries_[i].first == key) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

std::vector<std::string>& Header::slot(std::string_view key) {
  ptrdiff_t i = find(key);
  if (i >= 0) return entries_[i].second;
  entries_.emplace_back(CanonicalHeaderKey(key), std::vector<std::string>());
  // The 17th name takes the map past kLinearMax and builds the index; later names are added to it
  // one at a time.
  if (index_) {
    index_->emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kLinearMax) {
    rebuildIndex();
  }
  return entries_.back().second;
}

void Header::rebuildIndex() {
  if (entries_.size() <= kLinearMax) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
  index_->clear();
  index_->reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); i++)
    index_->emplace(entries_[i].first, i);
}

std::string_view Header::Get(std::string_view key) const {
  ptrdiff_t i = find(key);
  if (i < 0 || entries_[i].second.empty()) return {};
  return entries_[i].second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  ptrdiff_t i = find(key);
  return i < 0 ? noValues() : entries_[i].second;
}

bool Header::Has(std::string_view key) const { return find(key) >= 0; }

void Header::Set(std::string_view key, std::string value) {
  auto& s = slot(key);
  s.clear();
  s.push_back(std::move(value));
}

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  slot(key) = std::move(values);
}

void Header::Add(std::string_view key, std::string value) { slot(key).push_back(std::move(value)); }

void Header::Del(std::string_view key) {
  ptrdiff_t i = find(key);
  if (i < 0) return;
  entries_.erase(entries_.begin() + i);
  // Erasing moves every later entry down by one, which makes their positions in the index stale;
  // going from 17 names to 16 drops the index altogether.
  if (index_) rebuildIndex();
}

bool operator==(const Header& a, const Header& b) {
  if (a.Len() != b.Len()) return false;
  // With equal counts and no name stored twice, finding each name of a in b is enough; the order
  // of names is ignored, but that of a name's values counts.
  for (const auto& [k, vs] : a) {
    ptrdiff_t i = b.find(k);
    if (i < 0 || b.entries_[i].second != vs) return false;
  }
  return true;
}

}  // namespace platform::http
