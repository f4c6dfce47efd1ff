#pragma once
// The HTTPS exchange under the server calls: a libcurl client with our own redirect handling,
// time limits and a cap on the answer read into memory.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stop.h"
#include "config/constants.h"
#include "server/pace.h"

namespace agent::http {

inline constexpr int kMaxRedirects = 10;

struct Request {
  std::string method;  // "PUT", "POST" or "GET"
  std::string url;
  std::string body;
  std::string user;  // basic authentication
  std::string password;
  // The status code of the answer that does the request's work (201 to a registration); 0: none.
  long expected = 0;
};

struct Answer {
  long code = 0;
  std::string body;
  // Why the body is not whole (our deadline, a broken connection, the size cap): what arrived is
  // kept, and the exchange counts as failed. Empty for a whole answer.
  std::string cut;
};

// Why the last exchange failed: `cause` in a few words an operator understands ("connection
// refused", "certificate not trusted by /etc/vellamor/ca.pem"), `detail` as the library said it.
// Both empty while the server answers.
struct Failure {
  std::string cause;
  std::string detail;
};

// Reads an answer; an error means it was malformed, and the exchange counts as failed.
using Reader = std::function<common::Error(const Answer&)>;

// The HTTPS client of the server calls. Its connection pool and TLS session cache live as long
// as it does, so that calls to one server share a connection; calls on it are serialised. It
// also keeps what the server's answers say about asking again (see Pace). With a stop request
// to watch, an exchange in flight when it comes ends at once.
class Client {
 public:
  explicit Client(const common::Stop* stop = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The CA bundle that alone is trusted for the server; empty: the system's store (which
  // SSL_CERT_FILE and SSL_CERT_DIR may move).
  void SetTrust(const std::string& ca_file);

  // Sends the request, following redirects, and reads the answer body (up to the cap; a failure
  // while reading the body keeps what arrived, and marks the answer cut). An error means no
  // answer arrived. `read`, when given, reads the answer before its outcome is settled. Every
  // outcome goes into the pace (no answer, a cut or malformed one, 5xx and 429 are failures),
  // except an exchange cut short by the stop (its error is stopped(), and after a stop nothing
  // is sent): that says nothing about the server.
  common::Result<Answer> Exchange(const Constants& lim, const Request& req, const Reader& read = nullptr);

  // Whether a request may go now, after the failures and Retry-After answers met so far.
  bool MayRequest() const;
  // Forgets the failures and waits met so far: requests go to another server from now on.
  void StartAfresh();
  Pace::Snapshot pace() const;
  Failure LastFailure() const;

  // Called after every exchange, on the caller's thread, with whether the address asked served
  // the request: a whole answer with the code it expects and a body the reader takes, at the
  // end of the redirects followed. Any other answer (another code, HTML, a cut or stalled body,
  // a refused redirect) says only that something listens there, not that it is the server.
  void WatchReach(std::function<void(bool served)> watch);

  // Notes the digest of a malformed answer; true when it equals the one noted last.
  bool SameMalformedAsBefore(const std::string& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The "Authorization" value of basic authentication: "Basic " and Base64 of user:password.
std::string BasicCredentials(const std::string& user, const std::string& password);

// True for a plain host or host:port (a name, an IPv4 address or a bracketed IPv6 address):
// nothing that could add user information, a path, a query or a fragment to a URL.
bool ValidServerAddress(std::string_view api);
// Percent-encodes everything but RFC 3986 unreserved characters.
std::string EscapePathSegment(std::string_view s);
// True when host equals parent or is a subdomain of it (letter case ignored; never for IPv6).
bool IsDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace agent::http
