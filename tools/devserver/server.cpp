/*
 * Serves the node protocol over HTTPS and lets loopback clients make its answers go wrong on
 * purpose. A node request reaches Node on a worker thread, which takes a rule from the Modes;
 * Misbehave then either produces the whole answer from that rule or declines, and Answer asks the
 * Registry instead. Node finally adds Retry-After and Date and reports the request to the Load.
 * The workers share the rules under a mutex, while an atomic generation number and a stop flag let
 * held-back answers end early. Bind has to come before Run, which blocks until Stop is called from
 * elsewhere.
 */
#include "server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "httplib_extras.h"
#include "model/json.h"

namespace devserver {
namespace {

using httpextras::Body;
using httpextras::Gzip;

// User and password of basic authentication; empty when absent or unreadable.
std::pair<std::string, std::string> Credentials(const httplib::Request& req) {
  // An absent header reads as empty text and so fails the prefix test too.
  const std::string h = req.get_header_value("Authorization");
  if (h.rfind("Basic ", 0) != 0) return {};
  const std::string b64 = h.substr(6);
  // The decoder writes three bytes for every four characters, so a buffer as long as the input is
  // ample.
  std::string raw(b64.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  raw.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the zero bytes that padding stands for, so one byte is dropped for each
  // trailing '='. "dTo=" decodes to three bytes and is cut to the two of "u:", giving user "u" and
  // an empty password.
  raw.resize(raw.size() - (b64.size() >= 1 && b64.back() == '=') -
             (b64.size() >= 2 && b64[b64.size() - 2] == '='));
  // The first colon splits the pair, so a password may itself contain colons but a user name
  // cannot.
  const size_t colon = raw.find(':');
  if (colon == std::string::npos) return {};
  return {raw.substr(0, colon), raw.substr(colon + 1)};
}

// The code a misbehaving answer carries when its rule forces none: an html page sent to a PUT
// still says 201.
int UsualCode(const std::string& method) { return method == "PUT" ? 201 : method == "POST" ? 202 : 200; }

// A name accepted here needs a branch in Misbehave ("gzip" is finished in Node); one without would
// count as handled although neither status nor body was set.
bool KnownAnswer(const std::string& a) {
  for (const char* known : {"normal", "html", "empty", "gzip", "silent", "redirect", "redirect_loop", "huge",
                            "binary", "stall", "trickle", "endless"})
    if (a == known) return true;
  return false;
}

// Fills the rule from one JSON object and returns an error text, empty on success. Absent members
// keep the defaults of Rule and unknown ones are ignored. After an error the rule may be half
// filled, so Set drops it.
std::string ReadRule(const model::json::Value& v, Rule& rule) {
  using Kind = model::json::Value::Kind;
  if (v.kind() != Kind::Object) return "a rule must be an object";
  if (const auto* code = v.Find("code")) rule.code = std::atoi(code->text().c_str());
  if (const auto* answer = v.Find("answer")) rule.answer = answer->text();
  if (const auto* times = v.Find("times")) rule.times = std::atoi(times->text().c_str());
  // The JSON kind picks the form: 30 becomes seconds, which RetryAfter can turn into a date, while
  // "30" is kept as text and sent unchanged.
  if (const auto* retry = v.Find("retry_after")) {
    if (retry->kind() == Kind::String) {
      rule.retry_after_text = retry->text();
    } else if (retry->kind() == Kind::Number) {
      rule.retry_after = std::atoi(retry->text().c_str());
    } else {
      return "retry_after must be a number of seconds or a text";
    }
  }
  if (const auto* date = v.Find("retry_after_date")) rule.retry_after_date = date->boolean();
  if (const auto* location = v.Find("location")) rule.location = location->text();
  if (const auto* seconds = v.Find("seconds")) {
    rule.seconds = std::atoi(seconds->text().c_str());
    if (rule.seconds < 0) return "seconds must not be negative";
    // The time runs from the reading of the rule, not from its first use. With 0 seconds it is
    // already over at the next Take, so such a rule never applies.
    rule.until = std::chrono::steady_clock::now() + std::chrono::seconds(rule.seconds);
  }
  if (!KnownAnswer(rule.answer)) return "unknown answer \"" + rule.answer + "\"";
  // 0 is let through because it stands for the usual code.
  if (rule.code != 0 && (rule.code < 100 || rule.code > 599)) return "code out of range";
  return "";
}

// A rule without a time limit has seconds at -1 and `until` at the clock's epoch, which is long
// past, so the sign must be tested before the deadline counts.
bool Expired(const Rule& rule, std::chrono::steady_clock::time_point now) {
  return rule.seconds >= 0 && now >= rule.until;
}

// Keeps a listening socket's file descriptor, so that its listen queue can be made longer than
// the library's after binding.
class ListenSocket {
 public:
  // The server stores a copy of this object, hence the reference: the descriptor still lands in
  // the owner's variable, which must exist whenever the server binds.
  explicit ListenSocket(int& fd) : fd_(fd) {}
  void operator()(socket_t sock) const {
    // A callback set on the server replaces the library's own, so the default options have to be
    // applied by hand.
    httplib::default_socket_options(sock);
    fd_ = sock;
  }

 private:
  int& fd_;
};

// Counts every finished TLS handshake of the server's context.
void CountHandshake(const SSL* ssl, int where, int) {
  // OpenSSL reports many stages of a handshake through this one callback; `where` is a bit mask,
  // and only the final stage counts.
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* load = static_cast<Load*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (load != nullptr) load->Handshake(SSL_session_reused(ssl) == 1);
}

bool Loopback(const httplib::Request& req) {
  return req.remote_addr.rfind("127.", 0) == 0 || req.remote_addr == "::1";
}

}  // namespace

// Builds the complete new table before taking the lock, so an error leaves the rules in force
// untouched and Take never sees half a change. An empty text counts as {}, which clears the table.
std::string Modes::Set(const std::string& json) {
  common::Result<model::json::Value> doc = model::json::Parse(json.empty() ? "{}" : json);
  if (doc.err()) return doc.err().message();
  if (doc.value().kind() != model::json::Value::Kind::Object) return "modes must be a JSON object";
  std::map<std::string, Rule> rules;
  for (const auto& [key, value] : doc.value().members()) {
    if (key != "PUT" && key != "POST" && key != "GET" && key != "ALL")
      return "unknown method \"" + key + "\"";
    Rule rule;
    if (std::string err = ReadRule(value, rule); !err.empty()) return err;
    // ALL gives each of the three methods its own copy and therefore its own `times` count. Where
    // a method is also named by itself, whichever member comes later wins.
    if (key == "ALL") {
      for (const char* m : {"PUT", "POST", "GET"}) rules[m] = rule;
    } else {
      rules[key] = rule;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
  // Raised by every successful Set, even one that changes nothing: waits begun under an older
  // number notice the difference and end.
  ++generation_;
  return "";
}

// Returns a copy, so the caller can act on it without the lock. A method with no rule, or with one
// whose time ran out, gets a default Rule and thus the real protocol.
Rule Modes::Take(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rules_.find(method);
  if (it == rules_.end()) return Rule{};
  if (Expired(it->second, std::chrono::steady_clock::now())) {
    rules_.erase(it);
    return Rule{};
  }
  Rule rule = it->second;
  // With `times` at 2 the first call leaves 1, the second reaches 0 and removes the rule, and the
  // third gets a default one. Zero and negative counts are not touched, so they set no limit.
  if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
  return rule;
}

std::string Modes::Json() {
  std::lock_guard<std::mutex> lock(mu_);
  // One clock reading serves both the purge and the time left below, so a timed rule that survives
  // has at least 1 second to report.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(rules_, [now](const auto& entry) { return Expired(entry.second, now); });
  std::string out = "{";
  for (const auto& [method, r] : rules_) {
    if (out.size() > 1) out += ",";
    std::string answer;
    model::json::AppendString(answer, r.answer);
    // The method needs no escaping because Set admits only three plain names; the free texts go
    // through AppendString.
    out += "\"" + method + "\":{\"code\":" + std::to_string(r.code) + ",\"answer\":" + answer +
           ",\"times\":" + std::to_string(r.times);
    // The same precedence as in RetryAfter: a text hides the seconds.
    if (!r.retry_after_text.empty()) {
      out += ",\"retry_after\":";
      model::json::AppendString(out, r.retry_after_text);
    } else if (r.retry_after >= 0) {
      out += ",\"retry_after\":" + std::to_string(r.retry_after);
      if (r.retry_after_date) out += ",\"retry_after_date\":true";
    }
    if (!r.location.empty()) {
      out += ",\"location\":";
      model::json::AppendString(out, r.location);
    }
    if (r.seconds >= 0) {
      // Whole seconds left, rounded up.
      const auto left = std::chrono::ceil<std::chrono::seconds>(r.until - now).count();
      out += ",\"seconds\":" + std::to_string(left);
    }
    out += "}";
  }
  return out + "}";
}

// The registry and the load are held by reference and must outlive the server. An unusable
// certificate or key does not throw here but shows in valid().
DevServer::DevServer(const std::string& cert, const std::string& key, Registry& registry, Load& load,
                     const Capacity& capacity)
    : svr_(cert.c_str(), key.c_str()), registry_(registry), load_(load), capacity_(capacity) {
  // The library calls this when it starts serving and takes ownership of the queue it gets.
  svr_.new_task_queue = [this] {
    return new httpextras::CountingQueue(load_.connections(), static_cast<size_t>(capacity_.threads));
  };
  svr_.set_keep_alive_max_count(100000);
  svr_.set_keep_alive_timeout(capacity_.keep_alive_seconds);
  svr_.set_payload_max_length(1 << 20);
  svr_.set_socket_options(ListenSocket(listen_fd_));
  // A server without a usable certificate and key has no context to attach to. The Load travels as
  // the context's application data, which is where CountHandshake finds it.
  if (svr_.is_valid()) {
    SSL_CTX_set_app_data(svr_.ssl_context(), &load_);
    SSL_CTX_set_info_callback(svr_.ssl_context(), CountHandshake);
  }
  Routes();
}

int DevServer::Bind(const std::string& host, int port) {
  // One library call returns the port or -1, the other only success or failure, which is mapped to
  // the same form. Binding also runs ListenSocket, so listen_fd_ is set by the time it is tested
  // below.
  const int bound = port == 0 ? svr_.bind_to_any_port(host) : svr_.bind_to_port(host, port) ? port : -1;
  // The library's listen queue is a handful of connections: a fleet that starts together would
  // see refused or retried connections before the server had a chance to accept them.
  if (bound > 0 && listen_fd_ >= 0 && ::listen(listen_fd_, capacity_.backlog) != 0) return -1;
  return bound;
}

void DevServer::Run() { svr_.listen_after_bind(); }

// The flag goes first: a worker sleeping in a held-back answer sees it within about 50 ms, whereas
// the library's shutdown would otherwise wait for that worker to finish.
void DevServer::Stop() {
  stopping_ = true;
  svr_.stop();
}

void DevServer::Admin(const std::string& pattern, bool post,
                      std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  // The wrapper outlives this call, so it captures the handler by value. The check runs on each
  // request, before the handler sees it.
  auto guarded = [handler](const httplib::Request& req, httplib::Response& res) {
    if (!Loopback(req)) {
      res.status = 403;
      res.set_content(StatusJson("error", "admin requests only from loopback"), "application/json");
      return;
    }
    handler(req, res);
  };
  if (post) {
    svr_.Post(pattern, guarded);
  } else {
    svr_.Get(pattern, guarded);
  }
}

void DevServer::Routes() {
  auto node = [this](const httplib::Request& req, httplib::Response& res) { Node(req, res); };
  // Both patterns capture the node's uuid as matches[1], which Node, Answer and Misbehave rely on.
  // The second is where a "redirect" without a location leads.
  for (const char* pattern : {R"(/node/([^/]+))", R"(/redirected/node/([^/]+))"}) {
    svr_.Put(pattern, node);
    svr_.Post(pattern, node);
    svr_.Get(pattern, node);
  }
  Admin(R"(/admin/approve/([^/]+))", true, [this](const httplib::Request& req, httplib::Response& res) {
    const bool known = registry_.Approve(req.matches[1]);
    res.status = known ? 200 : 404;
    res.set_content(StatusJson(known ? "ok" : "error", known ? "approved" : "unknown node"),
                    "application/json");
  });
  Admin(R"(/admin/node/([^/]+))", true, [this](const httplib::Request& req, httplib::Response& res) {
    const Reply reply = registry_.Edit(req.matches[1], req.body);
    res.status = reply.code;
    res.set_content(reply.body, "application/json");
  });
  Admin("/admin/mode", true, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string err = modes_.Set(req.body);
    res.status = err.empty() ? 200 : 400;
    // Success is answered with the rules now in force; after an error the earlier ones still are.
    res.set_content(err.empty() ? modes_.Json() : StatusJson("error", err), "application/json");
  });
  Admin("/admin/mode", false, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(modes_.Json(), "application/json");
  });
  Admin("/admin/stats", false, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"requests\":{\"PUT\":" + std::to_string(puts_) +
                        ",\"POST\":" + std::to_string(posts_) + ",\"GET\":" + std::to_string(gets_) +
                        "},\"connections\":" + std::to_string(load_.connections()) +
                        ",\"nodes\":" + std::to_string(registry_.Count()) + "}",
                    "application/json");
  });
  Admin("/admin/load", false, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(load_.Json(), "application/json");
  });
  Admin("/admin/nodes", false, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry_.NodesJson(), "application/json");
  });
}

