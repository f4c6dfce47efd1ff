/*
 * Checks the ini reader at three levels: Parse turns text into sections or an error naming a line,
 * Find and Get look names up in the result, and ParseInt converts one value to a number. Parse
 * cases are compared through Flatten, which reduces a parsed file to a single map. Failures are
 * ordinary return values throughout, so each test looks for an error before it reads a result.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Flat = std::map<std::string, std::string>;  // "section.key" -> last value

// Values are read through Get, not from the pair, so a repeated key yields its last value each
// time: k=1 then k=2 gives "a.k" = "2". Sections without keys leave no trace in the map.
Flat Flatten(const agent::ini::File& f) {
  Flat out;
  for (const auto& s : f.sections)
    for (const auto& kv : s.keys) out[s.name + "." + kv.first] = *s.Get(kv.first);
  return out;
}

// White space is trimmed before quotes are dropped, so " spaced " in quotes keeps its inner
// spaces, and a quote at one end only is part of the value. The first equals sign splits the line.
// Keys ahead of any section belong to one with an empty name, hence ".k".
TEST(IniParse, AcceptedSyntax) {
  struct Case {
    const char* name;
    std::string text;
    Flat want;
  };
  const Case cases[] = {
      {"plain", "[api]\napi = host:443\nversion=3\n", {{"api.api", "host:443"}, {"api.version", "3"}}},
      {"white space around everything",
       "  [global]  \n\t type \t=\t screen one \t\n",
       {{"global.type", "screen one"}}},
      {"section name keeps its spaces", "[ api ]\nx=1\n", {{" api .x", "1"}}},
      {"comments and blank lines", "# top\n\n; semi\n[a]\n   # indented\n  ;x=1\nk=v\n\n", {{"a.k", "v"}}},
      {"no inline comments", "[a]\nk = v # not a comment\n", {{"a.k", "v # not a comment"}}},
      {"value keeps further equals signs", "[a]\nk = a=b=c\n", {{"a.k", "a=b=c"}}},
      {"empty value", "[a]\nk =\n", {{"a.k", ""}}},
      {"enclosing double quotes are dropped",
       "[a]\nk = \" spaced \"\nq = \"\"\nr = \"x\n",
       {{"a.k", " spaced "}, {"a.q", ""}, {"a.r", "\"x"}}},
      {"repeated key: last wins", "[a]\nk=1\nk=2\n", {{"a.k", "2"}}},
      {"repeated section continues it",
       "[a]\nk=1\n[b]\nz=0\n[a]\nk=3\nm=4\n",
       {{"a.k", "3"}, {"a.m", "4"}, {"b.z", "0"}}},
      {"keys before any section", "k=v\n[a]\n", {{".k", "v"}}},
      {"case-sensitive names", "[API]\nApi=1\n[api]\napi=2\n", {{"API.Api", "1"}, {"api.api", "2"}}},
      {"CRLF line ends", "[a]\r\nk = v\r\n", {{"a.k", "v"}}},
      {"UTF-8 BOM", "\xEF\xBB\xBF[a]\nk=v\n", {{"a.k", "v"}}},
      {"no final line feed", "[a]\nk=v", {{"a.k", "v"}}},
      {"empty file", "", {}},
      {"key with inner space", "[a]\nmy key = v\n", {{"a.my key", "v"}}},
  };
  for (const auto& c : cases) {
    const auto parsed = agent::ini::Parse(c.text);
    // Stops the whole test at the first case that fails to parse, because value() must not be
    // called on a failed Result.
    ASSERT_FALSE(parsed.err()) << c.name << ": " << parsed.err().message();
    EXPECT_EQ(Flatten(parsed.value()), c.want) << c.name;
  }
}

TEST(IniParse, ErrorsNameTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bare word", "[a]\nk=v\njunk\n", "line 3: "},
      {"unclosed section", "# c\n[api\n", "line 2: "},
      {"text after the section", "[api] # c\n", "line 1: "},
      {"colon is not a delimiter", "[a]\nk: v\n", "line 2: "},
      {"empty key", "\n\n\n[a]\n = v\n", "line 5: "},
      {"lone bracket", "[\n", "line 1: "},
      {"BOM in the middle", "[a]\n\xEF\xBB\xBF[b]\n", "line 2: "},
  };
  for (const auto& c : cases) {
    const auto parsed = agent::ini::Parse(c.text);
    ASSERT_TRUE(parsed.err()) << c.name;
    const common::Error& err = parsed.err();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next check demands some explanation after the prefix without fixing its wording.
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    EXPECT_GT(err.message().size(), c.want.size()) << c.name;
  }
}

TEST(IniSection, GetAndFind) {
  const auto parsed = agent::ini::Parse("[a]\nk=1\nk=2\n");
  ASSERT_FALSE(parsed.err());
  // This reference points into parsed, which has to outlive every use of it.
  const auto& file = parsed.value();
  const auto* a = file.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Get("k"), std::optional<std::string>("2"));
  EXPECT_EQ(a->Get("K"), std::nullopt);
  EXPECT_EQ(file.Find("b"), nullptr);
  EXPECT_EQ(file.Find("A"), nullptr);
}

// One optional sign comes first, then an optional base prefix, and the digits must use up the
// whole text. A bare leading zero means octal, so "010" is 8 and "08" fails. The negative range
// reaches one further: 0x8000000000000000 is accepted only with a minus. Failure is nullopt, which
// keeps it apart from a real 0.
TEST(IniParseInt, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"-0B11", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0o", std::nullopt},
      {"0b2", std::nullopt},
      {"0xg", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x-1", std::nullopt},
  };
  // The quotes in the failure message make empty text and stray spaces visible.
  for (const auto& c : cases) EXPECT_EQ(agent::ini::ParseInt(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
