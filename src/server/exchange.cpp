#include "server/exchange.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/hex.h"
#include "config/constants.h"

namespace agent::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The process's open descriptors, in order.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return fds;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir.get())) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The multi handle keeps the connection pool, the easy handle the TLS session cache.
struct Handles {
  MultiPtr multi;
  EasyPtr easy;

  bool Open() {
    if (multi && easy) return true;
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return false;
    // The multi handle opens a socket pair of its own to wake its poll, without close-on-exec and
    // without a callback to change that: whatever it opened is marked here.
    const std::vector<int> before = OpenDescriptors();
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    for (const int fd : OpenDescriptors())
      if (!std::binary_search(before.begin(), before.end(), fd)) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!multi || !easy) return false;
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 100L);
    return true;
  }
};

// What one request/answer round trip collects through libcurl's callbacks.
struct Transfer {
  size_t max_body = 0;
  std::string body;
  bool capped = false;
  long header_code = 0;
  bool headers_done = false;                      // a final (non-1xx) header block arrived
  bool ready = false;                             // connected (or reused) and TLS set up
  std::string retry_after;                        // of the latest header block
  std::string date;                               // of the latest header block
  std::string stop_cause;                         // why our own limit stopped it, in a few words
  std::vector<curl_socket_t> sockets;             // opened for this transfer
  std::optional<Clock::time_point> connected_at;  // first seen with a connected socket
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stops the transfer; what we kept is used
  }
  t->body.append(data, len);
  return len;
}

// The value of a header line when it has this name (given in lower case), ignoring letter case.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      }))
    return std::nullopt;
  return line.substr(name.size());
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    t->header_code =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->headers_done = false;
    t->retry_after.clear();
    t->date.clear();
  } else if (const auto retry = HeaderValue(line, "retry-after:")) {
    t->retry_after = std::string(*retry);
  } else if (const auto date = HeaderValue(line, "date:")) {
    t->date = std::string(*date);
  } else if ((line == "\r\n" || line == "\n") && t->header_code >= 200) {
    t->headers_done = true;
  }
  return size * n;
}

// The server's connections are made close-on-exec: no program the agent starts later may inherit
// a connection that carries the node's credentials.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// libcurl shows no moment between TCP set-up and the TLS handshake; a socket with a peer is one
// that has connected.
bool AnyConnected(const Transfer& t) {
  for (const curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

int OnReady(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->ready = true;
  return CURL_PREREQFUNC_OK;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// One hop of an exchange: where it goes and what it carries.
struct Hop {
  std::string method;
  std::string url;
  bool with_body = true;
  bool with_auth = true;
};

SlistPtr Headers(const Request& req, const Hop& hop) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  if (hop.with_auth) {
    const std::string auth = "Authorization: " + BasicCredentials(req.user, req.password);
    list = curl_slist_append(list, auth.c_str());
  }
  return SlistPtr(list);
}

void SetTrustStore(CURL* easy, const std::string& ca_file) {
  if (!ca_file.empty()) {
    // The fleet's own CA alone: a certificate from any other CA, public ones included, is refused.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    // Like other TLS clients on this system, the CA file and directory can be moved by environment.
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); ca_file.empty() && dir != nullptr && *dir != '\0')
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

void SetMethod(CURL* easy, const Request& req, const Hop& hop) {
  if (!hop.with_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  // The body goes with every method, GET included.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
}

long Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1L : static_cast<long>(ms);
}

void SetUp(const Constants& lim, CURL* easy, const Request& req, const Hop& hop, Transfer& t,
           curl_slist* headers, const std::string& ca_file, Clock::time_point deadline, char* errbuf) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  SetMethod(easy, req, hop);
  SetTrustStore(easy, ca_file);
  // Proxies come from https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY, which libcurl reads itself.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(lim.http_connect_timeout + lim.http_handshake_timeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(deadline - Clock::now()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
}

// libcurl's connect time-out covers TLS too; the two phases get their own limits here.
std::string Overdue(const Constants& lim, Transfer& t, Clock::time_point start, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) {
    t.stop_cause = "timed out waiting for the answer";
    return "exchange timed out after " + std::to_string(lim.http_exchange_timeout.count()) + " ms";
  }
  if (t.ready) return "";
  if (!t.connected_at && AnyConnected(t)) t.connected_at = now;
  if (!t.connected_at) {
    if (now - start > lim.http_connect_timeout) {
      t.stop_cause = "timed out connecting";
      return "connection set-up timed out after " + std::to_string(lim.http_connect_timeout.count()) + " ms";
    }
  } else if (now - *t.connected_at > lim.http_handshake_timeout) {
    t.stop_cause = "TLS handshake timed out";
    return "TLS handshake timed out after " + std::to_string(lim.http_handshake_timeout.count()) + " ms";
  }
  return "";
}

