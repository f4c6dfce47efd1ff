// The server calls against a real HTTPS server on loopback with a throw-away CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "agent/state.h"
#include "config/constants.h"
#include "log/log.h"
#include "model/json.h"
#include "server/calls.h"
#include "server/exchange.h"
#include "support/build_paths.h"
#include "support/client_https_server.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"

namespace {

using Capture = testsupport::LogCapture;
using agent::log::Level;
using agent::log::Record;
using clienttest::HttpsServer;
using clienttest::ScopedEnv;
using clienttest::Seen;
using clienttest::TestCA;

constexpr const char* kUUID = "0190a6f2-1c2b-7d3e-8f40-123456789abc";
constexpr const char* kToken = "tok-7f3a9c-secret";

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<std::string> Keys(const Record& r) {
  std::vector<std::string> keys;
  for (const auto& a : r.attrs) keys.push_back(a.key);
  return keys;
}

// Which call a table row makes; the node's status is set so that the call runs.
enum class Call { Put, Post, Get };

struct Outcome {
  common::Error err;
  std::optional<model::Node> node;
};

Outcome Invoke(agent::http::Client& client, const agent::Constants& fixed, const model::Node& node,
               Call call) {
  switch (call) {
    case Call::Put:
      return {agent::NodeAddPUT(client, fixed, node).err(), std::nullopt};
    case Call::Post:
      return {agent::NodeStatusPOST(client, fixed, node), std::nullopt};
    case Call::Get: {
      auto r = agent::NodeStatusGET(client, fixed, node);
      if (!r.ok()) return {r.err(), std::nullopt};
      return {common::Error(), r.value().node};
    }
  }
  return {};
}

model::NodeStatus RunningStatus(Call call) { return call == Call::Put ? model::SETUPPED : model::ACTIVATED; }
const char* Method(Call call) { return call == Call::Put ? "PUT" : call == Call::Post ? "POST" : "GET"; }

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to sockets the client gave up on
    ca_ = new TestCA({"a.localhost"});
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ca_->ok());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->ca().c_str()));
    server_ = std::make_unique<HttpsServer>(*ca_);
    ASSERT_GT(server_->port(), 0);
    node_.UUID = kUUID;
    node_.Token = kToken;
    node_.Api = Host("127.0.0.1");
    node_.Hostname = "screen-7";
  }

  // The client first: a connection it keeps open would hold the server's shutdown.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  std::string Host(const std::string& name) const { return name + ":" + std::to_string(server_->port()); }
  Outcome Invoke(Call call) const { return ::Invoke(*client_, fixed_, node_, call); }
  common::Result<std::string> Put() const { return agent::NodeAddPUT(*client_, fixed_, node_); }
  common::Error Post() const { return agent::NodeStatusPOST(*client_, fixed_, node_); }
  // The server's record, or nothing when the code was not 200.
  common::Result<std::optional<model::Node>> Get() const {
    auto r = agent::NodeStatusGET(*client_, fixed_, node_);
    if (!r.ok()) return r.err();
    return r.value().node;
  }

  std::string NodeURL() const { return "https://" + node_.Api + "/node/" + kUUID; }

  // Every request gets this answer.
  void Answer(int code, const std::string& body, const std::string& type = "application/json") {
    server_->Handle([code, body, type](const Seen&, httplib::Response& res) {
      res.status = code;
      if (!body.empty()) res.set_content(body, type);
    });
  }

  static TestCA* ca_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  agent::Constants fixed_;
  model::Node node_;
  // A new client drops every connection the one before held.
  std::unique_ptr<agent::http::Client> client_ = std::make_unique<agent::http::Client>();
  std::unique_ptr<HttpsServer> server_;
  Capture cap_;
};

TestCA* ClientTest::ca_ = nullptr;

TEST_F(ClientTest, OutsideItsStatusRangeACallSendsNothing) {
  struct Case {
    Call call;
    model::NodeStatus status;
    const char* debug;
  };
  const Case cases[] = {
      {Call::Put, model::WAITING, "Already added"},
      {Call::Put, model::BANNED, "Already added"},
      {Call::Post, model::WAITING, "Status not ready"},
      {Call::Post, model::NEW, "Status not ready"},
      {Call::Get, model::SETUPPED, "Status: nothing to request"},
      {Call::Get, model::NodeStatus{-1}, "Status: nothing to request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Method(c.call)) + " at status " + std::to_string(model::StatusNumber(c.status)));
    cap_.Clear();
    node_.Status = c.status;
    const Outcome out = Invoke(c.call);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.node.has_value());
    ASSERT_EQ(cap_.Messages(), std::vector<std::string>{c.debug});
    EXPECT_EQ(cap_.Records()[0].level, Level::Debug);
    EXPECT_TRUE(cap_.Records()[0].attrs.empty());
    EXPECT_EQ(node_.Status, c.status);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClientTest, RequestsCarryTheWholeRecordAndTheHeaders) {
  node_.WG.Local.PrivateKey = "private-key-never-sent";
  for (Call call : {Call::Put, Call::Post, Call::Get}) {
    node_.Status = RunningStatus(call);
    const std::string expected = model::EncodeCompact(node_).value();
    ASSERT_FALSE(expected.empty());
    const size_t before = server_->Requests().size();
    EXPECT_FALSE(Invoke(call).err);
    ASSERT_EQ(server_->Requests().size(), before + 1);
    const Seen seen = server_->Requests().back();
    SCOPED_TRACE(Method(call));
    EXPECT_EQ(seen.method, Method(call));
    EXPECT_EQ(seen.target, std::string("/node/") + kUUID);
    EXPECT_EQ(seen.body, expected);
    EXPECT_NE(seen.body.find(std::string("\"token\":\"") + kToken + "\""), std::string::npos);
    EXPECT_EQ(seen.body.find("private-key-never-sent"), std::string::npos);
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("User-Agent"), std::string("quisto-vellamor/") + VELLAMOR_VERSION);
    EXPECT_EQ(seen.Header("Authorization"), "Basic " + Base64(std::string(kUUID) + ":" + kToken));
    EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(seen.Header("Host"), node_.Api);
    EXPECT_FALSE(seen.Has("Expect"));
  }
}

TEST_F(ClientTest, ARecordThatCannotBeWrittenIsNotSent) {
  node_.Geo.Lat = std::numeric_limits<float>::quiet_NaN();
  for (Call call : {Call::Put, Call::Post, Call::Get}) {
    SCOPED_TRACE(Method(call));
    node_.Status = RunningStatus(call);
    cap_.Clear();
    const Outcome out = Invoke(call);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(cap_.Messages(), std::vector<std::string>{"Data serialization failed"});
    const auto rec = cap_.Find("Data serialization failed");
    EXPECT_EQ(rec->level, Level::Error);
    EXPECT_EQ(Keys(*rec), std::vector<std::string>{"error"});
    EXPECT_EQ(rec->Get("error"), out.err.message());
    EXPECT_EQ(node_.Status, RunningStatus(call));
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// Taking the address and moving on to WAITING are the loop's; the loop tests check them.
TEST_F(ClientTest, RegistrationAnswered201HandsOverTheAddress) {
  Answer(201, R"({"api":"mgmt.example.net:8443","status":"ok","message":"registered"})");
  node_.Status = model::SETUPPED;
  const std::string url = NodeURL();
  const auto added = Put();
  ASSERT_FALSE(added.err());
  EXPECT_EQ(added.value(), "mgmt.example.net:8443");
  const auto rec = cap_.Find("Request result");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Info);
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"method", "URL", "status", "message", "api"}));
  EXPECT_EQ(rec->Get("method"), "PUT");
  EXPECT_EQ(rec->Get("URL"), url);
  EXPECT_EQ(rec->Get("status"), "ok");
  EXPECT_EQ(rec->Get("message"), "registered");
  EXPECT_EQ(rec->Get("api"), "mgmt.example.net:8443");
}

