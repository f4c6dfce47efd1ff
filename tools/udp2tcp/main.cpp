// UDP over TCP, each datagram a frame of a two-byte big-endian length and its bytes: the device
// image's relay stand-in (udp-to-tcp) and its central end (tcp-to-udp). See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// This is also the largest value the two-byte length can carry, so a buffer of this size holds any
// datagram that a frame can describe.
constexpr size_t kMaxDatagram = 65535;
// Each connection costs two descriptors, so a full TcpToUdp polls 129 of them, the listener
// included.
constexpr size_t kMaxConnections = 64;
// A peer that takes no bytes for this long loses its connection instead of stalling the relay.
constexpr int kSendTimeoutSeconds = 5;

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken; without the self-check,
      // a self-move would close the descriptor it should keep.
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void Say(const std::string& what) { std::fprintf(stderr, "udp2tcp: %s\n", what.c_str()); }
std::string WithErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<sockaddr_in> ParseAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // A port such as "53x" leaves `end` on the x and is rejected. A number too large for strtoul
  // comes back as its maximum, so the range check catches it.
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

std::string Show(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

const sockaddr* AsSockaddr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }
sockaddr* AsSockaddr(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

// A socket bound to `at`; a stream socket also listens.
Fd Bound(int type, const sockaddr_in& at) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int on = 1;
  // SO_REUSEADDR has to be set before bind to affect it. The chain stops at the first failure, so
  // errno still describes that step, and since failure exits the process, callers needn't test the
  // result.
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), AsSockaddr(at), sizeof at) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
    Say(WithErrno("cannot listen on " + Show(at)));
    std::exit(1);
  }
  return fd;
}