// Drive's reason when the agent's stop request ended the transfer.
constexpr const char* kCutShort = "cut short by the stop";

bool Requested(const common::Stop* stop) { return stop != nullptr && stop->requested(); }

// The store the server's certificate was checked against: the [api] ca file, else the file or
// directory the environment names, else the system's own.
std::string TrustName(const std::string& ca_file) {
  if (!ca_file.empty()) return ca_file;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') return file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "the system's store";
}

// The CA file named for the server that cannot be read; empty when there is none such.
std::string UnreadableTrustFile(const std::string& ca_file) {
  std::string file = ca_file;
  if (file.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    file = env != nullptr ? env : "";
  }
  return !file.empty() && ::access(file.c_str(), R_OK) != 0 ? file : "";
}

// What a failed transfer means to an operator, in a few words.
std::string Classify(CURL* easy, CURLcode rc, const Transfer& t, const std::string& ca_file,
                     std::string_view said) {
  long connect_code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code != 0 &&
      (connect_code < 200 || connect_code > 299))
    return "proxy failure: it answered " + std::to_string(connect_code) + " to CONNECT";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "name does not resolve";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy failure: its name does not resolve";
    case CURLE_PROXY:
      return "proxy failure";
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      (void)curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
      if (os == ECONNREFUSED) return "connection refused";
      if (os == EHOSTUNREACH || os == ENETUNREACH) return "no route to host";
      if (os == ETIMEDOUT) return "timed out connecting";
      return "cannot connect";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return t.ready ? "timed out waiting for the answer" : "timed out connecting";
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      (void)curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // A board without a real-time clock that boots at a stale date sees valid certificates so.
      if (verify == X509_V_ERR_CERT_NOT_YET_VALID) return "certificate not yet valid (or the clock is wrong)";
      if (verify == X509_V_ERR_CERT_HAS_EXPIRED) return "certificate expired (or the clock is wrong)";
      // libcurl checks the name itself, before it takes the chain's result: only its words tell.
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH ||
          said.find("target host name") != std::string_view::npos)
        return "certificate does not name the server";
      return "certificate not trusted by " + TrustName(ca_file);
    }
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
      if (std::string file = UnreadableTrustFile(ca_file); !file.empty())
        return "CA file missing or unreadable: " + file;
      return rc == CURLE_SSL_CACERT_BADFILE ? "CA file missing or unreadable: " + TrustName(ca_file)
                                            : "TLS handshake failed";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "connection broken";
    case CURLE_PARTIAL_FILE:
      return "connection closed mid-answer";
    case CURLE_GOT_NOTHING:
      return "connection closed without an answer";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed answer";
    default:
      return curl_easy_strerror(rc);
  }
}

// The user information of a proxy URL in the environment, which may hold a password: libcurl's
// messages name the proxy, and none of them may carry it.
std::string WithoutProxyCredentials(std::string text) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string_view proxy(value);
    if (const size_t scheme = proxy.find("://"); scheme != std::string_view::npos)
      proxy.remove_prefix(scheme + 3);
    const size_t at = proxy.substr(0, proxy.find('/')).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const std::string userinfo(proxy.substr(0, at));
    for (size_t pos = text.find(userinfo); pos != std::string::npos; pos = text.find(userinfo, pos))
      text.replace(pos, userinfo.size(), "[redacted]");
  }
  return text;
}

// Drives one transfer on the shared multi handle. Returns our own reason when we stopped it.
std::string Drive(const Constants& lim, Handles& c, Transfer& t, Clock::time_point deadline,
                  const common::Stop* stop, CURLcode& rc) {
  const auto start = Clock::now();
  std::string stopped;
  rc = CURLE_OK;
  if (curl_multi_add_handle(c.multi.get(), c.easy.get()) != CURLM_OK) return "cannot start the transfer";
  // The stop's descriptor wakes the wait below; without one, the wait's own interval does.
  curl_waitfd stop_wait{stop != nullptr ? stop->fd() : -1, CURL_WAIT_POLLIN, 0};
  const unsigned stop_waits = stop_wait.fd >= 0 ? 1 : 0;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(c.multi.get(), &running) != CURLM_OK) stopped = "transfer failed";
    if (running == 0 || !stopped.empty()) break;
    stopped = Requested(stop) ? kCutShort : Overdue(lim, t, start, deadline);
    if (!stopped.empty()) break;
    curl_multi_poll(c.multi.get(), stop_waits != 0 ? &stop_wait : nullptr, stop_waits, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(c.multi.get(), &left))
    if (m->msg == CURLMSG_DONE && m->easy_handle == c.easy.get()) rc = m->data.result;
  curl_multi_remove_handle(c.multi.get(), c.easy.get());
  return stopped;
}

