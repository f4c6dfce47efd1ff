/*
 * Exercises the helpers under common one at a time, comparing results for fixed inputs with
 * literal expected text, mostly through tables of cases that print the input when a comparison
 * fails. The digest tests go through HexBytes, so a fault there shows up in them as well as in its
 * own test. Only the file digest test touches the disk, inside a temporary directory. The random
 * string tests check properties of the output instead of fixed text, and no test depends on
 * another having run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/civil_date.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "support/local_fs.h"

namespace {

using testsupport::TempDir;

// Trimming works on whole UTF-8 characters, not bytes: "\xC2\xA0x\xE3\x80\x80" loses two bytes in
// front and three behind, while a lone "\xC2" at the end is kept because it completes no
// character. White space between other characters stays.
TEST(RemoveWhitespaces, TrimsOnlyTheWhiteSpaceSet) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \tabc\r\n", "abc"},
      {" a b ", "a b"},
      {" \t\n\r\f ", ""},
      {"", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},  // U+2000, U+200A
      {"\vabc", "\vabc"},                  // vertical tab stays
      {"\xE2\x80\x8B"
       "abc",
       "\xE2\x80\x8B"
       "abc"},  // zero-width space stays
      {"\xEF\xBB\xBF"
       "abc ",
       "\xEF\xBB\xBF"
       "abc"},                         // BOM stays
      {"abc\xC2\x85", "abc\xC2\x85"},  // U+0085 stays
      {" \xFF ", "\xFF"},              // invalid byte is never white space
      {" \xC2", "\xC2"},               // truncated sequence stays
      {"a\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::RemoveWhitespaces(c.in), c.want) << c.in;
}

// A missing path and a directory give a value, not an error, and it equals the digest of zero
// bytes. A caller therefore cannot tell an absent file from an empty one by the digest.
TEST(Sha256File, DigestsContentOrEmptyInput) {
  TempDir dir;
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  testsupport::WriteAll(dir / "abc", "abc");
  testsupport::WriteAll(dir / "none", "");
  // SHA-256 works in 64-byte blocks, so this input needs state carried over many of them: 1562
  // full blocks and 32 bytes left for the padded end.
  std::string big(100000, 'a');
  testsupport::WriteAll(dir / "big", big);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  EXPECT_EQ(common::HexBytes(common::Sha256File(dir / "abc").value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::HexBytes(common::Sha256File(dir / "big").value()),
            "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee")
      << "100000 times a";
  EXPECT_EQ(common::HexBytes(common::Sha256File(dir / "none").value()), empty);
  EXPECT_EQ(common::HexBytes(common::Sha256File(dir / "missing").value()), empty);
  EXPECT_EQ(common::HexBytes(common::Sha256File(dir / "sub").value()), empty);
}

// Bytes come out in array order, two digits each. Three of the 32 bytes are set, so the 29 zero
// bytes between them make the 58 zeros in the expected text.
TEST(HexBytes, LowerCaseHighHalfFirst) {
  std::array<uint8_t, 32> d{};
  d[0] = 0x0f;
  d[1] = 0xa0;
  d[31] = 0xff;
  EXPECT_EQ(common::HexBytes(d), "0fa0" + std::string(58, '0') + "ff");
}

TEST(Sha256, DigestsBytesIncludingNul) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 3 keeps the NUL and the "b" in the last input; built from the bare
  // literal, the string would end after "a".
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    auto d = common::Sha256(c.in);
    ASSERT_FALSE(d.err()) << d.err().message();
    EXPECT_EQ(common::HexBytes(d.value()), c.want) << c.in;
  }
}

// The width is exact in both directions: 0x1F600 at 8 digits is padded to "0001f600", and 0x12345
// at 4 digits loses its leading 1.
TEST(AppendHex, DigitsCaseAndWidth) {
  struct Case {
    uint64_t v;
    int digits;
    common::HexCase letters;
    std::string want;
  };
  const Case cases[] = {
      {0x0, 2, common::HexCase::kLower, "00"},       {0xAB, 2, common::HexCase::kLower, "ab"},
      {0xAB, 2, common::HexCase::kUpper, "AB"},      {0x1F600, 8, common::HexCase::kLower, "0001f600"},
      {0x12345, 4, common::HexCase::kLower, "2345"},  // only the low digits asked for
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the digits are added after existing text and do not replace it.
    std::string out = "x";
    common::AppendHex(out, c.v, c.digits, c.letters);
    EXPECT_EQ(out, "x" + c.want) << c.v;
  }
}

// The seconds are already local time and the offset is only printed: 1740823200 reads 10:00:00
// under each offset here. kTrimmed drops trailing zeros and leaves out a zero fraction, so
// 500000000 gives ".5"; kMilliseconds cuts to three digits and prints ".000" for zero. An offset
// of exactly 0 gives "Z", but -30 does not.
TEST(AppendTimestamp, FractionAndOffsetForms) {
  using common::Fraction;
  using common::OffsetSign;
  struct Case {
    int64_t local_seconds;
    uint32_t nanos;
    Fraction fraction;
    int64_t offset;
    OffsetSign sign;
    std::string want;
  };
  // Times before 1970 round down to the earlier day, so -1 is 23:59:59 on 31 December. The last
  // case lies one day before year 0 and needs a signed four-digit year.
  const Case cases[] = {
      {0, 0, Fraction::kTrimmed, 0, OffsetSign::kOfMinutes, "1970-01-01T00:00:00Z"},
      {-1, 0, Fraction::kTrimmed, 0, OffsetSign::kOfMinutes, "1969-12-31T23:59:59Z"},
      {1740823200, 500000000, Fraction::kTrimmed, 7200, OffsetSign::kOfMinutes,
       "2025-03-01T10:00:00.5+02:00"},
      {1740823200, 1000, Fraction::kTrimmed, -3600, OffsetSign::kOfSeconds,
       "2025-03-01T10:00:00.000001-01:00"},
      {1740823200, 123456789, Fraction::kMilliseconds, 19800, OffsetSign::kOfSeconds,
       "2025-03-01T10:00:00.123+05:30"},
      {1740823200, 0, Fraction::kMilliseconds, 0, OffsetSign::kOfSeconds, "2025-03-01T10:00:00.000Z"},
      // Less than a minute west: the JSON form signs the whole minutes, the log the seconds.
      {1740823200, 0, Fraction::kTrimmed, -30, OffsetSign::kOfMinutes, "2025-03-01T10:00:00+00:00"},
      {1740823200, 0, Fraction::kTrimmed, -30, OffsetSign::kOfSeconds, "2025-03-01T10:00:00-00:00"},
      {-62167219200 - 86400, 0, Fraction::kTrimmed, 0, OffsetSign::kOfMinutes, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    common::AppendTimestamp(out, common::CivilFromSeconds(c.local_seconds), c.nanos, c.fraction, c.offset,
                            c.sign);
    EXPECT_EQ(out, c.want) << c.local_seconds;
  }
}

TEST(RandStringRunes, LettersOfTheAlphabetOnly) {
  const std::string s = common::RandStringRunes(25);
  ASSERT_EQ(s.size(), 25u);
  for (char c : s) EXPECT_NE(common::letterRunes.find(c), std::string_view::npos) << c;
  EXPECT_EQ(common::RandStringRunes(0), "");
}

TEST(RandStringRunes, CoversTheWholeAlphabet) {
  std::set<char> seen;
  // With even draws, the chance that a given letter is absent from 5000 is (51/52)^5000, around
  // e^-97, so this random test does not fail by bad luck in practice.
  const std::string s = common::RandStringRunes(5000);
  seen.insert(s.begin(), s.end());
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_NE(common::RandStringRunes(25), common::RandStringRunes(25));
}

// An Error converts to true when it holds a failure, the opposite sense of ok().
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