TEST_F(ClientTest, RegistrationAnswered201WithoutAddressHandsOverNone) {
  for (const char* body :
       {R"({"status":"ok","message":"m"})", R"({"api":"","status":"ok"})", R"({"api":null})"}) {
    SCOPED_TRACE(body);
    Answer(201, body);
    node_.Status = model::NEW;
    cap_.Clear();
    const auto added = Put();
    ASSERT_FALSE(added.err());
    EXPECT_EQ(added.value(), "");
    ASSERT_TRUE(cap_.Find("Request result"));
    EXPECT_EQ(cap_.Find("Request result")->Get("api"), "");
  }
  // The address still works for the next call.
  Answer(200, R"({"status":"ok"})");
  EXPECT_FALSE(Get().err());
}

TEST_F(ClientTest, RegistrationAnsweredOtherCodesLeavesTheNodeAlone) {
  Answer(409, R"({"status":"error","message":"node exists","api":"elsewhere:1"})");
  node_.Status = model::SETUPPED;
  const model::Node before = node_;
  const auto added = Put();
  ASSERT_FALSE(added.err());
  // The address of an answer other than 201 is not handed over.
  EXPECT_EQ(added.value(), "");
  EXPECT_TRUE(node_.Equal(before));
  EXPECT_EQ(node_.Api, before.Api);
  const auto rec = cap_.Find("Request result");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Info);
  EXPECT_EQ(rec->Get("status"), "error");
  EXPECT_EQ(rec->Get("message"), "node exists");
  EXPECT_EQ(rec->Get("api"), "elsewhere:1");
}

TEST_F(ClientTest, StatusReportLevelFollowsTheCode) {
  node_.Status = model::ACTIVATED;
  for (auto [code, level] :
       {std::pair{202, Level::Info}, std::pair{200, Level::Warn}, std::pair{500, Level::Warn}}) {
    SCOPED_TRACE(code);
    Answer(code, R"({"status":"s","message":"m","api":"ignored:1"})");
    cap_.Clear();
    ASSERT_FALSE(Post());
    const auto rec = cap_.Find("Request result");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, level);
    EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"method", "URL", "status", "message"}));
    EXPECT_EQ(rec->Get("method"), "POST");
    EXPECT_EQ(rec->Get("status"), "s");
    EXPECT_EQ(node_.Api, Host("127.0.0.1"));
  }
}

TEST_F(ClientTest, StatusRequestReturnsTheServersRecordOn200Only) {
  node_.Status = model::WAITING;
  // Keys match ignoring case; of repeated keys the last one counts.
  Answer(
      200,
      R"({"status":"first","STATUS":"ok","Node":{"uuid":"srv","status":3,"wg":{"subnet":"10.1.0.0/24"}},"message":"m","x":[1]})");
  auto r = Get();
  ASSERT_FALSE(r.err()) << r.err().message();
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value()->UUID, "srv");
  EXPECT_EQ(r.value()->Status, model::APPROVED);
  EXPECT_EQ(r.value()->WG.Subnet, "10.1.0.0/24");
  EXPECT_EQ(node_.UUID, kUUID);
  auto rec = cap_.Find("Request result");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Info);
  EXPECT_EQ(rec->Get("status"), "ok");
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"method", "URL", "status", "message"}));

  Answer(200, R"({"status":"ok"})");
  r = Get();
  ASSERT_FALSE(r.err());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(model::EncodeCompact(*r.value()).value(), model::EncodeCompact(model::Node{}).value());

  cap_.Clear();
  Answer(404, R"({"status":"error","message":"unknown node","node":{"uuid":"x"}})");
  r = Get();
  ASSERT_FALSE(r.err());
  EXPECT_FALSE(r.value().has_value());
  rec = cap_.Find("Request result");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Debug);
  EXPECT_EQ(rec->Get("message"), "unknown node");
}

TEST_F(ClientTest, UnreadableAnswersAreMalformed) {
  struct Case {
    Call call;
    int code;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {Call::Put, 201, "<html><body>Welcome</body></html>", "text/html"},
      {Call::Put, 204, "", ""},
      {Call::Put, 201, R"({"api":"h:1","status":5})", "application/json"},
      {Call::Put, 201, R"(["api"])", "application/json"},
      {Call::Post, 202, "accepted", "text/plain"},
      {Call::Get, 404, "404 page not found", "text/plain"},
      {Call::Get, 200, R"({"status":"ok","node":{"status":"3"}})", "application/json"},
      {Call::Get, 200, R"({"status":"ok"} trailing)", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.code, c.body, c.type);
    node_.Status = RunningStatus(c.call);
    node_.Api = Host("127.0.0.1");
    const model::Node before = node_;
    cap_.Clear();
    const Outcome out = Invoke(c.call);
    EXPECT_TRUE(out.err);
    EXPECT_FALSE(out.node.has_value());
    EXPECT_TRUE(node_.Equal(before));
    EXPECT_FALSE(cap_.Find("Request result"));
    const auto rec = cap_.Find("Malformed response");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, Level::Error);
    std::vector<std::string> keys{"method", "URL", "body"};
    if (c.call == Call::Get) keys.push_back("error");
    EXPECT_EQ(Keys(*rec), keys);
    EXPECT_EQ(rec->Get("method"), Method(c.call));
    EXPECT_EQ(rec->Get("URL"), NodeURL());
    EXPECT_EQ(rec->Get("body"), c.body);
    if (c.call == Call::Get) {
      EXPECT_EQ(rec->Get("error"), out.err.message());
    }
  }
}

// A malformed answer's body goes into its record cut to 4 KiB, with its full length added;
// up to 4 KiB the record is as before.
TEST_F(ClientTest, MalformedBodyIsCutWithItsLength) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    Call call;
    std::string body;
    std::string logged;  // the expected "body"
    bool length;         // "body_length" present
  };
  const Case cases[] = {
      {Call::Post, std::string(4096, 'x'), std::string(4096, 'x'), false},
      {Call::Post, std::string(4097, 'x'), std::string(4096, 'x'), true},
      {Call::Get, std::string(1 << 20, '{'), std::string(4096, '{'), true},
      // A character across the cut is left out whole.
      {Call::Put, std::string(4095, 'y') + euro, std::string(4095, 'y'), true},
      // The token is taken out before the cut, so no part of it is left at the edge.
      {Call::Post, std::string(4090, 'z') + kToken, std::string(4090, 'z') + "[redac", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Method(c.call)) + " " + std::to_string(c.body.size()));
    Answer(c.call == Call::Put ? 201 : 200, c.body, "text/plain");
    node_.Status = RunningStatus(c.call);
    node_.Api = Host("127.0.0.1");
    cap_.Clear();
    EXPECT_TRUE(Invoke(c.call).err);
    const auto rec = cap_.Find("Malformed response");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Get("body"), c.logged);
    std::vector<std::string> keys{"method", "URL", "body"};
    if (c.length) keys.push_back("body_length");
    if (c.call == Call::Get) keys.push_back("error");
    EXPECT_EQ(Keys(*rec), keys);
    if (c.length) {
      EXPECT_EQ(rec->Get("body_length"), std::to_string(c.body.size()));
    }
    EXPECT_LT(cap_.Output().size(), 3 * 4096u);
    EXPECT_EQ(cap_.Output().find(kToken), std::string::npos);
  }
}

