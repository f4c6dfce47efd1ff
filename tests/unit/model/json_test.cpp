/*
 * Pins down the JSON form of the node record in both directions: the exact bytes written, the
 * values and errors that come from reading, and the limits that hold for input. Reading goes in
 * two steps, first model::json::Parse builds a document and then DecodeNode moves its values into
 * a Node that already has content; DecodeNode on text uses a parse shaped to the record. Most
 * tests start from FullNode and compare through Compact, so a field changed by mistake shows up as
 * a difference in the text. The private key is checked on its own, as it is never part of that
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "model/json.h"
#include "model/node.h"
#include "support/model_fixtures.h"

namespace {

using model::Node;
using model::Timestamp;
using model_fixtures::FullNode;
using model_fixtures::WideNode;

// A default Node writes every field, with empty texts and zeros, and does not leave any out. An
// unset time is year 1 and not 1970, and only DeletedAt can be null.
const char kFreshCompact[] =
    R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
    R"("DeletedAt":null,"uuid":"","type":"","token":"","hostname":"","version":"","api":"",)"
    R"("wg":{"subnet":"","hosts":"","local":{"address":"","publickey":""},)"
    R"("server":{"endpoint":"","publickey":""}},"stunnel":{"accept":"","connect":"","config":""},)"
    R"("geo":{"lat":0,"lon":0},"screen":{"api":"","version":0,"flipped":false,)"
    R"("xorg":{"enabled":false,"r":false,"l":false},"position":{"x":0,"y":0},)"
    R"("resolution":{"height":0,"width":0}},"uptime":{"agent":0,"system":0},"status":0})";

const char kFullCompact[] =
    R"({"ID":42,"CreatedAt":"2025-03-01T10:00:00.5+02:00","UpdatedAt":"2025-03-01T12:00:00.123456789Z",)"
    R"("DeletedAt":"2025-03-01T08:30:00-05:30","uuid":"0195c0de-7a1e-7000-8000-000000000001",)"
    R"("type":"player","token":"tok\u003cen\u003e\u0026","hostname":"screen-01","version":"2.0.2",)"
    R"("api":"api.example.test","wg":{"subnet":"10.8.0.0/16","hosts":"10.8.0.0/16,10.9.0.0/16",)"
    R"("local":{"address":"10.8.0.7/32","publickey":"LPUB="},)"
    R"("server":{"endpoint":"127.0.0.1:51820","publickey":"SPUB="}},)"
    R"("stunnel":{"accept":"127.0.0.1:5000","connect":"tunnel.example.test:443","config":"/etc/stunnel"},)"
    R"("geo":{"lat":55.75,"lon":-37.625},"screen":{"api":"media.example.test","version":3,"flipped":true,)"
    R"("xorg":{"enabled":true,"r":false,"l":true},"position":{"x":-10,"y":20},)"
    R"("resolution":{"height":1080,"width":1920}},"uptime":{"agent":90000000000,"system":3600000000000},)"
    R"("status":6})";

// The same record as kFullCompact with two spaces per level, one space after each colon and no
// newline at the end.
const char kFullIndented[] = R"({
  "ID": 42,
  "CreatedAt": "2025-03-01T10:00:00.5+02:00",
  "UpdatedAt": "2025-03-01T12:00:00.123456789Z",
  "DeletedAt": "2025-03-01T08:30:00-05:30",
  "uuid": "0195c0de-7a1e-7000-8000-000000000001",
  "type": "player",
  "token": "tok\u003cen\u003e\u0026",
  "hostname": "screen-01",
  "version": "2.0.2",
  "api": "api.example.test",
  "wg": {
    "subnet": "10.8.0.0/16",
    "hosts": "10.8.0.0/16,10.9.0.0/16",
    "local": {
      "address": "10.8.0.7/32",
      "publickey": "LPUB="
    },
    "server": {
      "endpoint": "127.0.0.1:51820",
      "publickey": "SPUB="
    }
  },
  "stunnel": {
    "accept": "127.0.0.1:5000",
    "connect": "tunnel.example.test:443",
    "config": "/etc/stunnel"
  },
  "geo": {
    "lat": 55.75,
    "lon": -37.625
  },
  "screen": {
    "api": "media.example.test",
    "version": 3,
    "flipped": true,
    "xorg": {
      "enabled": true,
      "r": false,
      "l": true
    },
    "position": {
      "x": -10,
      "y": 20
    },
    "resolution": {
      "height": 1080,
      "width": 1920
    }
  },
  "uptime": {
    "agent": 90000000000,
    "system": 3600000000000
  },
  "status": 6
})";

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a string. A record that cannot be written therefore must not be passed here.
std::string Compact(const Node& n) {
  auto r = model::EncodeCompact(n);
  EXPECT_FALSE(r.err()) << r.err().message();
  return r.value();
}

// ---- Writing ----

TEST(ModelJsonWrite, FreshRecordGolden) {
  EXPECT_EQ(Compact(Node{}), kFreshCompact);
  auto m = Node{}.EncodeJSON();
  ASSERT_FALSE(m.err());
  EXPECT_EQ(m.value(), kFreshCompact);
}

TEST(ModelJsonWrite, FullRecordGoldenCompactAndIndented) {
  const Node n = FullNode();
  EXPECT_EQ(Compact(n), kFullCompact);
  auto ind = model::EncodeIndented(n);
  ASSERT_FALSE(ind.err()) << ind.err().message();
  EXPECT_EQ(ind.value(), kFullIndented);
}

TEST(ModelJsonWrite, PrivateKeyIsNeverWritten) {
  Node n;
  n.WG.Local.PrivateKey = "SECRETKEY";
  EXPECT_EQ(Compact(n).find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(model::EncodeIndented(n).value().find("SECRETKEY"), std::string::npos);
  // Looks for the key name as well as the value, so that not even an empty private key field may
  // appear.
  EXPECT_EQ(Compact(n).find("private"), std::string::npos);
}

TEST(ModelJsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\x7f", 5), "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendString writes the surrounding quotes itself and adds to the end of out, hence the new
    // string for each case.
    model::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain notation is used from 1e-6 up to just below 1e21, and exponent form outside that range:
// 1e20 is written with all its zeros, 1e21 as 1e+21. Unlike the log's float text, the exponent is
// not padded, so 1e-7 stays 1e-7.
TEST(ModelJsonWrite, Float32Forms) {
  struct Case {
    float in;
    const char* want;
  };
  // The digits are the fewest that identify the float, not its value as a double: 0.1f is written
  // 0.1, although the nearest double to it has a longer text.
  const Case cases[] = {
      {55.75f, "55.75"},
      {0.001f, "0.001"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-37.625f, "-37.625"},
      {0.1f, "0.1"},
      {1e20f, "100000000000000000000"},
      {1e-6f, "0.000001"},
      {9.99999e-7f, "9.99999e-7"},
      {1.5e-10f, "1.5e-10"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {123456.79f, "123456.79"},
      {-2.5e25f, "-2.5e+25"},
  };
  for (const auto& c : cases) {
    auto r = model::json::FormatFloat32(c.in);
    ASSERT_FALSE(r.err()) << c.want;
    EXPECT_EQ(r.value(), c.want);
  }
}

// Random bit patterns reach denormals and extreme exponents that a hand-made table would miss. The
// fixed seed gives the same 20000 values on each run, so a failure can be repeated.
TEST(ModelJsonWrite, Float32TextReadsBackToTheSameBits) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // NaN and the infinities have no JSON form, so writing them is an error and is tested
    // separately.
    if (!std::isfinite(f)) continue;
    auto text = model::json::FormatFloat32(f);
    ASSERT_FALSE(text.err());
    Node n;
    ASSERT_FALSE(n.DecodeJSON("{\"geo\":{\"lat\":" + text.value() + "}}")) << text.value();
    uint32_t back;
    // Comparing bits and not values also tells -0 from 0, which are equal as floats.
    std::memcpy(&back, &n.Geo.Lat, sizeof back);
    ASSERT_EQ(back, bits) << text.value();
  }
}

// One value that JSON or the time format cannot express makes the whole write fail with an error
// that names the reason. Each case starts from a full valid record, so only the spoiled field can
// be the cause.
TEST(ModelJsonWrite, UnwritableValuesFailTheWholeWrite) {
  struct Case {
    const char* name;
    std::function<void(Node&)> spoil;
    const char* mention;
  };
  // The second 253402300800 is the start of year 10000 and -62167219201 is the last second before
  // year 0, so both lie one step outside the range of four-digit years.
  const Case cases[] = {
      {"NaN", [](Node& n) { n.Geo.Lat = std::nanf(""); }, "NaN"},
      {"+Inf", [](Node& n) { n.Geo.Lon = std::numeric_limits<float>::infinity(); }, "Inf"},
      {"-Inf", [](Node& n) { n.Geo.Lat = -std::numeric_limits<float>::infinity(); }, "Inf"},
      {"year 10000", [](Node& n) { n.CreatedAt.unix_seconds = 253402300800; }, "year"},
      {"year -1", [](Node& n) { n.UpdatedAt.unix_seconds = -62167219201; }, "year"},
      {"offset pushes into 10000",
       [](Node& n) {
         // In UTC this is 23:00 on the last day of 9999, which could be written. The offset of two
         // hours moves the local time to 01:00 in year 10000, so the year check has to come after
         // the offset is added.
         n.UpdatedAt = {253402300800 - 3600, 0, 7200};
       },
       "year"},
      {"deleted year 10000",
       [](Node& n) {
         n.DeletedAt = {true, {253402300800, 0, 0}};
       },
       "year"},
      {"offset of a day", [](Node& n) { n.CreatedAt.offset_seconds = 24 * 3600; }, "offset"},
  };
  for (const auto& c : cases) {
    Node n = FullNode();
    c.spoil(n);
    for (auto r : {model::EncodeCompact(n), model::EncodeIndented(n), n.EncodeJSON()}) {
      ASSERT_TRUE(r.err()) << c.name;
      EXPECT_NE(r.err().message().find(c.mention), std::string::npos) << c.name << ": " << r.err().message();
      EXPECT_FALSE(r.ok()) << c.name;  // and no text comes with the error
    }
  }
}

TEST(ModelJsonWrite, TimestampForms) {
  struct Case {
    Timestamp t;
    const char* want;
  };
  // A Timestamp is seconds since 1970 in UTC, nanoseconds and an offset in seconds; the text shows
  // the local time. 1740816000 is 08:00 UTC, so an offset of 7200 prints 10:00 and +02:00.
  // Trailing zeros of the fraction are dropped, and 1000 ns becomes .000001. An offset of -30 s
  // moves the time to 07:59:30, but the printed offset has only hours and minutes, so it reads
  // +00:00 and not Z.
  const Case cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{1740816000, 500000000, 7200}, "2025-03-01T10:00:00.5+02:00"},
      {{1740816000, 1000, -3600}, "2025-03-01T07:00:00.000001-01:00"},
      {{1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
      {{1740816000, 0, -30}, "2025-03-01T07:59:30+00:00"},  // sub-minute offset keeps its time
      {{2147483647, 0, 0}, "2038-01-19T03:14:07Z"},
      {{2147483648, 0, 0}, "2038-01-19T03:14:08Z"},
      {{4294967296, 0, 3600}, "2106-02-07T07:28:16+01:00"},
  };
  for (const auto& c : cases) {
    auto r = model::json::FormatTimestamp(c.t);
    ASSERT_FALSE(r.err()) << c.want << ": " << r.err().message();
    EXPECT_EQ(r.value(), c.want);
  }
}

// ---- Reading timestamps ----

TEST(ModelJsonTime, ReadAndWrittenBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // What comes back is the normal form, not the input text: a zero offset of either sign becomes
  // Z, and zeros at the end of a fraction go away. Digits after the ninth are cut and not rounded,
  // so a long run of nines does not carry into the next second.
  const Case cases[] = {
      {"2025-03-01T10:00:00.500+02:00", "2025-03-01T10:00:00.5+02:00"},
      {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00-00:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.000Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.1234567891234Z", "2025-03-01T10:00:00.123456789Z"},
      {"0000-02-29T23:59:59.999999999999-23:59", "0000-02-29T23:59:59.999999999-23:59"},
      {"9999-12-31T23:59:59+14:00", "9999-12-31T23:59:59+14:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = model::json::ParseTimestamp(c.in);
    ASSERT_FALSE(t.err()) << c.in << ": " << t.err().message();
    auto back = model::json::FormatTimestamp(t.value());
    ASSERT_FALSE(back.err()) << c.in;
    EXPECT_EQ(back.value(), c.out);
  }
  // The seconds are stored in UTC and the offset is kept beside them: 10:00 at +02:00 is 08:00
  // UTC, which is 1740816000.
  auto t = model::json::ParseTimestamp("2025-03-01T10:00:00.5+02:00");
  EXPECT_EQ(t.value().unix_seconds, 1740816000);
  EXPECT_EQ(t.value().nanos, 500000000);
  EXPECT_EQ(t.value().offset_seconds, 7200);
  // The year 1 text reads back as a default Timestamp, so an unset time survives being written and
  // read.
  EXPECT_EQ(model::json::ParseTimestamp("0001-01-01T00:00:00Z").value(), Timestamp{});
}

TEST(ModelJsonTime, MalformedTimesFail) {
  // The reader takes one strict form: capital T and Z, two digits in each part, a dot before the
  // fraction with at least one digit after it, and an offset with a colon. Days are checked
  // against the month and the year, so 29 February fails in 2025. Second 60 is refused, and so are
  // hour 24 and an offset of 24 hours.
  const char* bad[] = {
      "",
      "2025",
      "2025-03-01",
      "2025-03-01T10:00:00",
      "2025-03-01 10:00:00Z",
      "2025-03-01t10:00:00Z",
      "2025-03-01T10:00:00z",
      "2025-3-01T10:00:00Z",
      "2025-02-29T10:00:00Z",
      "2025-04-31T10:00:00Z",
      "2025-13-01T10:00:00Z",
      "2025-00-01T10:00:00Z",
      "2025-03-00T10:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:00:60Z",
      "2025-03-01T10:00:00.Z",
      "2025-03-01T10:00:00,5Z",
      "2025-03-01T10:00:00+24:00",
      "2025-03-01T10:00:00+02:60",
      "2025-03-01T10:00:00+0200",
      "2025-03-01T10:00:00+02",
      "2025-03-01T10:00:00Z ",
      "+2025-03-01T10:00:00Z",
      "2025-03-01T10:00:00.5",
      "2025-03-01T1a:00:00Z",
      "10000-01-01T00:00:00Z",
      "-001-01-01T00:00:00Z",
  };
  for (const char* s : bad) {
    auto t = model::json::ParseTimestamp(s);
    EXPECT_TRUE(t.err()) << s;
  }
}

// ---- Parsing JSON ----

TEST(ModelJsonParse, RejectsMalformedText) {
  // Besides cut-off texts, the list has forms that lenient readers accept: trailing commas,
  // leading zeros, single quotes, bare keys, NaN, a byte order mark and a second document after
  // the first. The string with a zero byte is given its length, since the literal would otherwise
  // end at that byte.
  const std::string bad[] = {
      "",
      " ",
      "{",
      "}",
      "{\"a\":",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "01",
      "1.",
      "-",
      "1e",
      ".5",
      "+1",
      "tru",
      "nul",
      "falsey",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"a\x01\"",
      "{} x",
      "{}{}",
      "{a:1}",
      "{'a':1}",
      "NaN",
      "Infinity",
      std::string("\"a\0\"", 4),
      "[",
      "\"\\",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& s : bad) {
    auto r = model::json::Parse(s);
    ASSERT_TRUE(r.err()) << s;
    // Each of these errors gives a position, also when the text is empty.
    EXPECT_NE(r.err().message().find("offset"), std::string::npos) << r.err().message();
  }
}

TEST(ModelJsonParse, ErrorNamesTheOffset) {
  auto r = model::json::Parse("{\"uuid\": x}");
  ASSERT_TRUE(r.err());
  // Offsets count bytes from 0. In the first text the brace, the quoted key, the colon and the
  // space take 0 to 8, so x is at 9. The second text is 12 bytes long, and running out of input is
  // reported at its length.
  EXPECT_EQ(r.err().message(),
            "json: syntax error at offset 9: invalid character 'x' looking for beginning of value");
  auto t = model::json::Parse("{\"uuid\": \"ab");
  EXPECT_EQ(t.err().message(), "json: unexpected end of input at offset 12");
}

// Parsing nested values recurses or keeps state per level, so depth is limited: 1000 levels pass
// and 1001 fail, whether or not the brackets are closed.
TEST(ModelJsonParse, NestingIsCapped) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  EXPECT_FALSE(model::json::Parse(nested(1000, '[', ']')).err());
  EXPECT_TRUE(model::json::Parse(nested(1001, '[', ']')).err());
  // Far too deep and never closed: refused at the cap, without exhausting the stack.
  EXPECT_TRUE(model::json::Parse(std::string(1000000, '[')).err());
  std::string objs;
  for (int i = 0; i < 100000; ++i) objs += "{\"a\":";
  auto r = model::json::Parse(objs);
  ASSERT_TRUE(r.err());
  // The text also ends without closing any object, so an error about nesting, and not about the
  // end of input, shows that the cap was reached first.
  EXPECT_NE(r.err().message().find("nesting"), std::string::npos) << r.err().message();
  Node n = FullNode();
  EXPECT_TRUE(model::DecodeNode(objs, n));
  // The failed read left the record as it was.
  EXPECT_EQ(Compact(n), kFullCompact);
}

TEST(ModelJsonParse, Values) {
  auto r = model::json::Parse(R"( {"a": [1, -2.5e3, true, false, null, "s"], "b": {}} )");
  ASSERT_FALSE(r.err()) << r.err().message();
  const auto& v = r.value();
  ASSERT_EQ(v.kind(), model::json::Value::Kind::Object);
  const auto* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items().size(), 6u);
  EXPECT_EQ(a->items()[1].kind(), model::json::Value::Kind::Number);
  // A number keeps its source text and is not converted while parsing. The field that reads it
  // later decides on the type and range, which is how 64-bit integers stay exact.
  EXPECT_EQ(a->items()[1].text(), "-2.5e3");
  EXPECT_TRUE(a->items()[2].boolean());
  EXPECT_FALSE(a->items()[3].boolean());
  EXPECT_TRUE(a->items()[4].is_null());
  EXPECT_EQ(a->items()[5].text(), "s");
  EXPECT_TRUE(v.Find("b")->members().empty());
}

TEST(ModelJsonParse, StringDecoding) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto r = model::json::Parse(c.in);
    ASSERT_FALSE(r.err()) << c.in << ": " << r.err().message();
    EXPECT_EQ(r.value().text(), c.want) << c.in;
  }
}

// Parse without a shape sets no limit on a string, so 4 MiB pass and DecodeNode on the finished
// document takes them. The limit of 65536 bytes belongs to the shaped parse, which DecodeNode uses
// when it is given text.
TEST(ModelJsonParse, VeryLongString) {
  const std::string body(4 << 20, 'x');
  auto r = model::json::Parse("{\"uuid\":\"" + body + "\"}");
  ASSERT_FALSE(r.err());
  Node n;
  ASSERT_FALSE(model::DecodeNode(r.value(), n));
  EXPECT_EQ(n.UUID.size(), body.size());
  EXPECT_TRUE(model::json::Parse("\"" + body).err());
}

TEST(ModelJsonParse, FindPrefersExactKeyThenIgnoresCase) {
  auto r = model::json::Parse(R"({"Status":"a","status":"b","MESSAGE":"m","message2":"x"})");
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value().Find("status")->text(), "b");
  EXPECT_EQ(r.value().Find("Status")->text(), "a");
  // No key is spelled STATUS, so the search falls back to ignoring case and returns the first
  // match in document order, which is Status with a.
  EXPECT_EQ(r.value().Find("STATUS")->text(), "a");
  EXPECT_EQ(r.value().Find("message")->text(), "m");
  EXPECT_EQ(r.value().Find("api"), nullptr);
  // Ignoring case does not loosen the length: a prefix of a key is no match. Find on a value that
  // is not an object gives nullptr too.
  EXPECT_EQ(r.value().Find("statu"), nullptr);
  EXPECT_EQ(model::json::Parse("[1]").value().Find("a"), nullptr);
}

TEST(ModelJsonParse, KeyMatches) {
  EXPECT_TRUE(model::json::KeyMatches("status", "status"));
  EXPECT_TRUE(model::json::KeyMatches("StAtUs", "status"));
  EXPECT_FALSE(model::json::KeyMatches("statu", "status"));
  // A letter with an accent is not folded to its plain form.
  EXPECT_FALSE(model::json::KeyMatches("st\xC3\xA1tus", "status"));
  EXPECT_FALSE(model::json::KeyMatches("status ", "status"));
}

TEST(ModelJsonParse, ReadText) {
  auto r = model::json::Parse(R"({"s":"x","n":null,"i":1,"o":{}})");
  ASSERT_FALSE(r.err());
  std::string out = "keep";
  // Null counts as success and leaves the target alone, so a caller keeps what the record had.
  EXPECT_FALSE(model::json::ReadText(*r.value().Find("n"), "n", out));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(model::json::ReadText(*r.value().Find("s"), "s", out));
  EXPECT_EQ(out, "x");
  for (const char* k : {"i", "o"}) {
    // The name passed in is used only for the error text, which is why the message says status
    // although the keys are i and o. The target keeps its last good value on failure.
    auto err = model::json::ReadText(*r.value().Find(k), "status", out);
    ASSERT_TRUE(err) << k;
    EXPECT_NE(err.message().find("status"), std::string::npos) << err.message();
    EXPECT_EQ(out, "x");
  }
}

// ---- Reading the record ----

TEST(ModelJsonRead, RoundTripKeepsEveryWrittenField) {
  const Node full = FullNode();
  // Both layouts must read to the same record, as white space between tokens has no meaning.
  for (const std::string& text : {std::string(kFullCompact), std::string(kFullIndented)}) {
    Node back;
    ASSERT_FALSE(back.DecodeJSON(text));
    EXPECT_EQ(Compact(back), kFullCompact);
    EXPECT_EQ(back.CreatedAt, full.CreatedAt);
    EXPECT_EQ(back.UpdatedAt, full.UpdatedAt);
    EXPECT_EQ(back.DeletedAt, full.DeletedAt);
    // The field is not in the text, so a new Node has an empty key after reading. Code that reads
    // a stored record has to get the key in another way.
    EXPECT_EQ(back.WG.Local.PrivateKey, "");
    EXPECT_EQ(back.Token, full.Token);
  }
}

// The values lie beyond 32 bits or beyond the 53 bits a double holds exactly. A step that went
// through int or double would change them: 18446744073709551615 would round to 2^64.
TEST(ModelJsonRead, WideIntegersAndLateInstantsRoundTripExactly) {
  const Node wide = WideNode();
  const std::string text = Compact(wide);
  // UpdatedAt is second 4294967296, 06:28:16 UTC, shown at +14:00 as 20:28:16. DeletedAt is the
  // last second of 9999 in UTC, moved back by twelve hours.
  for (const char* part : {
           R"("ID":18446744073709551615,)",
           R"("CreatedAt":"2038-01-19T03:14:08.000000001Z",)",
           R"("UpdatedAt":"2106-02-07T20:28:16.999999999+14:00",)",
           R"("DeletedAt":"9999-12-31T11:59:59-12:00",)",
           R"("version":-9223372036854775808,)",
           R"("position":{"x":-9223372036854775808,"y":9223372036854775807},)",
           R"("resolution":{"height":4294967296,"width":2147483649}},)",
           R"("uptime":{"agent":2147483648000000001,"system":9223372036854775807},"status":4294967296})",
       })
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  auto indented = model::EncodeIndented(wide);
  ASSERT_FALSE(indented.err());
  for (const std::string& in : {text, indented.value()}) {
    Node back;
    ASSERT_FALSE(back.DecodeJSON(in));
    EXPECT_EQ(Compact(back), text);
    EXPECT_EQ(back.ID, wide.ID);
    EXPECT_EQ(back.CreatedAt, wide.CreatedAt);
    EXPECT_EQ(back.UpdatedAt, wide.UpdatedAt);
    EXPECT_EQ(back.DeletedAt, wide.DeletedAt);
    EXPECT_EQ(back.Screen.Position.X, INT64_MIN);
    EXPECT_EQ(back.Screen.Resolution.Height, wide.Screen.Resolution.Height);
    EXPECT_EQ(back.Uptime.Agent, wide.Uptime.Agent);
    EXPECT_EQ(back.Status, wide.Status);
  }
}

// No spelling of the key reaches the field, while its neighbour in the same object is read. A
// received record can thus not replace the key held in memory.
TEST(ModelJsonRead, PrivateKeyIsNeverRead) {
  Node n;
  n.WG.Local.PrivateKey = "MINE";
  ASSERT_FALSE(n.DecodeJSON(
      R"({"wg":{"local":{"privatekey":"P","PrivateKey":"Q","private_key":"R","address":"A"}}})"));
  EXPECT_EQ(n.WG.Local.PrivateKey, "MINE");
  EXPECT_EQ(n.WG.Local.Address, "A");
}

TEST(ModelJsonRead, DeletedAt) {
  Node n = FullNode();
  // Null clears DeletedAt, whereas for the other fields it means no change.
  ASSERT_FALSE(n.DecodeJSON(R"({"DeletedAt":null})"));
  EXPECT_FALSE(n.DeletedAt.set);
  EXPECT_NE(Compact(n).find(R"("DeletedAt":null,)"), std::string::npos);
  ASSERT_FALSE(n.DecodeJSON(R"({"deletedat":"2025-01-02T03:04:05Z"})"));
  EXPECT_TRUE(n.DeletedAt.set);
  EXPECT_NE(Compact(n).find(R"("DeletedAt":"2025-01-02T03:04:05Z",)"), std::string::npos);
}

// Each case starts from FullNode, reads `json`, and checks the fields it names.
struct ReadCase {
  const char* name;
  std::string json;
  const char* error;  // substring of the error, nullptr for success
  // Applied to a second FullNode to make the expected record; nullptr means that nothing may
  // change.
  std::function<void(Node& want)> change;
};

// Checks the record after errors as well as after success, since some errors still let other
// fields through. A failed ASSERT returns from this helper, so the remaining cases in the list are
// then not run.
void RunReadCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    Node got = FullNode();
    const auto err = got.DecodeJSON(c.json);
    if (c.error) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
    Node want = FullNode();
    if (c.change) c.change(want);
    EXPECT_EQ(Compact(got), Compact(want)) << c.name;
    // The written text leaves out the private key, so the comparison above cannot see a change to
    // it.
    EXPECT_EQ(got.WG.Local.PrivateKey, want.WG.Local.PrivateKey) << c.name;
  }
}

// Reading changes only the fields the text names, and objects inside the record are filled in
// place: a new local address leaves the rest of wg as it was. Keys match in any case and after
// their escapes are decoded. Each member is applied in document order, so the later of hostname
// and Hostname wins. A status outside the known range is kept as a number.
TEST(ModelJsonRead, KeysAndNulls) {
  RunReadCases({
      {"empty object", "{}", nullptr, nullptr},
      {"only null", "null", nullptr, nullptr},
      {"only null, spaced", " null\n", nullptr, nullptr},
      {"status alone", R"({"status":3})", nullptr, [](Node& n) { n.Status = model::NodeStatus{3}; }},
      {"status 9 kept", R"({"status":9})", nullptr, [](Node& n) { n.Status = model::NodeStatus{9}; }},
      {"status -1 kept", R"({"status":-1})", nullptr, [](Node& n) { n.Status = model::NodeStatus{-1}; }},
      {"capital H", R"({"Hostname":"h2"})", nullptr, [](Node& n) { n.Hostname = "h2"; }},
      {"upper UUID", R"({"UUID":"u2"})", nullptr, [](Node& n) { n.UUID = "u2"; }},
      {"mixed-case id", R"({"id":7})", nullptr, [](Node& n) { n.ID = 7; }},
      {"later duplicate wins", R"({"hostname":"a","Hostname":"b"})", nullptr,
       [](Node& n) { n.Hostname = "b"; }},
      {"unknown keys ignored", R"({"nope":1,"wg":{"nope":{"x":[1]}},"hostnames":"x"})", nullptr, nullptr},
      {"nulls leave fields",
       R"({"uuid":null,"ID":null,"CreatedAt":null,"UpdatedAt":null,"wg":null,)"
       R"("geo":{"lat":null},"screen":{"xorg":null,"flipped":null},"status":null})",
       nullptr, nullptr},
      {"nested into existing", R"({"wg":{"local":{"address":"A"}},"screen":{"resolution":{"width":800}}})",
       nullptr,
       [](Node& n) {
         n.WG.Local.Address = "A";
         n.Screen.Resolution.Width = 800;
       }},
      {"escaped key matches", R"({"uu\u0069d":"u3"})", nullptr, [](Node& n) { n.UUID = "u3"; }},
      {"invalid UTF-8 replaced", "{\"type\":\"a\xFF\"}", nullptr, [](Node& n) { n.Type = "a\xEF\xBF\xBD"; }},
      {"times with offsets",
       R"({"CreatedAt":"2025-03-01T10:00:00.500+02:00","UpdatedAt":"2025-03-01T10:00:00+00:00"})", nullptr,
       [](Node& n) {
         // Both times read 10:00 on the clock, but the first is at +02:00 and so is 7200 seconds
         // earlier.
         n.CreatedAt = {1740816000, 500000000, 7200};
         n.UpdatedAt = {1740823200, 0, 0};
       }},
  });
}

// Integers must be written as integers: 1.0 and 1e3 are refused even though their values are
// whole. Values one step past the limits fail and do not wrap. For floats, too large is an error
// but too small becomes zero, also when the exponent itself would not fit an integer.
TEST(ModelJsonRead, NumberRanges) {
  RunReadCases({
      {"int64 max", R"({"screen":{"version":9223372036854775807}})", nullptr,
       [](Node& n) { n.Screen.Version = INT64_MAX; }},
      {"int64 min", R"({"uptime":{"agent":-9223372036854775808}})", nullptr,
       [](Node& n) { n.Uptime.Agent = INT64_MIN; }},
      {"minus zero int", R"({"status":-0})", nullptr, [](Node& n) { n.Status = model::NodeStatus{0}; }},
      {"int64 overflow", R"({"status":9223372036854775808})", "status", nullptr},
      {"huge int", R"({"status":1000000000000000000000000000000000000000})", "status", nullptr},
      {"fraction in int", R"({"status":1.0})", "status", nullptr},
      {"exponent in int", R"({"status":1e3})", "status", nullptr},
      {"uint64 max", R"({"ID":18446744073709551615})", nullptr, [](Node& n) { n.ID = UINT64_MAX; }},
      {"uint64 overflow", R"({"ID":18446744073709551616})", "ID", nullptr},
      {"negative ID", R"({"ID":-1})", "ID", nullptr},
      {"float int literal", R"({"geo":{"lat":1}})", nullptr, [](Node& n) { n.Geo.Lat = 1; }},
      {"float max", R"({"geo":{"lon":3.4028235e38}})", nullptr,
       [](Node& n) { n.Geo.Lon = std::numeric_limits<float>::max(); }},
      {"float beyond range", R"({"geo":{"lat":3.5e38}})", "geo.lat", nullptr},
      {"float far beyond", R"({"geo":{"lat":-1e99999999999999999999}})", "geo.lat", nullptr},
      {"float underflow is zero", R"({"geo":{"lat":1e-50,"lon":-1e-99999999999999999999}})", nullptr,
       [](Node& n) {
         n.Geo.Lat = 0;
         // The sign survives the underflow, and the comparison notices it because -0 and 0 are
         // written differently.
         n.Geo.Lon = -0.0f;
       }},
      {"float denormal", R"({"geo":{"lat":1e-45}})", nullptr,
       [](Node& n) { n.Geo.Lat = std::numeric_limits<float>::denorm_min(); }},
      {"float rounding", R"({"geo":{"lat":0.1000000000000000000000000000001}})", nullptr,
       [](Node& n) { n.Geo.Lat = 0.1f; }},
  });
}

// A value of the wrong kind is skipped and reading goes on, so the result can be an error together
// with a partly changed record. The error kept is the first in document order and gives the dotted
// path, as in screen.xorg.r. There is no conversion between kinds: the text true is no flag and 0
// is not false.
TEST(ModelJsonRead, WrongKindSkipsOnlyThatField) {
  RunReadCases({
      {"status as text", R"({"status":"3"})", "status", nullptr},
      {"others still taken", R"({"uuid":"u2","status":"x","token":"t2"})", "status",
       [](Node& n) {
         n.UUID = "u2";
         n.Token = "t2";
       }},
      {"first error reported", R"({"status":"x","uuid":5,"hostname":"h2"})", "field status",
       [](Node& n) { n.Hostname = "h2"; }},
      {"text as number", R"({"uuid":5})", "uuid", nullptr},
      {"text as object", R"({"api":{}})", "api", nullptr},
      {"flag as number", R"({"screen":{"flipped":0,"api":"m2"}})", "screen.flipped",
       [](Node& n) { n.Screen.Api = "m2"; }},
      {"flag as text", R"({"screen":{"xorg":{"r":"true","l":false}}})", "screen.xorg.r",
       [](Node& n) { n.Screen.Xorg.L = false; }},
      {"record as text", R"({"wg":"x","uuid":"u2"})", "wg", [](Node& n) { n.UUID = "u2"; }},
      {"record as array", R"({"screen":[1],"geo":{"lat":2}})", "screen", [](Node& n) { n.Geo.Lat = 2; }},
      {"nested wrong kind", R"({"screen":{"version":"v","api":"m2"},"status":1})", "screen.version",
       [](Node& n) {
         // Reading continues inside the same object after the bad version and then in the outer
         // one, so both api and status are taken.
         n.Screen.Api = "m2";
         n.Status = model::NodeStatus{1};
       }},
      {"deep wrong kind", R"({"wg":{"server":{"endpoint":1,"publickey":"K"}}})", "wg.server.endpoint",
       [](Node& n) { n.WG.Server.PublicKey = "K"; }},
      {"float as text", R"({"geo":{"lat":"1"}})", "geo.lat", nullptr},
      {"top-level array", R"([{"uuid":"u2"}])", "array", nullptr},
      {"top-level number", "5", "number", nullptr},
      {"top-level text", R"("x")", "string", nullptr},
      {"top-level true", "true", "bool", nullptr},
  });
}

// An unreadable time is stricter than a wrong kind: it ends the reading at once. Fields before it
// keep their new values and those after it are not read, so uuid is taken in the first case but
// token is not. Its error also replaces an earlier one about a wrong kind.
TEST(ModelJsonRead, UnreadableTimeStopsReading) {
  RunReadCases({
      {"bad CreatedAt", R"({"uuid":"u2","CreatedAt":"yesterday","token":"t2"})", "CreatedAt",
       [](Node& n) { n.UUID = "u2"; }},
      {"numeric UpdatedAt", R"({"hostname":"h2","UpdatedAt":5,"type":"x"})", "UpdatedAt",
       [](Node& n) { n.Hostname = "h2"; }},
      {"object UpdatedAt", R"({"UpdatedAt":{},"type":"x"})", "UpdatedAt", nullptr},
      {"bad DeletedAt keeps it set", R"({"DeletedAt":"2025-02-30T00:00:00Z","status":1})", "DeletedAt",
       nullptr},
      {"numeric DeletedAt", R"({"DeletedAt":0})", "DeletedAt", nullptr},
      {"time error wins over wrong kind", R"({"status":"x","CreatedAt":"x"})", "CreatedAt", nullptr},
  });
}

TEST(ModelJsonRead, ErrorsQuoteLongValuesShortly) {
  Node n;
  // The value can be as long as the input allows, so the message quotes only its beginning, which
  // keeps errors short enough to log.
  auto err = n.DecodeJSON("{\"status\":" + std::string(100000, '9') + "}");
  ASSERT_TRUE(err);
  EXPECT_LT(err.message().size(), 120u) << err.message();
  EXPECT_NE(err.message().find("status: number 9999"), std::string::npos) << err.message();
  // The two-byte character takes bytes 40 and 41 of the value, so a cut after 40 bytes would leave
  // half of it. The quote ends after the 39 plain letters instead.
  err =
      n.DecodeJSON("{\"CreatedAt\":\"" + std::string(39, 'x') + "\xC3\xA9" + std::string(1000, 'y') + "\"}");
  ASSERT_TRUE(err);
  EXPECT_LT(err.message().size(), 140u) << err.message();
  EXPECT_NE(err.message().find(std::string(39, 'x') + "...\""), std::string::npos) << err.message();
}

// Syntax is checked over the whole text before the first field is assigned. Each text here has a
// good uuid ahead of the fault or none at all, and the record must stay as it was in both cases.
TEST(ModelJsonRead, InvalidJsonFillsNothing) {
  const std::string bad[] = {
      R"({"uuid":"u2","status":3)",
      R"({"uuid":"u2","status":3,})",
      R"({"uuid":"u2"} trailing)",
      R"({"uuid":"u2","status":0x10})",
      "",
      "{\"uuid\":\"\\ud800",
      R"({"uuid":"u2","geo":{"lat":01}})",
  };
  for (const auto& text : bad) {
    Node n = FullNode();
    const auto err = n.DecodeJSON(text);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.message().find("offset"), std::string::npos) << err.message();
    EXPECT_EQ(Compact(n), kFullCompact) << text;
  }
}

// ---- Reading only what the record uses ----

// The shaped reading gives the same record and the same error as reading a full document.
TEST(ModelJsonShaped, SameResultAsTheFullDocument) {
  // The cases put together what a shaped parse could get wrong by skipping: unknown members, keys
  // in other cases or with escapes, repeated keys, and arrays or objects where a plain value is
  // wanted.
  const std::string docs[] = {
      kFullCompact,
      kFreshCompact,
      R"({"extra":[1,{"a":[true,null]},"x"],"uuid":"u2","UUID":"u3","Uuid":null})",
      R"({"wg":{"server":{"endpoint":1,"publickey":"K","more":{}},"x":[]},"status":"x","status":4})",
      R"({"screen":[{},{}],"geo":{"lat":2,"lat":[]},"api":{"a":1},"token":["t"]})",
      R"({"Hostname":"h2","hostname":"h3","HOSTNAME":{}})",
      R"({"\u0075uid":"escaped key","wg":{"\u0053ubnet":"10.0.0.0/8"}})",
      R"({"CreatedAt":"2025-03-01T10:00:00Z","UpdatedAt":[1],"type":"x"})",
      R"([{"uuid":"u2"}])",
      "null",
      "5",
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    Node full = FullNode();
    Node shaped = FullNode();
    auto doc = model::json::Parse(text);
    ASSERT_FALSE(doc.err()) << doc.err().message();
    // The first call decodes a complete document, the second gets the text and parses it with the
    // record's shape. Error text and resulting record must agree, so callers need not know which
    // way was taken.
    const common::Error full_err = model::DecodeNode(doc.value(), full);
    const common::Error shaped_err = model::DecodeNode(text, shaped);
    EXPECT_EQ(static_cast<bool>(shaped_err), static_cast<bool>(full_err));
    EXPECT_EQ(shaped_err.message(), full_err.message());
    EXPECT_EQ(Compact(shaped), Compact(full));
  }
}

TEST(ModelJsonShaped, SyntaxIsCheckedInSkippedParts) {
  // The key x is not a field of the record, so its value is passed over without being built. It
  // must still be valid JSON, and the error must have the same wording and offset as in a full
  // parse.
  const std::string bad[] = {
      R"({"x":[1,]})", R"({"x":{"a":}})", R"({"x":"\q"})",    "{\"x\":\"a\x01\"}", R"({"x":[1 2]})",
      R"({"x":tru})",  R"({"x":-})",      R"({"x":{"a" 1}})", R"({"x":{1:2}})",    R"({"uuid":[[[)",
  };
  for (const std::string& text : bad) {
    auto full = model::json::Parse(text);
    auto shaped = model::json::Parse(text, model::json::NodeShape());
    ASSERT_TRUE(full.err()) << text;
    ASSERT_TRUE(shaped.err()) << text;
    EXPECT_EQ(shaped.err().message(), full.err().message()) << text;
  }
  std::string deep = "{\"x\":";
  // The object and 1001 arrays make 1002 levels, over the cap of 1000. Depth has to be counted in
  // skipped values too.
  for (int i = 0; i < 1001; ++i) deep += "[";
  EXPECT_NE(model::json::Parse(deep, model::json::NodeShape()).err().message().find("nesting"),
            std::string::npos);
}

// Members nobody reads cost nothing to keep; members the record reads are capped in number.
TEST(ModelJsonShaped, WhatIsBuiltIsBounded) {
  // Members without a field in the record are not stored, so of 200001 members only uuid remains.
  // They do not count towards the limit of 1024 either.
  std::string unknown = "{";
  for (int i = 0; i < 200000; ++i) unknown += "\"x\":{},";
  unknown += "\"uuid\":\"u2\"}";
  auto doc = model::json::Parse(unknown, model::json::NodeShape());
  ASSERT_FALSE(doc.err()) << doc.err().message();
  EXPECT_EQ(doc.value().members().size(), 1u);
  Node n;
  EXPECT_FALSE(model::DecodeNode(unknown, n));
  EXPECT_EQ(n.UUID, "u2");

  // An array, or an object where a plain value belongs, keeps only its kind.
  doc =
      model::json::Parse(R"({"uuid":[1,2,3],"api":{"a":"b"},"wg":{"local":[{}]}})", model::json::NodeShape());
  ASSERT_FALSE(doc.err());
  // The kind is kept so that DecodeNode can still report a wrong kind; the elements are dropped
  // because no field would read them.
  EXPECT_EQ(doc.value().Find("uuid")->kind(), model::json::Value::Kind::Array);
  EXPECT_TRUE(doc.value().Find("uuid")->items().empty());
  EXPECT_EQ(doc.value().Find("api")->kind(), model::json::Value::Kind::Object);
  EXPECT_TRUE(doc.value().Find("api")->members().empty());
  EXPECT_TRUE(doc.value().Find("wg")->Find("local")->items().empty());

  // A key far longer than any field's is told apart without being kept whole.
  const std::string long_key = "{\"" + std::string(1 << 20, 'u') + "\":1,\"type\":\"t\"}";
  // The key has 2^20 letters and begins like uuid, so only its length and later letters set it
  // apart.
  doc = model::json::Parse(long_key, model::json::NodeShape());
  ASSERT_FALSE(doc.err());
  ASSERT_EQ(doc.value().members().size(), 1u);
  EXPECT_EQ(doc.value().members()[0].first, "type");

  // Builds n members named uuid and one named type, so 1023 gives exactly the 1024 members allowed
  // and 1024 gives one too many. Repeated keys count each time, although only the last one would
  // matter to the record.
  auto repeated = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"uuid\":{},";
    return s + "\"type\":\"t\"}";
  };
  EXPECT_FALSE(model::json::Parse(repeated(1023), model::json::NodeShape()).err());
  auto over = model::json::Parse(repeated(1024), model::json::NodeShape());
  ASSERT_TRUE(over.err());
  EXPECT_NE(over.err().message().find("more than 1024 members"), std::string::npos) << over.err().message();
  EXPECT_NE(over.err().message().find("offset"), std::string::npos) << over.err().message();
  // The full document reader still builds whatever it is given.
  EXPECT_FALSE(model::json::Parse(repeated(5000)).err());

  // Texts up to 64 KiB; invalid bytes count as the three bytes of U+FFFD they become.
  Node t;
  EXPECT_FALSE(model::DecodeNode("{\"hostname\":\"" + std::string(65536, 'h') + "\"}", t));
  EXPECT_EQ(t.Hostname.size(), 65536u);
  // The limit is measured on the decoded text. 21846 invalid bytes grow to 3 * 21846 = 65538 bytes
  // and are refused, though the input itself is far shorter; 21845 would give 65535 and fit.
  for (const std::string& big : {std::string(65537, 'h'), std::string(21846, '\xff')}) {
    Node u = FullNode();
    const common::Error err = model::DecodeNode("{\"uuid\":\"u\",\"hostname\":\"" + big + "\"}", u);
    ASSERT_TRUE(err);
    // The offset is that of the string's opening quote: the brace, the uuid member, the comma, the
    // key hostname and its colon take bytes 0 to 22.
    EXPECT_EQ(err.message(), "json: value too large at offset 23: string longer than 65536 bytes");
    // The uuid before the long text is not applied, because the limit is enforced while parsing
    // and no field has been assigned yet.
    EXPECT_EQ(Compact(u), kFullCompact);
  }
}

// ---- Record operations ----

TEST(ModelNode, StatusToString) {
  struct Case {
    int64_t s;
    const char* want;
  };
  // The names belong to 0 through 7 without a gap. The extremes of int64_t are there because a
  // status read from JSON can be any such number, and the lookup must not use it as an index
  // unchecked.
  const Case cases[] = {
      {0, "NEW"},       {1, "SETUPPED"},   {2, "WAITING"},         {3, "APPROVED"},
      {4, "CONNECTED"}, {5, "CONFIGURED"}, {6, "ACTIVATED"},       {7, "BANNED"},
      {8, "UNKNOWN"},   {-1, "UNKNOWN"},   {INT64_MIN, "UNKNOWN"}, {INT64_MAX, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::StatusToString(model::NodeStatus{c.s}), c.want) << c.s;
}

// Equality covers the node's identity, its network settings and its status. Uptime, screen,
// stunnel, geo, ID and the record times do not count, so a node that differs in these alone is
// still equal. A new field needs a decision about which group it joins.
TEST(ModelNode, Equal) {
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"same", [](Node&) {}, true},
      {"uptime", [](Node& n) { n.Uptime.Agent++; }, true},
      {"screen",
       [](Node& n) {
         n.Screen.Resolution.Width = 1;
         n.Screen.Api = "x";
       },
       true},
      {"stunnel", [](Node& n) { n.Stunnel.Config = "x"; }, true},
      {"geo", [](Node& n) { n.Geo.Lat = 1; }, true},
      {"record keeping",
       [](Node& n) {
         n.ID = 1;
         n.CreatedAt = {};
         n.DeletedAt.set = false;
       },
       true},
      {"uuid", [](Node& n) { n.UUID += "x"; }, false},
      {"type", [](Node& n) { n.Type += "x"; }, false},
      {"token", [](Node& n) { n.Token += "x"; }, false},
      {"hostname", [](Node& n) { n.Hostname += "x"; }, false},
      {"version", [](Node& n) { n.Version += "x"; }, false},
      {"api", [](Node& n) { n.Api += "x"; }, false},
      {"subnet", [](Node& n) { n.WG.Subnet += "x"; }, false},
      {"hosts", [](Node& n) { n.WG.Hosts += "x"; }, false},
      {"local address", [](Node& n) { n.WG.Local.Address += "x"; }, false},
      {"local public key", [](Node& n) { n.WG.Local.PublicKey += "x"; }, false},
      {"private key", [](Node& n) { n.WG.Local.PrivateKey += "x"; }, false},
      {"server endpoint", [](Node& n) { n.WG.Server.Endpoint += "x"; }, false},
      {"server public key", [](Node& n) { n.WG.Server.PublicKey += "x"; }, false},
      {"status", [](Node& n) { n.Status = model::NodeStatus{7}; }, false},
  };
  const Node base = FullNode();
  for (const auto& c : cases) {
    Node other = FullNode();
    c.change(other);
    EXPECT_EQ(base.Equal(other), c.equal) << c.name;
    // The comparison is made from both sides, so it must not depend on which node is the caller.
    EXPECT_EQ(other.Equal(base), c.equal) << c.name;
  }
}

TEST(ModelNode, Auth) {
  Node n;
  // The token has a zero byte in the middle and is built with its length. A comparison that
  // stopped at that byte would accept se, and one that ignored the length would accept the version
  // with a trailing space.
  n.Token = std::string("se\0cret", 7);
  EXPECT_TRUE(n.Auth(std::string("se\0cret", 7)));
  EXPECT_FALSE(n.Auth("se"));
  EXPECT_FALSE(n.Auth(std::string("se\0creT", 7)));
  EXPECT_FALSE(n.Auth(std::string("se\0cret ", 8)));
  EXPECT_FALSE(n.Auth(""));
  Node empty;
  EXPECT_TRUE(empty.Auth(""));
  EXPECT_FALSE(empty.Auth("x"));
}

}  // namespace