// Handles every node request, whatever its method. The arrival time is taken first, so that time
// spent in a "silent" answer comes after it.
void DevServer::Node(const httplib::Request& req, httplib::Response& res) {
  const WallClock::time_point arrival = WallClock::now();
  ++(req.method == "PUT" ? puts_ : req.method == "POST" ? posts_ : gets_);
  const std::string body = Body(req);
  // The target of a "redirect" answer is always served normally.
  const Rule rule = req.path.rfind("/redirected/", 0) == 0 ? Rule{} : modes_.Take(req.method);
  // False means the rule leaves the answer to the registry; true means status, headers and body
  // are already set or scheduled.
  if (!Misbehave(rule, req, res)) {
    Answer(req, res, body);
    if (rule.answer == "gzip") {
      // Packed whatever the client asked for, under a type the library would not pack again.
      res.set_content(Gzip(res.body), "application/octet-stream");
      res.set_header("Content-Encoding", "gzip");
    }
  }
  // RetryAfter also sets the header, so this call is needed for the answer and not just for the
  // record. A streamed body is still unsent at this point, since its provider runs after the
  // handler returns.
  load_.Request(arrival, req.method, req.matches[1], res.status, RetryAfter(rule, res));
  // As every origin server with a clock does: a Retry-After date is read against it.
  res.set_header("Date", HttpDate(WallClock::now()));
}