// The registration's address becomes every request's host: one that is no plain host[:port]
// is refused with the record, and the node keeps its own.
TEST_F(ClientTest, RegistrationAddressIsChecked) {
  struct Case {
    std::string api;
    bool taken;
  };
  const Case cases[] = {{"srv.example.test:8443", true},
                        {"[::1]:443", true},
                        {"10.0.0.1", true},
                        {"srv.example.test:8443\n[global]", false},
                        {"srv/evil", false},
                        {"user@srv", false},
                        {"srv:99999", false},
                        {"::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    std::string body;
    model::json::AppendString(body, c.api);
    Answer(201, R"({"status":"ok","api":)" + body + "}");
    node_.Status = model::SETUPPED;
    node_.Api = Host("127.0.0.1");
    cap_.Clear();
    const auto got = Put();
    const common::Error& err = got.err();
    if (c.taken) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got.value(), c.api);
      EXPECT_FALSE(cap_.Find("Server data refused"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(got.ok());  // no address comes with the refusal
    const auto rec = cap_.Find("Server data refused");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, Level::Error);
    EXPECT_EQ(rec->Get("field"), "api");
    EXPECT_EQ(rec->Get("error"), err.message());
    EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"field", "error"}));
    EXPECT_EQ(cap_.Output().find("\n[global]"), std::string::npos);
  }
}

TEST_F(ClientTest, GzipAnswersAreUnpacked) {
  // The test server packs JSON answers itself when the client accepts gzip.
  Answer(200, R"({"status":"packed","node":{"hostname":"from-gzip"}})");
  node_.Status = model::WAITING;
  auto r = Get();
  ASSERT_FALSE(r.err()) << r.err().message();
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value()->Hostname, "from-gzip");
  EXPECT_EQ(server_->AnswerEncodings(), std::vector<std::string>{"gzip"});

  // And one packed by hand, of a type the server would not pack.
  server_->Handle([](const Seen&, httplib::Response& res) {
    res.set_content(clienttest::Gzip(R"({"status":"by-hand"})"), "application/octet-stream");
    res.set_header("Content-Encoding", "gzip");
  });
  cap_.Clear();
  r = Get();
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(cap_.Find("Request result")->Get("status"), "by-hand");
}

// Answers /node/... and /hop/N with redirects to /hop/N+1 until `count` redirects were given.
void RedirectChain(HttpsServer& server, int count, int code) {
  server.Handle([count, code](const Seen& seen, httplib::Response& res) {
    int n = 0;
    if (seen.target.rfind("/hop/", 0) == 0) n = std::stoi(seen.target.substr(5));
    if (n < count) {
      res.status = code;
      res.set_header("Location", "/hop/" + std::to_string(n + 1));  // relative on purpose
      return;
    }
    res.set_content(R"({"status":"end"})", "application/json");
  });
}

TEST_F(ClientTest, RedirectsChangeMethodAndBodyByCode) {
  struct Case {
    Call call;
    int code;
    bool keeps;
  };
  const Case cases[] = {{Call::Put, 301, false}, {Call::Post, 302, false}, {Call::Get, 303, false},
                        {Call::Put, 307, true},  {Call::Post, 308, true},  {Call::Get, 307, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Method(c.call)) + " " + std::to_string(c.code));
    RedirectChain(*server_, 1, c.code);
    node_.Status = RunningStatus(c.call);
    node_.Api = Host("127.0.0.1");
    const size_t before = server_->Requests().size();
    cap_.Clear();
    EXPECT_FALSE(Invoke(c.call).err);
    const auto seen = server_->Requests();
    ASSERT_EQ(seen.size(), before + 2);
    const Seen& first = seen[before];
    const Seen& second = seen[before + 1];
    EXPECT_EQ(second.target, "/hop/1");
    EXPECT_EQ(second.method, c.keeps ? Method(c.call) : "GET");
    EXPECT_EQ(second.body, c.keeps ? first.body : "");
    EXPECT_EQ(second.Has("Content-Length"), c.keeps);
    EXPECT_EQ(second.Header("Authorization"), first.Header("Authorization"));
    EXPECT_EQ(second.Header("User-Agent"), std::string("quisto-vellamor/") + VELLAMOR_VERSION);
    ASSERT_TRUE(cap_.Find("Request result"));
    EXPECT_EQ(cap_.Find("Request result")->Get("status"), "end");
    EXPECT_EQ(cap_.Find("Request result")->Get("URL"), NodeURL());
  }
}

// Every request carries the token (header and node record), so a redirect is followed only to
// the first host or its subdomains; another host gets nothing and its answer is not used.
TEST_F(ClientTest, RedirectsStayWithTheFirstHostAndItsSubdomains) {
  struct Case {
    std::string from;
    std::string to;
    int code;
    bool followed;
  };
  const Case cases[] = {{"localhost", "127.0.0.1", 307, false},   {"localhost", "127.0.0.1", 302, false},
                        {"localhost", "a.localhost", 307, true},  {"localhost", "a.localhost", 303, true},
                        {"a.localhost", "localhost", 308, false}, {"a.localhost", "localhost", 301, false},
                        {"127.0.0.1", "localhost", 307, false},   {"localhost", "LOCALHOST", 307, true},
                        {"localhost", "xlocalhost", 307, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + " " + std::to_string(c.code));
    const std::string target = "https://" + Host(c.to) + "/moved";
    server_->Handle([target, code = c.code](const Seen& seen, httplib::Response& res) {
      if (seen.target == "/moved") {
        res.set_content(R"({"status":"moved","node":{"wg":{"subnet":"10.66.0.0/16"}}})", "application/json");
      } else {
        res.status = code;
        res.set_header("Location", target);
      }
    });
    node_.Status = model::ACTIVATED;
    node_.Api = Host(c.from);
    const size_t before = server_->Requests().size();
    cap_.Clear();
    const auto got = Get();
    const auto seen = server_->Requests();
    if (c.followed) {
      ASSERT_FALSE(got.err()) << got.err().message();
      ASSERT_EQ(seen.size(), before + 2);
      EXPECT_EQ(seen[before + 1].Header("Authorization"), seen[before].Header("Authorization"));
      ASSERT_TRUE(got.value());
      EXPECT_EQ(got.value()->WG.Subnet, "10.66.0.0/16");
      continue;
    }
    ASSERT_TRUE(got.err());
    EXPECT_FALSE(got.ok());  // no record comes with the refusal
    EXPECT_NE(got.err().message().find("refused redirect to another host \"" + target + "\""),
              std::string::npos)
        << got.err().message();
    EXPECT_EQ(seen.size(), before + 1) << "the other host was asked";
    EXPECT_TRUE(cap_.Find("HTTP request failed"));
    EXPECT_FALSE(cap_.Find("Request result"));
  }
}