// A socket of `type` connected to `to`; invalid when that fails.
Fd Connected(int type, const sockaddr_in& to) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  // For a datagram socket, connect sends nothing: it fixes the destination for plain send and
  // limits recv to that peer. For a stream it blocks until the connection is made or fails.
  if (!fd.valid() || ::connect(fd.get(), AsSockaddr(to), sizeof to) != 0) return Fd();
  if (type == SOCK_STREAM) {
    const timeval limit{kSendTimeoutSeconds, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return fd;
}

// Whole datagrams out of the bytes a stream brings.
class Deframer {
 public:
  void Add(const uint8_t* bytes, size_t n) { buf_.insert(buf_.end(), bytes, bytes + n); }
  // Takes one frame from the front, or returns false and leaves the bytes for a later Add to
  // complete. Callers loop until false because one read may bring several frames.
  bool Next(std::vector<uint8_t>& datagram) {
    if (buf_.size() < 2) return false;
    // Bytes 01 2C give 300, so the frame is complete at 302 buffered bytes. Bytes 00 00 are a
    // complete frame too and yield an empty datagram.
    const size_t len = (static_cast<size_t>(buf_[0]) << 8) | buf_[1];
    if (buf_.size() < 2 + len) return false;
    datagram.assign(buf_.begin() + 2, buf_.begin() + static_cast<std::ptrdiff_t>(2 + len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(2 + len));
    return true;
  }

 private:
  std::vector<uint8_t> buf_;
};

// `n` must not exceed kMaxDatagram, or the prefix would lose its upper bits. After false, part of
// the frame may already be in the stream and the receiver could no longer find the next prefix, so
// the caller must drop the connection.
bool SendFrame(int tcp, const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> frame;
  frame.reserve(n + 2);
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n & 0xff));
  frame.insert(frame.end(), bytes, bytes + n);
  for (size_t sent = 0; sent < frame.size();) {
    const ssize_t w = ::send(tcp, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // An expired SO_SNDTIMEO lands here as well, as -1 with EAGAIN; it must not be retried like
    // EINTR, or a stalled peer would hold up the loop.
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Reads what the stream has and passes each whole datagram on; false when the stream ended.
template <typename Deliver>
bool Pump(int tcp, Deframer& frames, Deliver deliver) {
  // One recv per call: poll reports any remaining bytes again, so a busy stream can't keep the
  // other sockets waiting. Frames may be split anywhere between reads.
  uint8_t buf[kMaxDatagram];
  const ssize_t n = ::recv(tcp, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  frames.Add(buf, static_cast<size_t>(n));
  std::vector<uint8_t> datagram;
  while (frames.Next(datagram)) deliver(datagram);
  return true;
}

// Device end: datagrams to `listen` go as frames over one connection to `target`; frames back go
// to wherever the latest datagram came from.
int UdpToTcp(const sockaddr_in& listen, const sockaddr_in& target) {
  Fd udp = Bound(SOCK_DGRAM, listen);
  Say("udp " + Show(listen) + " -> tcp " + Show(target));
  Fd tcp;
  Deframer frames;
  sockaddr_in peer{};
  bool have_peer = false;
  bool failing = false;
  uint8_t buf[kMaxDatagram];
  for (;;) {
    pollfd fds[2] = {{udp.get(), POLLIN, 0}, {tcp.get(), POLLIN, 0}};
    // Without a connection only the first entry is polled, and the second keeps its zero revents.
    if (::poll(fds, tcp.valid() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      Say(WithErrno("poll"));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(udp.get(), buf, sizeof buf, 0, AsSockaddr(from), &from_len);
      // Zero is an empty datagram, not an end of input, and is forwarded as a frame of length 0.
      if (n >= 0) {
        peer = from;
        have_peer = true;
        // The connection is opened on demand, so after a failure or loss the next datagram tries
        // again.
        if (!tcp.valid()) {
          tcp = Connected(SOCK_STREAM, target);
          // Half a frame left from the previous connection would otherwise swallow the first bytes
          // of the new one and misalign every later prefix.
          frames = Deframer();
          if (tcp.valid()) {
            Say("connected to " + Show(target));
            failing = false;
          } else if (!failing) {
            // Logged once per outage, not for each dropped datagram; a successful connect rearms
            // it.
            Say(WithErrno("cannot connect to " + Show(target) + "; datagrams dropped until it answers"));
            failing = true;
          }
        }
        if (tcp.valid() && !SendFrame(tcp.get(), buf, static_cast<size_t>(n))) {
          Say(WithErrno("connection to " + Show(target) + " lost"));
          tcp.Reset();
        }
      }
    }
    // A connection opened in this round wasn't polled, so its revents are 0 and Pump isn't called,
    // where recv could block. Hang-ups and errors go to Pump too, whose recv reports them as the
    // end.
    if (tcp.valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const bool open = Pump(tcp.get(), frames, [&](const std::vector<uint8_t>& d) {
        if (have_peer) (void)::sendto(udp.get(), d.data(), d.size(), 0, AsSockaddr(peer), sizeof peer);
      });
      if (!open) {
        Say("connection to " + Show(target) + " closed");
        tcp.Reset();
      }
    }
  }
}

// Central end: every connection to `listen` gets its own UDP socket connected to `target`.
int TcpToUdp(const sockaddr_in& listen, const sockaddr_in& target) {
  Fd listener = Bound(SOCK_STREAM, listen);
  Say("tcp " + Show(listen) + " -> udp " + Show(target));
  struct Link {
    // The separate UDP socket tells which connection a reply belongs to, since replies reach the
    // port their datagrams were sent from.
    Fd tcp, udp;
    Deframer frames;
  };
  std::vector<std::unique_ptr<Link>> links;
  uint8_t buf[kMaxDatagram];
  for (;;) {
    // Entry 0 is the listener, and link i has its TCP socket at 1 + 2i and its UDP socket at 2 +
    // 2i, so link 2 uses 5 and 6. Rebuilt each round because links come and go.
    std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
    for (const auto& l : links) {
      fds.push_back({l->tcp.get(), POLLIN, 0});
      fds.push_back({l->udp.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Say(WithErrno("poll"));
      return 1;
    }
    // Links are only marked here and erased after the loop, as erasing at once would break the
    // match between links and `fds`.
    std::vector<bool> closed(links.size(), false);
    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = *links[i];
      if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
        closed[i] = !Pump(l.tcp.get(), l.frames, [&](const std::vector<uint8_t>& d) {
          (void)::send(l.udp.get(), d.data(), d.size(), 0);
        });
      }
      if (!closed[i] && (fds[2 + 2 * i].revents & POLLIN)) {
        const ssize_t n = ::recv(l.udp.get(), buf, sizeof buf, 0);
        if (n >= 0 && !SendFrame(l.tcp.get(), buf, static_cast<size_t>(n))) closed[i] = true;
      }
    }
    // Going backwards, an erase shifts only links already visited, so the remaining indexes still
    // match `closed`.
    for (size_t i = links.size(); i-- > 0;) {
      if (!closed[i]) continue;
      Say("connection closed");
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // New links are added last, since this round's `fds` has no entries for them; slots freed just
    // above already count.
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      Fd tcp(::accept4(listener.get(), AsSockaddr(from), &from_len, SOCK_CLOEXEC));
      if (!tcp.valid()) continue;
      // Checked after accepting, so that the refused connection is closed on `continue`; left in
      // the queue, it would wake poll again at once.
      if (links.size() >= kMaxConnections) {
        Say("connection from " + Show(from) + " refused: too many");
        continue;
      }
      Fd udp = Connected(SOCK_DGRAM, target);
      if (!udp.valid()) {
        Say(WithErrno("cannot reach " + Show(target)));
        continue;
      }
      // Accepted sockets don't pass through Connected, so the send limit is set here.
      const timeval limit{kSendTimeoutSeconds, 0};
      (void)::setsockopt(tcp.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      Say("connection from " + Show(from));
      links.push_back(std::make_unique<Link>(Link{std::move(tcp), std::move(udp), Deframer()}));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  const std::optional<sockaddr_in> from = argc == 4 ? ParseAddress(argv[2]) : std::nullopt;
  const std::optional<sockaddr_in> to = argc == 4 ? ParseAddress(argv[3]) : std::nullopt;
  // Both addresses must have parsed before they are dereferenced below. Usage errors exit with 2,
  // run-time failures with 1.
  if ((mode != "udp-to-tcp" && mode != "tcp-to-udp") || !from || !to) {
    std::fprintf(stderr,
                 "usage: vellamor-udp2tcp udp-to-tcp UDP-LISTEN TCP-CONNECT\n"
                 "       vellamor-udp2tcp tcp-to-udp TCP-LISTEN UDP-SEND\n"
                 "addresses as a.b.c.d:port\n");
    return 2;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  return mode == "udp-to-tcp" ? UdpToTcp(*from, *to) : TcpToUdp(*from, *to);
}
