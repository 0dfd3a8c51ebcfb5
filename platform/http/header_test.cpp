/*
 * Exercises the field-name and value checks and the Header map, both as a short list and with its
 * name index. The tests go through the public interface and mix the case of names between storing
 * and looking up, so they pin behaviour and not the lookup method in use. The last test grows a
 * map to 2000 names and shrinks a copy to 10, which crosses the index threshold in both
 * directions.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"Content-Type", "Content-Type"},
      {"cOOKIE", "Cookie"},
      {"a", "A"},
      {"-x", "-X"},
      {"x--y", "X--Y"},
      {"1st-try", "1st-Try"},
      {"foo_bar", "Foo_bar"},  // only a hyphen starts a new word
      {"www-authenticate", "Www-Authenticate"},
      // Not tokens: kept exactly.
      {"content type", "content type"},
      {"foo:bar", "foo:bar"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(HeaderFieldChecks, NamesAndValues) {
  EXPECT_TRUE(ValidHeaderFieldName("x-custom_1!#$%&'*+.^`|~"));
  for (std::string_view bad : {"", "a b", "a:b", "a\x7f", "(x)", "caf\xc3\xa9", "a\tb"}) {
    EXPECT_FALSE(ValidHeaderFieldName(bad)) << bad;
  }
  EXPECT_TRUE(ValidHeaderFieldValue("text/html; q=0.9\twith tab"));
  EXPECT_TRUE(ValidHeaderFieldValue("caf\xc3\xa9 \x80\xff"));
  EXPECT_TRUE(ValidHeaderFieldValue(""));
  // The length 3 is given for "a\0b" because a string_view made from the plain literal would stop
  // at the NUL and hold only "a", which is valid.
  for (std::string_view bad :
       {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
        std::string_view("\x7f"), std::string_view("\x1f")}) {
    EXPECT_FALSE(ValidHeaderFieldValue(bad));
  }
}

TEST(Header, Operations) {
  Header h;
  EXPECT_EQ(h.Get("Accept"), "");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_TRUE(h.Values("Accept").empty());

  h.Add("accept", "text/html");
  h.Add("ACCEPT", "text/plain");
  EXPECT_EQ(h.Get("Accept"), "text/html");
  EXPECT_EQ(h.Values("aCcEpT"), (std::vector<std::string>{"text/html", "text/plain"}));
  ASSERT_EQ(h.Len(), 1u);
  EXPECT_EQ(h.begin()->first, "Accept");

  h.Set("accept", "*/*");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"*/*"});

  // A key with no values is present, and Get gives "".
  h.SetValues("date", {});
  EXPECT_TRUE(h.Has("Date"));
  EXPECT_EQ(h.Get("Date"), "");
  EXPECT_EQ(h.Len(), 2u);

  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  h.Del("missing");
  EXPECT_EQ(h.Len(), 1u);

  // Non-token names are stored verbatim and match only exactly.
  h.Add("foo bar", "1");
  EXPECT_EQ(h.Get("foo bar"), "1");
  // The space makes this a non-token name, so no case is folded and "Foo Bar" counts as a
  // different name.
  EXPECT_EQ(h.Get("Foo Bar"), "");
  EXPECT_EQ(h.Get("foo-bar"), "");
}

TEST(Header, IterationKeepsInsertionOrderAndCloneIsDeep) {
  // The third pair folds into the first name, so there are two names, and X-B keeps its first
  // position while its values become 1 and 4.
  Header h{{"x-b", {"1"}}, {"x-a", {"2", "3"}}, {"X-B", {"4"}}};
  std::vector<std::string> keys;
  for (const auto& [k, vs] : h)
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"X-B", "X-A"}));
  EXPECT_EQ(h.Values("x-b"), (std::vector<std::string>{"1", "4"}));

  Header c = h.Clone();
  EXPECT_EQ(c, h);
  // One change to a common name and one new name: neither the values nor the list of names may be
  // shared with h.
  c.Add("X-A", "5");
  c.Set("New", "v");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  EXPECT_FALSE(h.Has("New"));
  EXPECT_NE(c, h);

  // Equality does not depend on order.
  EXPECT_EQ((Header{{"A", {"1"}}, {"B", {"2"}}}), (Header{{"B", {"2"}}, {"A", {"1"}}}));
}

// Past a few names the map keeps an index; lookups, deletions and copies must behave exactly as
// in a small map.
TEST(Header, ManyNames) {
  Header h(2000);
  for (int i = 0; i < 2000; i++)
    h.Add("x-field-" + std::to_string(i), std::to_string(i));
  h.Add("X-FIELD-7", "again");
  ASSERT_EQ(h.Len(), 2000u);
  EXPECT_EQ(h.Values("x-Field-7"), (std::vector<std::string>{"7", "again"}));
  EXPECT_EQ(h.Get("X-Field-1999"), "1999");

  h.Del("x-field-0");
  h.Del("x-field-1000");
  EXPECT_EQ(h.Len(), 1998u);
  EXPECT_FALSE(h.Has("X-Field-1000"));
  // Both deletions lie before this entry, so its position went from 1001 to 999; an index that was
  // not rebuilt would lead to the wrong entry.
  EXPECT_EQ(h.Get("x-field-1001"), "1001");
  EXPECT_EQ(h.Get("x-field-1"), "1");

  Header c = h;
  c.Set("x-field-5", "changed");
  EXPECT_EQ(h.Get("x-field-5"), "5");
  EXPECT_EQ(c.Get("X-Field-5"), "changed");
  EXPECT_EQ(c.Get("x-field-1999"), "1999");

  // Shrinking back below the index threshold keeps lookups right.
  Header small = h;
  // Of the names 1 to 1989, 1000 is already gone, so 1988 of the 1998 are removed and 1990 to 1999
  // remain. The index is dropped on the way, at 16 names.
  for (int i = 1; i < 1990; i++)
    small.Del("x-field-" + std::to_string(i));
  EXPECT_EQ(small.Len(), 10u);
  EXPECT_EQ(small.Get("X-FIELD-1995"), "1995");
  small.Add("x-field-1995", "more");
  EXPECT_EQ(small.Values("x-field-1995").size(), 2u);
}

}  // namespace
}  // namespace platform::http