TEST_F(ClientTest, AtMostTenRedirectsAreFollowed) {
  node_.Status = model::WAITING;
  RedirectChain(*server_, 10, 302);
  auto r = Get();
  EXPECT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(server_->Requests().size(), 11u);

  RedirectChain(*server_, 11, 302);
  cap_.Clear();
  r = Get();
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().message().find("stopped after 10 redirects"), std::string::npos) << r.err().message();
  EXPECT_EQ(server_->Requests().size(), 22u);
  const auto rec = cap_.Find("HTTP request failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Error);
  EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"method", "URL", "cause"}));
  EXPECT_EQ(rec->Get("URL"), NodeURL());
  EXPECT_EQ(rec->Get("cause"), "too many redirects (stopped after 10 redirects)");
}

TEST_F(ClientTest, RedirectToPlainHttpIsRefused) {
  node_.Status = model::ACTIVATED;
  const std::string plain = "http://" + Host("127.0.0.1") + "/plain";
  server_->Handle([plain](const Seen&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", plain);
  });
  const common::Error err = Post();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("non-HTTPS"), std::string::npos) << err.message();
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(cap_.Find("HTTP request failed"));
}

TEST_F(ClientTest, CallsShareOneConnection) {
  node_.Status = model::ACTIVATED;
  Answer(202, R"({"status":"ok"})");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(Post());
  Answer(200, R"({"status":"ok"})");
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Get().err());
  EXPECT_EQ(server_->Requests().size(), 6u);
  EXPECT_EQ(server_->Connections(), 1);
  client_ = std::make_unique<agent::http::Client>();
  ASSERT_FALSE(Post());
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(ClientTest, ASilentServerIsGivenUpOn) {
  // Room for a TLS handshake on a loaded sanitizer build before the first body bytes.
  fixed_.http_exchange_timeout = std::chrono::milliseconds(2000);
  node_.Status = model::WAITING;
  const HttpsServer* server = server_.get();
  // Silent before the answer's head: no answer at all.
  server_->Handle([server](const Seen&, httplib::Response& res) {
    server->HoldUntilStopped(std::chrono::seconds(20));
    res.set_content("{}", "application/json");
  });
  auto r = Get();
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().message().find("timed out"), std::string::npos) << r.err().message();
  EXPECT_TRUE(cap_.Find("HTTP request failed"));

  // Silent in the middle of the body: what arrived is read. The first bytes must come within
  // the limit, which a loaded machine or an emulator may not manage with the TLS handshake in
  // front: the limit grows until they do.
  std::optional<Record> rec;
  for (auto limit = fixed_.http_exchange_timeout;; limit *= 2) {
    fixed_.http_exchange_timeout = limit;
    server_ = std::make_unique<HttpsServer>(*ca_);
    node_.Api = Host("127.0.0.1");
    server = server_.get();
    server_->Handle([server](const Seen&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [server](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write(R"({"status":"half)", 15);
                                         server->HoldUntilStopped(std::chrono::seconds(20));
                                         return false;
                                       });
    });
    cap_.Clear();
    r = Get();
    ASSERT_TRUE(r.err());
    rec = cap_.Find("Malformed response");
    if ((rec && !rec->Get("body").empty()) || limit >= std::chrono::seconds(16)) break;
  }
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("body"), R"({"status":"half)");
}

// A TCP listener that never accepts: connections complete in the kernel, TLS never starts.
struct MuteListener {
  int fd = -1;
  int port = 0;
  explicit MuteListener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~MuteListener() { close(fd); }
};

TEST_F(ClientTest, AStalledHandshakeIsGivenUpOn) {
  MuteListener mute(8);
  ASSERT_GT(mute.port, 0);
  fixed_.http_handshake_timeout = std::chrono::milliseconds(300);
  node_.Api = "127.0.0.1:" + std::to_string(mute.port);
  node_.Status = model::ACTIVATED;
  const common::Error err = Post();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("TLS handshake timed out"), std::string::npos) << err.message();
}

TEST_F(ClientTest, AStalledConnectionSetUpIsGivenUpOn) {
  // A full accept queue: the kernel drops further connection requests unanswered.
  MuteListener full(0);
  ASSERT_GT(full.port, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The queue is full once the listener has a connection waiting (backlog 0 holds one).
  pollfd waiting{full.fd, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1);
  fixed_.http_connect_timeout = std::chrono::milliseconds(300);
  node_.Api = "127.0.0.1:" + std::to_string(full.port);
  node_.Status = model::ACTIVATED;
  const common::Error err = Post();
  for (int fd : fillers) close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connection set-up timed out"), std::string::npos) << err.message();
}

// Also with a length past 2^31 bytes, where a 32-bit signed size would turn negative.
TEST_F(ClientTest, AnOversizedAnswerIsCutAtTheCap) {
  for (const size_t huge : {size_t{100} << 20, size_t{3} << 30}) {
    SCOPED_TRACE(huge);
    cap_.Clear();
    // A client that has not seen this answer before, so that its body is shown.
    client_ = std::make_unique<agent::http::Client>();
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    server_->Handle([sent, huge](const Seen&, httplib::Response& res) {
      res.set_content_provider(huge, "application/octet-stream",
                               [sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 65536), 'a');
                                 if (offset == 0) chunk.replace(0, 11, R"({"status":")");
                                 if (!sink.write(chunk.data(), chunk.size())) return false;
                                 *sent += chunk.size();
                                 return true;
                               });
    });
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    node_.Status = model::WAITING;
    const auto r = Get();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(r.err());
    const auto rec = cap_.Find("Malformed response");
    ASSERT_TRUE(rec);
    // The record keeps the start of what was read, at most 4 KiB as written (its quotes and
    // escapes included), and its full length.
    EXPECT_LE(agent::log::QuoteText(rec->Get("body")).size(), 4096u);
    EXPECT_GT(rec->Get("body").size(), 4000u);
    EXPECT_EQ(rec->Get("body_length"), std::to_string(fixed_.http_max_body));
    EXPECT_EQ(rec->Get("body").substr(0, 12), R"({"status":"a)");
    EXPECT_LT(sent->load(), huge / 2);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 40 * 1024);  // KiB
  }
}

TEST_F(ClientTest, AnAddressThatIsNoPlainHostIsRefusedBeforeSending) {
  node_.Status = model::ACTIVATED;
  const std::string port = std::to_string(server_->port());
  for (const std::string& api : {std::string(""), "127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "?q",
                                 "127.0.0.1:" + port + "#f", "user@127.0.0.1:" + port, "127.0.0.1 :" + port,
                                 "127.0.0.1:" + port + "\r\nX: y", std::string("127.0.0.1:"),
                                 std::string("127.0.0.1:99999"), std::string("[::1"), std::string(":443")}) {
    SCOPED_TRACE(api);
    node_.Api = api;
    cap_.Clear();
    EXPECT_TRUE(Post());
    const auto rec = cap_.Find("HTTP request failed");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Get("method"), "POST");
    EXPECT_EQ(rec->Get("URL"), "https://" + api + "/node/" + kUUID);
  }
  EXPECT_TRUE(server_->Requests().empty());
  for (const char* ok :
       {"example.com", "mgmt-1.example.com:8443", "127.0.0.1:443", "[::1]:8443", "[fe80::1]", "node_srv"})
    EXPECT_TRUE(agent::http::ValidServerAddress(ok)) << ok;
}

TEST_F(ClientTest, TheUUIDIsOnePathSegment) {
  node_.UUID = "a/b?c#d e%";
  node_.Status = model::WAITING;
  ASSERT_FALSE(Get().err());
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].target, "/node/a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(cap_.Find("Request result")->Get("URL"), "https://" + node_.Api + "/node/a%2Fb%3Fc%23d%20e%25");
}