// A text takes precedence over seconds. The result is the epoch when there is nothing to measure
// the node against.
WallClock::time_point DevServer::RetryAfter(const Rule& rule, httplib::Response& res) {
  if (!rule.retry_after_text.empty()) {
    res.set_header("Retry-After", rule.retry_after_text);
    // Only a plain number of seconds is held against the node.
    const std::string& t = rule.retry_after_text;
    // Nine digits at most keep the value within an int: "120" gives an instant two minutes ahead,
    // while "soon" or a date text is sent but gives the epoch.
    if (t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return {};
    return WallClock::now() + std::chrono::seconds(std::atoi(t.c_str()));
  }
  if (rule.retry_after < 0) return {};
  const WallClock::time_point until = WallClock::now() + std::chrono::seconds(rule.retry_after);
  if (!rule.retry_after_date) {
    res.set_header("Retry-After", std::to_string(rule.retry_after));
    return until;
  }
  // A date names whole seconds: the next one, so that the node never waits less than asked.
  const auto date = std::chrono::ceil<std::chrono::seconds>(until);
  res.set_header("Retry-After", HttpDate(date));
  return date;
}

// The real protocol: the registry judges the credentials, empty ones included, and decides both
// code and body.
void DevServer::Answer(const httplib::Request& req, httplib::Response& res, const std::string& body) {
  const auto [user, password] = Credentials(req);
  const std::string uuid = req.matches[1];
  Reply reply;
  if (req.method == "PUT") {
    reply = registry_.Register(uuid, user, password, body);
  } else if (req.method == "POST") {
    reply = registry_.Report(uuid, user, password, body);
  } else {
    reply = registry_.Fetch(uuid, user, password);
  }
  res.status = reply.code;
  res.set_content(reply.body, "application/json");
}

// Returns true once it has taken over the answer, and false only for "normal" or "gzip" without a
// forced code.
bool DevServer::Misbehave(const Rule& rule, const httplib::Request& req, httplib::Response& res) {
  const int code = rule.code != 0 ? rule.code : UsualCode(req.method);
  if (rule.answer == "normal" || rule.answer == "gzip") {
    if (rule.code == 0) return false;
    res.status = code;
    res.set_content(StatusJson("forced", "answer code forced by test mode"), "application/json");
  } else if (rule.answer == "html") {
    res.status = code;
    res.set_content("<html><body><h1>Service temporarily unavailable</h1></body></html>", "text/html");
  } else if (rule.answer == "empty") {
    res.status = code;
  } else if (rule.answer == "silent") {
    // Occupies its worker thread until the modes change, the server stops or ten minutes pass. The
    // status is then 503 whatever code the rule names.
    const uint64_t gen = modes_.generation();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!stopping_ && modes_.generation() == gen && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.status = 503;
    res.set_content(StatusJson("error", "held back by test mode"), "application/json");
  } else if (rule.answer == "redirect" || rule.answer == "redirect_loop") {
    // The usual codes are no redirects, so the default here is 307, which makes a client repeat
    // the same method and body.
    res.status = rule.code != 0 ? rule.code : 307;
    // A loop names the path just asked for. A plain redirect goes to this server's /redirected/
    // path or, given an origin, to the same path there.
    res.set_header("Location", rule.answer == "redirect_loop" ? req.path
                               : rule.location.empty()        ? "/redirected/node/" + req.matches[1].str()
                                                              : rule.location + req.path);
  } else if (rule.answer == "binary") {
    // What a broken proxy or a wrong service may send: every byte value, over the length a log
    // record keeps, the same on every request.
    res.status = code;
    // 8192 bytes hold the 256 values 32 times over.
    std::string bytes(8192, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
    res.set_content(bytes, "application/octet-stream");
  } else if (rule.answer == "stall" || rule.answer == "trickle" || rule.answer == "endless") {
    res.status = code;
    Stream(rule.answer, res);
  } else if (rule.answer == "huge") {
    res.status = code;
    // The length of 104857600 bytes is announced up front, but the body is made in pieces of up to
    // 65536, so it is never in memory as a whole. A failed write returns false and ends the
    // transfer.
    res.set_content_provider(size_t{100} << 20, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               const std::string chunk(std::min<size_t>(length, 65536), 'x');
                               return sink.write(chunk.data(), chunk.size());
                             });
  }
  return true;
}

// Sleeps in steps of 50 ms, so a change is noticed soon and the wait may run over by about one
// step. A wait of zero or less returns true at once if nothing changed.
bool DevServer::Hold(uint64_t generation, std::chrono::steady_clock::duration wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!stopping_ && modes_.generation() == generation) {
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void DevServer::Stream(const std::string& answer, httplib::Response& res) {
  // Every stream ends when the modes change, the server stops, the client goes, or after ten
  // minutes; the connection is then dropped, the body never finished. A stall writes nothing, so
  // it cannot see the client go: it ends after two minutes, past any client's patience, and keeps
  // no worker thread longer. A type the library does not pack, so that each byte goes out as it
  // is written.
  const uint64_t generation = modes_.generation();
  const auto until = std::chrono::steady_clock::now() +
                     (answer == "stall" ? std::chrono::minutes(2) : std::chrono::minutes(10));
  // Called again and again after the handler has returned, so it captures its values by copy.
  // `offset` is the number of body bytes sent so far, and returning false drops the connection.
  auto provider = [this, answer, generation, until](size_t offset, httplib::DataSink& sink) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The outcome of the wait does not matter, as the connection is dropped either way.
    if (answer == "stall") {
      (void)Hold(generation, until - std::chrono::steady_clock::now());
      return false;
    }
    if (answer == "trickle") {
      // The start of an answer, a byte every 5 seconds, never done.
      static constexpr std::string_view kText = R"({"status":"ok","message":")";
      // The first byte goes out at once; only later ones wait.
      if (offset > 0 && !Hold(generation, std::chrono::seconds(5))) return false;
      // The text has 26 characters, so from offset 26 on blanks extend the unclosed message string
      // and the JSON never becomes complete.
      const char ch = offset < kText.size() ? kText[offset] : ' ';
      if (!sink.write(&ch, 1)) return false;
      ++load_.streamed();
      return true;
    }
    // No sleep here: the pace is set by how fast the client reads, and the modes are checked
    // before each chunk.
    if (modes_.generation() != generation || stopping_) return false;
    static const std::string kChunk(65536, 'x');
    if (!sink.write(kChunk.data(), kChunk.size())) return false;
    load_.streamed() += kChunk.size();
    return true;
  };
  res.set_chunked_content_provider("application/octet-stream", provider);
}

}  // namespace devserver
