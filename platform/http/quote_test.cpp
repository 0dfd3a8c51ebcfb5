/*
 * Checks Quote against a table that covers plain text, the escapes, kept UTF-8 and malformed
 * bytes. Expected values are mostly raw strings, so their backslashes are literal output.
 */
#include "platform/http/quote.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(Quote, Table) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length; a view built from a plain pointer would end at
  // the first \x00.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, R"("")"},
      {"plain text"sv, R"("plain text")"},
      {"say \"hi\" \\ bye"sv, R"("say \"hi\" \\ bye")"},
      {"a\tb\nc\rd\a\b\f\v"sv, R"("a\tb\nc\rd\a\b\f\v")"},
      {"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv,
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85"sv, R"("\u0085")"},                            // a C1 control
      {"\xff\xc3"sv, R"("\xff\xc3")"},                          // not UTF-8; a cut sequence
      {"\xc0\xaf\xed\xa0\x80"sv, R"("\xc0\xaf\xed\xa0\x80")"},  // overlong, surrogate
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
  }
}

}  // namespace
}  // namespace platform::http