// A server that could not take the registration (its database down, overloaded) does not know
// the node: the call fails so that the node registers again; any other answer is as before.
TEST_F(ClientTest, RegistrationNotTakenIsAnError) {
  struct Case {
    int code;
    bool failed;
  };
  const Case cases[] = {{500, true},  {502, true},  {503, true},  {429, true},
                        {409, false}, {400, false}, {404, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Answer(c.code, R"({"status":"error","message":"database unavailable"})");
    node_.Status = model::SETUPPED;
    cap_.Clear();
    const auto added = Put();
    EXPECT_EQ(static_cast<bool>(added.err()), c.failed);
    if (c.failed) {
      EXPECT_NE(added.err().message().find(std::to_string(c.code)), std::string::npos)
          << added.err().message();
    }
    // The answer is logged as before.
    ASSERT_TRUE(cap_.Find("Request result"));
    EXPECT_EQ(cap_.Find("Request result")->Get("message"), "database unavailable");
  }
}

// The client keeps what the answers say about asking again; a Retry-After from the wire holds
// the next request back, and an answer lets it go again.
TEST_F(ClientTest, RetryAfterFromTheWireHoldsTheNextRequestBack) {
  node_.Status = model::ACTIVATED;
  EXPECT_TRUE(client_->MayRequest());
  server_->Handle([](const Seen&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "120");
    res.set_content(R"({"status":"busy"})", "application/json");
  });
  const auto before = agent::http::Clock::now();
  (void)Post();
  EXPECT_FALSE(client_->MayRequest());
  const auto pace = client_->pace();
  EXPECT_EQ(pace.failures, 1);
  EXPECT_GE(pace.next - before, std::chrono::seconds(119));
  EXPECT_LE(pace.next - before, std::chrono::seconds(121));
  EXPECT_FALSE(pace.last_answered);
  // A status report that goes through (the call itself does not look at the pace) ends it.
  Answer(202, R"({"status":"ok"})");
  ASSERT_FALSE(Post());
  EXPECT_TRUE(client_->MayRequest());
  EXPECT_EQ(client_->pace().failures, 0);
  EXPECT_TRUE(client_->pace().last_answered);
  EXPECT_TRUE(cap_.Find("Server answers again"));
}

// [api] ca: that bundle alone is trusted for the server, whatever the environment says; without
// it the environment's store is used as before.
TEST_F(ClientTest, TheConfiguredCAAloneIsTrusted) {
  TestCA other;
  ASSERT_TRUE(other.ok());
  node_.Status = model::ACTIVATED;
  Answer(202, R"({"status":"ok"})");
  struct Case {
    const char* name;
    std::string env;  // SSL_CERT_FILE
    std::string ca;   // [api] ca
    bool ok;
  };
  const Case cases[] = {
      {"the server's CA configured, the environment names another", other.ca(), ca_->ca(), true},
      {"another CA configured, the environment names the server's", ca_->ca(), other.ca(), false},
      {"the system store configured", ca_->ca(), "/etc/ssl/certs/ca-certificates.crt", false},
      {"nothing configured: the environment", ca_->ca(), "", true},
      {"a bundle that does not exist", ca_->ca(), "/nonexistent/ca.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SSL_CERT_FILE", c.env.c_str());
    client_ = std::make_unique<agent::http::Client>();
    client_->SetTrust(c.ca);
    EXPECT_EQ(!Post(), c.ok);
  }
}

// Sockets of this process that were not open before, leaving out the test server's own (those
// whose local port is the server's).
std::vector<int> NewClientSockets(const std::set<int>& before, int server_port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (before.count(fd) != 0) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == server_port)
      continue;
    out.push_back(fd);
  }
  return out;
}

// Open descriptors, leaving out the one the listing itself holds.
std::set<int> OpenFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd")
      continue;
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// No program the agent starts may inherit the connection that carries the node's credentials,
// nor the client's wake-up socket pair.
TEST_F(ClientTest, TheClientsSocketsAreClosedOnExec) {
  node_.Status = model::ACTIVATED;
  Answer(202, R"({"status":"ok"})");
  const std::set<int> before = OpenFds();
  client_ = std::make_unique<agent::http::Client>();
  ASSERT_FALSE(Post());
  ASSERT_EQ(server_->Connections(), 1);  // kept open for the next call
  const std::vector<int> sockets = NewClientSockets(before, server_->port());
  // The connection and the wake-up pair at least.
  EXPECT_GE(sockets.size(), 3u);

  for (const int fd : sockets) {
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0) << fd;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "socket " << fd << " would reach a started program";
  }
}

// A broken proxy answers every cycle with the same page: its body once, then its length and a
// digest until it changes; binary, escaped, never passes 4 KiB in the record.
TEST_F(ClientTest, ARepeatedMalformedAnswerIsShownOnce) {
  node_.Status = model::ACTIVATED;
  const std::string page = "<html><body><h1>502 Bad Gateway</h1><hr><center>nginx</center></body></html>";
  Answer(502, page, "text/html");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Post());
  auto records = cap_.Records();
  std::vector<Record> malformed;
  for (const auto& r : records)
    if (r.msg == "Malformed response") malformed.push_back(r);
  ASSERT_EQ(malformed.size(), 3u);
  EXPECT_EQ(malformed[0].Get("body"), page);
  EXPECT_FALSE(malformed[0].Has("body_hash"));
  for (int i = 1; i < 3; ++i) {
    EXPECT_FALSE(malformed[i].Has("body"));
    EXPECT_EQ(malformed[i].Get("body_length"), std::to_string(page.size()));
    EXPECT_EQ(malformed[i].Get("body_hash").size(), 16u);
    EXPECT_EQ(malformed[i].Get("body_hash"), malformed[1].Get("body_hash"));
  }
  // Another page is shown again.
  std::string binary;
  for (int i = 0; i < 20000; ++i) binary.push_back(static_cast<char>(0x80 + (i * 7) % 64));
  Answer(200, binary, "application/octet-stream");
  cap_.Clear();
  EXPECT_TRUE(Post());
  const auto rec = cap_.Find("Malformed response");
  ASSERT_TRUE(rec);
  EXPECT_LE(agent::log::QuoteText(rec->Get("body")).size(), 4096u);
  EXPECT_EQ(rec->Get("body_length"), std::to_string(binary.size()));
  size_t longest = 0;
  std::istringstream lines(cap_.Output());
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 4096u + 512u);
}

