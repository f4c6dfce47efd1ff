#include <gtest/gtest.h>

#include <set>

#include "common/error.h"
#include "common/random.h"
#include "common/strings.h"

namespace {

TEST(RemoveWhitespaces, TrimsOnlyTheWhiteSpaceSet) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {" \tabc\r\n", "abc"},
      {" a b ", "a b"},
      {" \t\n\r\f ", ""},
      {"", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // U+00A0, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},        // U+2000, U+200A
      {"\vabc", "\vabc"},                          // vertical tab stays
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},  // zero-width space stays
      {"\xEF\xBB\xBF" "abc ", "\xEF\xBB\xBF" "abc"},  // BOM stays
      {"abc\xC2\x85", "abc\xC2\x85"},              // U+0085 stays
      {" \xFF ", "\xFF"},                          // invalid byte is never white space
      {" \xC2", "\xC2"},                           // truncated sequence stays
      {"a\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::RemoveWhitespaces(c.in), c.want) << c.in;
}

TEST(RandStringRunes, LettersOfTheAlphabetOnly) {
  const std::string s = common::RandStringRunes(25);
  ASSERT_EQ(s.size(), 25u);
  for (char c : s) EXPECT_NE(common::letterRunes.find(c), std::string_view::npos) << c;
  EXPECT_EQ(common::RandStringRunes(0), "");
}

TEST(RandStringRunes, CoversTheWholeAlphabet) {
  std::set<char> seen;
  const std::string s = common::RandStringRunes(5000);
  seen.insert(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_NE(common::RandStringRunes(25), common::RandStringRunes(25));
}

TEST(ErrorValue, EmptyOnSuccess) {
  common::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  common::Error bad("Tunnel repair in progress");
  EXPECT_TRUE(bad);
  EXPECT_EQ(bad.message(), "Tunnel repair in progress");
  EXPECT_EQ(common::ErrnoError("open", ENOENT).message(), "open: No such file or directory");
}

}  // namespace