struct HopResult {
  common::Error err;  // no answer
  Answer answer;
  std::string location;  // absolute, for a redirect code with a Location
  std::string retry_after;
  std::string date;
  Failure failure;  // why no answer came, or why it was cut
};

HopResult RunHop(const Constants& lim, Handles& c, const Request& req, const Hop& hop,
                 const std::string& ca_file, Clock::time_point deadline, const common::Stop* stop) {
  Transfer t;
  t.max_body = lim.http_max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistPtr headers = Headers(req, hop);
  SetUp(lim, c.easy.get(), req, hop, t, headers.get(), ca_file, deadline, errbuf);
  CURLcode rc = CURLE_OK;
  const std::string stopped = Drive(lim, c, t, deadline, stop, rc);
  HopResult r;
  // Whatever had arrived, the exchange was not finished: it counts as never made.
  if (stopped == kCutShort) {
    r.err = common::Error::Stopped(stopped);
    curl_easy_reset(c.easy.get());
    return r;
  }
  if (!stopped.empty() || rc != CURLE_OK) {
    r.failure.detail = WithoutProxyCredentials(
        !stopped.empty() ? stopped : (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    r.failure.cause = !t.stop_cause.empty() ? t.stop_cause
                      : !stopped.empty()    ? stopped
                                            : Classify(c.easy.get(), rc, t, ca_file, errbuf);
    // Once the answer's head is in, a failure while reading the body keeps what was read.
    if (!t.headers_done) {
      r.err = common::Error(r.failure.detail);
      curl_easy_reset(c.easy.get());
      return r;
    }
    r.answer.cut = t.capped ? "answer over " + std::to_string(lim.http_max_body) + " bytes"
                            : "answer cut short: " + r.failure.cause;
    r.failure.cause = r.answer.cut;
  }
  curl_easy_getinfo(c.easy.get(), CURLINFO_RESPONSE_CODE, &r.answer.code);
  if (r.answer.code == 0) r.answer.code = t.header_code;
  r.answer.body = std::move(t.body);
  r.retry_after = std::move(t.retry_after);
  r.date = std::move(t.date);
  char* location = nullptr;
  if (curl_easy_getinfo(c.easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    r.location = location;
  // Nothing of this hop (buffers, callbacks, headers) stays referenced by the handle.
  curl_easy_reset(c.easy.get());
  return r;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> Split(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme_text(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText host_text(host);
  return UrlParts{scheme, host};
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "Put", "Post", "Get": how the method names itself in an error.
std::string Op(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i)
    op.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                          : std::tolower(static_cast<unsigned char>(method[i]))));
  return op;
}

common::Error Wrap(const Request& req, const std::string& url, const std::string& what) {
  return common::Error(Op(req.method) + " \"" + url + "\": " + what);
}

// Moves `hop` on to the redirect target; an error when it may not be followed.
std::string NextHop(Hop& hop, long code, const std::string& location, const std::string& first_host) {
  const std::optional<UrlParts> next = Split(location);
  if (!next) return "failed to parse Location header \"" + location + "\"";
  if (next->scheme != "https") return "refused redirect to a non-HTTPS location \"" + location + "\"";
  // The request that was redirected carried the token (in its header or in the node record of
  // its body); where it is told to go, the token would follow, and that host's answer would be
  // taken as the server's. Only the first host and its subdomains are trusted with either.
  const bool carries_token = hop.with_auth || hop.with_body;
  if (carries_token && !IsDomainOrSubdomain(next->host, first_host))
    return "refused redirect to another host \"" + location + "\"";
  hop.url = location;
  if (code == 301 || code == 302 || code == 303) {
    hop.method = "GET";
    hop.with_body = false;
  }
  hop.with_auth = IsDomainOrSubdomain(next->host, first_host);
  return "";
}

bool ValidName(std::string_view host) {
  if (host.empty()) return false;
  for (const char ch : host)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_') return false;
  return true;
}

bool ValidIPv6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (const char ch : host)
    if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return false;
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char ch : port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return std::atoi(std::string(port).c_str()) <= 65535;
}

}  // namespace

std::string BasicCredentials(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

// What the last hop's head said about asking again, and why the exchange failed.
struct Heard {
  std::string retry_after;
  std::string date;
  Failure failure;
};

struct Client::State {
  const common::Stop* stop = nullptr;
  mutable std::mutex mu;
  Handles handles;
  std::string ca_file;
  Pace pace;
  Failure failure;
  std::string malformed_digest;
  std::function<void(bool)> watch_reach;

  // The whole exchange, redirects included; its outcome goes into the pace by the caller.
  common::Result<Answer> Run(const Constants& lim, const Request& req, Heard& heard) {
    auto fail = [&](const std::string& url, const std::string& cause, const std::string& why) {
      heard.failure = {cause, why};
      return Wrap(req, url, why);
    };
    if (Requested(stop)) return common::Error::Stopped(Wrap(req, req.url, kCutShort).message());
    if (!handles.Open())
      return fail(req.url, "cannot start the HTTPS client", "cannot initialise the HTTPS client");
    const auto deadline = Clock::now() + lim.http_exchange_timeout;
    const std::optional<UrlParts> first = Split(req.url);
    if (!first) return fail(req.url, "invalid server address", "invalid URL");
    Hop hop{req.method, req.url, true, true};
    for (int redirects = 0;; ++redirects) {
      HopResult r = RunHop(lim, handles, req, hop, ca_file, deadline, stop);
      if (r.err.stopped()) return common::Error::Stopped(Wrap(req, hop.url, r.err.message()).message());
      if (r.err) return fail(hop.url, r.failure.cause, r.err.message());
      if (!IsRedirect(r.answer.code) || r.location.empty()) {
        heard = {std::move(r.retry_after), std::move(r.date), std::move(r.failure)};
        return std::move(r.answer);
      }
      if (redirects == kMaxRedirects)
        return fail(hop.url, "too many redirects",
                    "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      if (std::string why = NextHop(hop, r.answer.code, r.location, first->host); !why.empty())
        return fail(hop.url, "redirect refused", why);
    }
  }
};

Client::Client(const common::Stop* stop) : state_(std::make_unique<State>()) { state_->stop = stop; }
Client::~Client() = default;

void Client::SetTrust(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ca_file = ca_file;
}

common::Result<Answer> Client::Exchange(const Constants& lim, const Request& req, const Reader& read) {
  bool served = false;
  bool stopped = false;
  std::function<void(bool)> watch;
  common::Result<Answer> answer = [&] {
    std::lock_guard<std::mutex> lock(state_->mu);
    Heard heard;
    common::Result<Answer> got = state_->Run(lim, req, heard);
    // Our own stop says nothing about the server: neither the pace nor the watcher hears of it.
    if (!got.ok() && got.err().stopped()) {
      stopped = true;
      return got;
    }
    // What the pace is told: no answer, a cut one and a malformed one are failures like a 5xx
    // (whose own code stays, with its Retry-After).
    long code = 0;
    if (got.ok()) {
      const Answer& a = got.value();
      code = a.code;
      Failure unusable;
      if (!a.cut.empty()) unusable = heard.failure;
      bool readable = false;
      if (read) {
        common::Error err = read(a);
        readable = !err;
        if (err && unusable.cause.empty()) unusable = {"malformed answer", err.message()};
      }
      // Anything at all may answer at an address (a proxy, a web server, another service, a server
      // that does not know the node): only the node's own work done says it is the node's server.
      served = req.expected != 0 && code == req.expected && a.cut.empty() && readable;
      if (FailedExchange(code)) {
        heard.failure = {"server answered " + std::to_string(code), unusable.detail};
      } else if (!unusable.cause.empty()) {
        heard.failure = unusable;
        code = 0;
      }
    }
    const int64_t now_unix = common::RealtimeNanos() / 1000000000;
    state_->pace.Record(lim, code, ParseRetryAfter(heard.retry_after, now_unix, heard.date), Clock::now(),
                        now_unix);
    state_->failure = FailedExchange(code) ? std::move(heard.failure) : Failure{};
    watch = state_->watch_reach;
    return got;
  }();
  // Outside the lock: the watcher may ask the client again.
  if (watch && !stopped) watch(served);
  return answer;
}

void Client::WatchReach(std::function<void(bool served)> watch) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->watch_reach = std::move(watch);
}

void Client::StartAfresh() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->pace.Forget();
}

bool Client::MayRequest() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pace.Ready(Clock::now());
}

Pace::Snapshot Client::pace() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pace.snapshot();
}

Failure Client::LastFailure() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->failure;
}

bool Client::SameMalformedAsBefore(const std::string& digest) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const bool same = state_->malformed_digest == digest;
  state_->malformed_digest = digest;
  return same;
}

bool ValidServerAddress(std::string_view api) {
  if (api.starts_with('[')) {
    const size_t close = api.find(']');
    if (close == std::string_view::npos || !ValidIPv6(api.substr(1, close - 1))) return false;
    const std::string_view rest = api.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && ValidPort(rest.substr(1)));
  }
  const size_t colon = api.find(':');
  if (colon == std::string_view::npos) return ValidName(api);
  return ValidName(api.substr(0, colon)) && ValidPort(api.substr(colon + 1));
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (std::isalnum(b) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      common::AppendHex(out, b, 2, common::HexCase::kUpper);
    }
  }
  return out;
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view parent) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string h = lower(host);
  const std::string p = lower(parent);
  if (h == p) return true;
  // An IPv6 address (or its zone) is no domain name.
  if (h.find_first_of(":%[") != std::string::npos) return false;
  return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

}  // namespace agent::http