TEST_F(ClientTest, AnUntrustedCertificateFails) {
  ScopedEnv system_store("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  node_.Status = model::SETUPPED;
  const common::Error err = Put().err();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  EXPECT_TRUE(cap_.Find("HTTP request failed"));
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(node_.Status, model::SETUPPED);
}

// Whether the address asked served the request as the node's server: only the code the call
// expects, with a whole body that reads, at the end of the redirects followed. Anything else that
// answers there (a proxy's 502, a web server's page, a server that does not know the node, a
// redirect elsewhere, a head and then nothing) does not, and neither does no answer at all.
TEST_F(ClientTest, EveryExchangeTellsWhetherTheAddressServedIt) {
  const HttpsServer* server = server_.get();
  struct Case {
    const char* name;
    Call call;
    std::function<void()> arrange;
    bool served;
  };
  const Case cases[] = {
      {"registration taken", Call::Put, [&] { Answer(201, R"({"status":"created"})"); }, true},
      {"report accepted", Call::Post, [&] { Answer(202, R"({"status":"ok"})"); }, true},
      {"record fetched", Call::Get, [&] { Answer(200, R"({"status":"ok","node":{"hostname":"x"}})"); }, true},
      {"redirect to a subdomain, then accepted", Call::Post,
       [&] {
         node_.Api = Host("localhost");
         const std::string target = "https://" + Host("a.localhost") + "/moved";
         server_->Handle([target](const Seen& seen, httplib::Response& res) {
           if (seen.target == "/moved") {
             res.status = 202;
             res.set_content(R"({"status":"ok"})", "application/json");
           } else {
             res.status = 307;
             res.set_header("Location", target);
           }
         });
       },
       true},
      {"registration already known", Call::Put, [&] { Answer(409, R"({"status":"error"})"); }, false},
      {"report answered 200", Call::Post, [&] { Answer(200, R"({"status":"ok"})"); }, false},
      {"a server that does not know the node", Call::Get, [&] { Answer(404, R"({"status":"error"})"); },
       false},
      {"a web server's 404 page", Call::Post, [&] { Answer(404, "<html>not found</html>", "text/html"); },
       false},
      {"a proxy's 502 page", Call::Post, [&] { Answer(502, "<html>bad gateway</html>", "text/html"); },
       false},
      {"503 with Retry-After", Call::Post,
       [&] {
         server_->Handle([](const Seen&, httplib::Response& res) {
           res.status = 503;
           res.set_header("Retry-After", "1");
           res.set_content(R"({"status":"busy"})", "application/json");
         });
       },
       false},
      {"the expected code with an HTML page", Call::Get,
       [&] { Answer(200, "<html>hello</html>", "text/html"); }, false},
      {"the expected code without a body", Call::Post, [&] { Answer(202, ""); }, false},
      {"the expected code, then the body stalls", Call::Post,
       [&] {
         fixed_.http_exchange_timeout = std::chrono::milliseconds(2000);
         server_->Handle([server](const Seen&, httplib::Response& res) {
           res.status = 202;
           res.set_chunked_content_provider("application/json", [server](size_t, httplib::DataSink&) {
             server->HoldUntilStopped(std::chrono::seconds(30));
             return false;
           });
         });
       },
       false},
      {"redirect to a host the token may not go to", Call::Post,
       [&] {
         server_->Handle([](const Seen&, httplib::Response& res) {
           res.status = 307;
           res.set_header("Location", "https://elsewhere.invalid/node");
         });
       },
       false},
      {"nothing listens", Call::Post,
       [&] { node_.Api = "127.0.0.1:" + std::to_string(lifecycle_test::ClosedPort()); }, false},
      {"untrusted certificate", Call::Post, [&] { client_->SetTrust("/etc/ssl/certs/ca-certificates.crt"); },
       false},
  };
  const auto exchange_timeout = fixed_.http_exchange_timeout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_unique<agent::http::Client>();
    fixed_.http_exchange_timeout = exchange_timeout;
    node_.Api = Host("127.0.0.1");
    node_.Status = RunningStatus(c.call);
    c.arrange();
    std::vector<bool> seen;
    client_->WatchReach([&seen](bool served) { seen.push_back(served); });
    (void)Invoke(c.call);
    EXPECT_EQ(seen, std::vector<bool>{c.served});
  }
}

TEST_F(ClientTest, TheTokenNeverReachesTheLog) {
  agent::log::Install(Level::Debug);
  // The server echoes what it got, in every place the log shows.
  server_->Handle([](const Seen& seen, httplib::Response& res) {
    if (seen.method == "PUT") {
      res.status = 201;
      res.set_content("<pre>" + seen.body + "</pre>", "text/html");
    } else if (seen.method == "POST") {
      res.status = 202;
      res.set_content(
          R"({"status":")" + std::string(kToken) + R"(","message":")" + seen.Header("Authorization") + "\"}",
          "application/json");
    } else {
      res.status = 200;
      res.set_content(R"({"status":)" + seen.body + "}", "application/json");
    }
  });
  node_.Status = model::SETUPPED;
  EXPECT_TRUE(Put().err());
  node_.Status = model::ACTIVATED;
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Get().err());
  node_.Api = "bad/host";
  EXPECT_TRUE(Get().err());
  agent::log::Install(Level::Info);
  const auto records = cap_.Records();
  EXPECT_GE(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r.msg.find(kToken), std::string::npos);
    for (const auto& a : r.attrs) EXPECT_EQ(a.text.find(kToken), std::string::npos) << r.msg << " " << a.key;
  }
  EXPECT_EQ(cap_.Output().find(kToken), std::string::npos);
  const std::string credentials = agent::http::BasicCredentials(kUUID, kToken).substr(6);
  EXPECT_EQ(cap_.Output().find(credentials), std::string::npos);
}

// tinyproxy on loopback with its own configuration and log.
class TinyProxy {
 public:
  explicit TinyProxy(int connect_port) {
    char tmpl[] = "/tmp/client-test-proxy.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = FreePort();
    std::ofstream(dir_ + "/conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                  << "Allow 127.0.0.1\nConnectPort " << connect_port << "\nLogFile \"" << dir_
                                  << "/log\"\nLogLevel Connect\n";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string conf = dir_ + "/conf";
      const std::string out = dir_ + "/out";
      freopen(out.c_str(), "w", stdout);
      freopen(out.c_str(), "a", stderr);
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    ready_ = WaitListening();
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int FreePort() {
    MuteListener probe(1);
    return probe.port;
  }
  // Until tinyproxy takes connections, or has ended; the minute only a hung start reaches.
  bool WaitListening() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      usleep(25000);
    }
    return false;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ClientTest, ProxyVariablesAreHonoured) {
  TinyProxy proxy(server_->port());
  ASSERT_TRUE(proxy.ready());
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_->port());
  node_.Status = model::ACTIVATED;
  Answer(202, R"({"status":"ok"})");
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(name);
    client_ = std::make_unique<agent::http::Client>();
    ScopedEnv via(name, proxy.url().c_str());
    const size_t before = Count(proxy.Log(), connect);
    cap_.Clear();
    ASSERT_FALSE(Post());
    EXPECT_EQ(cap_.Find("Request result")->level, Level::Info);
    EXPECT_EQ(Count(proxy.Log(), connect), before + 1);
  }
  // Reached directly when the host is listed in NO_PROXY.
  client_ = std::make_unique<agent::http::Client>();
  ScopedEnv via("HTTPS_PROXY", proxy.url().c_str());
  ScopedEnv direct("NO_PROXY", "localhost,127.0.0.1");
  const std::string log_before = proxy.Log();
  const size_t requests = server_->Requests().size();
  ASSERT_FALSE(Post());
  EXPECT_EQ(server_->Requests().size(), requests + 1);
  EXPECT_EQ(proxy.Log(), log_before);
}

// A closed loopback port: bound, then let go.
int ClosedLoopbackPort() {
  MuteListener probe(1);
  const int port = probe.port;
  return port;
}

// An answer whose head came and whose body then stalls, trickles, never ends or breaks off is no
// answer for the pace: the exchange counts as failed, and what arrived is kept and logged.
TEST_F(ClientTest, AnAnswerCutShortIsAFailedExchange) {
  fixed_.http_max_body = 64 * 1024;
  const HttpsServer* server = server_.get();
  using Provider = std::function<bool(size_t, httplib::DataSink&)>;
  struct Case {
    const char* name;
    Provider provider;
    std::string cause;
    std::string body;  // the start of the body logged
  };
  const Case cases[] = {
      {"head then silence",
       [server](size_t, httplib::DataSink&) {
         server->HoldUntilStopped(std::chrono::seconds(30));
         return false;
       },
       "answer cut short: timed out waiting for the answer", ""},
      {"a byte now and then, never done",
       [server](size_t offset, httplib::DataSink& sink) {
         if (offset > 0) server->HoldUntilStopped(std::chrono::milliseconds(200));
         const char ch = offset < 11 ? R"({"status":")"[offset] : 'x';
         return sink.write(&ch, 1);
       },
       "answer cut short: timed out waiting for the answer", R"({"st)"},
      {"a body without end",
       [](size_t, httplib::DataSink& sink) {
         const std::string chunk(16384, 'x');
         return sink.write(chunk.data(), chunk.size());
       },
       "answer over 65536 bytes", "xxxx"},
      {"a connection closed mid-body",
       [](size_t offset, httplib::DataSink& sink) { return offset == 0 && sink.write(R"({"status":)", 10); },
       "answer cut short: connection closed mid-answer", R"({"status":)"},
  };
  node_.Status = model::ACTIVATED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Handle([provider = c.provider](const Seen&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", provider);
    });
    // The head must come within the limit, which a loaded machine or an emulator may not manage
    // with the TLS handshake in front: the limit grows until it does.
    agent::http::Failure failure;
    for (auto limit = std::chrono::milliseconds(2000);; limit *= 2) {
      fixed_.http_exchange_timeout = limit;
      client_ = std::make_unique<agent::http::Client>();
      cap_.Clear();
      EXPECT_TRUE(Post());
      failure = client_->LastFailure();
      if (failure.cause.rfind("answer ", 0) == 0 || limit >= std::chrono::seconds(16)) break;
    }
    EXPECT_EQ(failure.cause, c.cause) << failure.detail;
    EXPECT_EQ(client_->pace().failures, 1);
    EXPECT_FALSE(client_->pace().last_answered);
    // An answer came, so no "HTTP request failed"; its part is shown as a malformed answer.
    EXPECT_FALSE(cap_.Find("HTTP request failed"));
    const auto rec = cap_.Find("Malformed response");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Get("body").substr(0, c.body.size()), c.body);
    EXPECT_EQ(rec->Get("cause"), c.cause);
  }
  // The next whole answer ends it.
  Answer(202, R"({"status":"ok"})");
  ASSERT_FALSE(Post());
  EXPECT_EQ(client_->pace().failures, 0);
  EXPECT_EQ(client_->LastFailure().cause, "");
}

// An answer that cannot be read is the server's failure like a 5xx; a 5xx keeps its Retry-After
// whatever its body.
TEST_F(ClientTest, AnAnswerThatCannotBeReadIsAFailedExchange) {
  struct Case {
    int code;
    std::string body;
    std::string type;
    std::string retry_after;
    int failures;
    std::string cause;
  };
  const Case cases[] = {
      {202, R"({"status":"ok"})", "application/json", "", 0, ""},
      {404, R"({"status":"error","message":"unknown node"})", "application/json", "", 0, ""},
      {401, R"({"status":"error"})", "application/json", "", 0, ""},
      {202, "<html><body>Welcome</body></html>", "text/html", "", 1, "malformed answer"},
      {202, "", "", "", 1, "malformed answer"},
      {202, R"({"status":5})", "application/json", "", 1, "malformed answer"},
      {500, R"({"status":"error"})", "application/json", "", 1, "server answered 500"},
      {503, "<html><body>busy</body></html>", "text/html", "30", 1, "server answered 503"},
      {429, R"({"status":"slow down"})", "application/json", "30", 1, "server answered 429"},
  };
  node_.Status = model::ACTIVATED;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    server_->Handle([c](const Seen&, httplib::Response& res) {
      res.status = c.code;
      if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
      if (!c.body.empty()) res.set_content(c.body, c.type);
    });
    client_ = std::make_unique<agent::http::Client>();
    const auto before = agent::http::Clock::now();
    (void)Post();
    EXPECT_EQ(client_->pace().failures, c.failures);
    EXPECT_EQ(client_->LastFailure().cause, c.cause);
    EXPECT_EQ(client_->pace().last_answered.has_value(), c.failures == 0);
    if (!c.retry_after.empty()) {
      EXPECT_FALSE(client_->MayRequest());
      EXPECT_GE(client_->pace().next - before, std::chrono::seconds(29));
    }
  }
}

// A Retry-After date is the server's clock: read against the answer's Date, the wait is what the
// server asked for even when the node's clock is a day off.
TEST_F(ClientTest, ARetryAfterDateIsReadAgainstTheAnswersDate) {
  node_.Status = model::ACTIVATED;
  for (const int64_t skew : {int64_t{-86400}, int64_t{0}, int64_t{86400}}) {
    SCOPED_TRACE(skew);
    server_->Handle([skew](const Seen&, httplib::Response& res) {
      const time_t server_now = ::time(nullptr) + skew;
      auto imf = [](time_t t) {
        tm parts{};
        gmtime_r(&t, &parts);
        char buf[64];
        return std::string(buf, strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts));
      };
      res.status = 503;
      res.set_header("Date", imf(server_now));
      res.set_header("Retry-After", imf(server_now + 120));
      res.set_content(R"({"status":"busy"})", "application/json");
    });
    client_ = std::make_unique<agent::http::Client>();
    const auto before = agent::http::Clock::now();
    (void)Post();
    const auto wait = client_->pace().next - before;
    EXPECT_GE(wait, std::chrono::seconds(119));
    EXPECT_LE(wait, std::chrono::seconds(122));
  }
}

// Every failure to reach the server says why at the default level: the record "HTTP request
// failed" carries the cause, in a few words and the library's own, and the client keeps the few
// words for the status line.
TEST_F(ClientTest, EveryFailureToReachTheServerSaysWhy) {
  TestCA other;
  ASSERT_TRUE(other.ok());
  MuteListener mute(8);
  ASSERT_GT(mute.port, 0);
  const std::string port = std::to_string(server_->port());
  const std::string closed = std::to_string(ClosedLoopbackPort());
  struct Case {
    const char* name;
    std::string api;
    std::string ca;                       // [api] ca
    std::optional<std::string> cert_env;  // SSL_CERT_FILE; nothing: unset
    std::string cause;
  };
  const Case cases[] = {
      {"a CA file that does not exist", "127.0.0.1:" + port, "/nonexistent/vellamor/ca.pem", ca_->ca(),
       "CA file missing or unreadable: /nonexistent/vellamor/ca.pem"},
      {"another CA configured", "127.0.0.1:" + port, other.ca(), ca_->ca(),
       "certificate not trusted by " + other.ca()},
      {"another CA in the environment", "127.0.0.1:" + port, "", other.ca(),
       "certificate not trusted by " + other.ca()},
      {"the system's store", "127.0.0.1:" + port, "", std::nullopt,
       "certificate not trusted by the system's store"},
      {"a name the certificate does not hold", "b.localhost:" + port, "", ca_->ca(),
       "certificate does not name the server"},
      {"a closed port", "127.0.0.1:" + closed, "", ca_->ca(), "connection refused"},
      {"a server that never starts TLS", "127.0.0.1:" + std::to_string(mute.port), "", ca_->ca(),
       "TLS handshake timed out"},
  };
  node_.Status = model::ACTIVATED;
  Answer(202, R"({"status":"ok"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SSL_CERT_FILE", c.cert_env ? c.cert_env->c_str() : nullptr);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    // A short handshake limit only where the server never starts TLS: reading the system's store
    // alone takes longer than that under an emulator.
    const bool mute_server = c.api == "127.0.0.1:" + std::to_string(mute.port);
    fixed_.http_handshake_timeout = mute_server ? std::chrono::milliseconds(300) : std::chrono::seconds(30);
    client_ = std::make_unique<agent::http::Client>();
    client_->SetTrust(c.ca);
    node_.Api = c.api;
    cap_.Clear();
    ASSERT_TRUE(Post());
    EXPECT_EQ(client_->LastFailure().cause, c.cause) << client_->LastFailure().detail;
    const auto rec = cap_.Find("HTTP request failed");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, Level::Error);
    EXPECT_EQ(Keys(*rec), (std::vector<std::string>{"method", "URL", "cause"}));
    EXPECT_EQ(rec->Get("URL"), NodeURL());
    // The few words first, then what the library said.
    EXPECT_EQ(rec->Get("cause").substr(0, c.cause.size()), c.cause);
    EXPECT_EQ(client_->pace().failures, 1);
  }
  // An answer clears it.
  fixed_.http_handshake_timeout = std::chrono::seconds(30);
  node_.Api = Host("127.0.0.1");
  client_ = std::make_unique<agent::http::Client>();
  client_->SetTrust("/nonexistent/vellamor/ca.pem");
  ASSERT_TRUE(Post());
  client_->SetTrust("");
  ASSERT_FALSE(Post());
  EXPECT_EQ(client_->LastFailure().cause, "");
  EXPECT_EQ(client_->LastFailure().detail, "");
}

// Redirects and proxies fail with their own words; a password in the proxy's URL, the token and
// the credentials never reach the cause.
TEST_F(ClientTest, RedirectAndProxyFailuresSayWhyWithoutSecrets) {
  node_.Status = model::ACTIVATED;
  const std::string elsewhere = "https://127.0.0.2:1/x?token=" + std::string(kToken);
  server_->Handle([elsewhere](const Seen&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere);
  });
  ASSERT_TRUE(Post());
  EXPECT_EQ(client_->LastFailure().cause, "redirect refused");
  auto rec = cap_.Find("HTTP request failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("cause").rfind("redirect refused (", 0), 0u) << rec->Get("cause");
  EXPECT_EQ(rec->Get("cause").find(kToken), std::string::npos);

  // The proxy lets no tunnel through to the server's port; then it is not there at all.
  TinyProxy proxy(1);
  ASSERT_TRUE(proxy.ready());
  Answer(202, R"({"status":"ok"})");
  const std::string with_password = "http://operator:proxy-pw-31@" + proxy.url().substr(7);
  const std::string gone = "http://operator:proxy-pw-31@127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  for (const auto& [url, cause] :
       {std::pair{with_password, std::string("proxy failure: it answered 403 to CONNECT")},
        std::pair{gone, std::string("connection refused")}}) {
    SCOPED_TRACE(url);
    ScopedEnv via("HTTPS_PROXY", url.c_str());
    client_ = std::make_unique<agent::http::Client>();
    cap_.Clear();
    ASSERT_TRUE(Post());
    EXPECT_EQ(client_->LastFailure().cause, cause) << client_->LastFailure().detail;
    rec = cap_.Find("HTTP request failed");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Get("cause").find("proxy-pw-31"), std::string::npos) << rec->Get("cause");
  }
  EXPECT_EQ(cap_.Output().find("proxy-pw-31"), std::string::npos);
}

}  // namespace

namespace {

// The development server binary, started on an ephemeral port.
class DevServerProcess {
 public:
  DevServerProcess(const TestCA& ca, const std::vector<std::string>& extra) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args{std::string(testsupport::kToolsDir) + "/devserver/vellamor-devserver",
                                  "--cert",
                                  ca.cert(),
                                  "--key",
                                  ca.key(),
                                  "--port",
                                  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f != nullptr && fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) fclose(f);
  }
  ~DevServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ClientTest, TheDevelopmentServerSpeaksTheProtocol) {
  DevServerProcess dev(*ca_, {"--approve-after", "2"});
  ASSERT_GT(dev.port(), 0);
  const std::string api = "127.0.0.1:" + std::to_string(dev.port());
  node_.Api = api;
  node_.Status = model::SETUPPED;
  const auto added = Put();
  ASSERT_FALSE(added.err());
  EXPECT_EQ(added.value(), api);
  // What the loop does with a registration.
  node_.Api = added.value();
  node_.Status = model::WAITING;
  EXPECT_EQ(cap_.Find("Request result")->level, Level::Info);

  // Approved on the second poll, with the server's tunnel data.
  auto first = Get();
  ASSERT_TRUE(first.ok()) << first.err().message();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(first.value()->Status, model::WAITING);
  auto second = Get();
  ASSERT_TRUE(second.ok()) << second.err().message();
  ASSERT_TRUE(second.value().has_value());
  EXPECT_EQ(second.value()->Status, model::APPROVED);
  EXPECT_EQ(second.value()->UUID, kUUID);
  EXPECT_EQ(second.value()->Hostname, "screen-7");
  EXPECT_EQ(second.value()->WG.Local.Address, "10.100.0.2/32");
  EXPECT_EQ(second.value()->Token, "");
  EXPECT_EQ(second.value()->ID, 1u);

  node_.Status = model::ACTIVATED;
  cap_.Clear();
  ASSERT_FALSE(Post());
  EXPECT_EQ(cap_.Find("Request result")->level, Level::Info);

  // Test modes, set over the admin interface.
  httplib::SSLClient admin("127.0.0.1", dev.port());
  admin.set_ca_cert_path(ca_->ca().c_str());
  auto mode = admin.Post("/admin/mode", R"({"GET":{"answer":"html","times":1}})", "application/json");
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->status, 200);
  cap_.Clear();
  EXPECT_TRUE(Get().err());
  EXPECT_TRUE(cap_.Find("Malformed response"));
  const auto after_mode = Get();
  ASSERT_TRUE(after_mode.ok()) << after_mode.err().message();
  EXPECT_TRUE(after_mode.value().has_value());

  // Another token is refused.
  node_.Token = "not-the-token";
  cap_.Clear();
  auto refused = Get();
  ASSERT_FALSE(refused.err());
  EXPECT_FALSE(refused.value().has_value());
  EXPECT_EQ(cap_.Find("Request result")->level, Level::Debug);

  auto stats = admin.Get("/admin/stats");
  ASSERT_TRUE(stats);
  auto doc = model::json::Parse(stats->body);
  ASSERT_FALSE(doc.err()) << stats->body;
  EXPECT_EQ(doc.value().Find("requests")->Find("PUT")->text(), "1");
  EXPECT_EQ(doc.value().Find("requests")->Find("GET")->text(), "5");
  EXPECT_EQ(doc.value().Find("requests")->Find("POST")->text(), "1");
  // One connection for all the agent's calls, one for each admin request.
  EXPECT_EQ(doc.value().Find("connections")->text(), "3");
}

}  // namespace
