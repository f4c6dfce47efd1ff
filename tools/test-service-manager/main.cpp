// A stand-in for the service manager's private D-Bus endpoint: a direct (bus-less) D-Bus peer on
// a Unix socket that answers ListUnits and RestartUnit of org.freedesktop.systemd1.Manager and
// writes every call it receives to a log, so tests can see what was asked, in which order and when.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Doubles as the prefix of the unit and job paths built below.
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// What the command line asks for; it is not changed after ParseArgs.
struct Options {
  std::string socket_path;
  std::vector<std::string> units;
  // Checked before `units`, so a name given here is refused whether or not it is listed.
  std::set<std::string> refused;
  // Calls are logged but get no reply, so the caller runs into its own timeout.
  bool silent = false;
  bool fail_list = false;
  std::string log_path;
  std::string ready_file;
  std::string job_name;  // fixed last element of every job path instead of the counter
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct BusCloser {
  // Flushes first, so that replies still queued are written before the connection closes.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// State shared by all connections. OnMessage gets a pointer to it, so it must outlive every Bus;
// main owns it and Loop owns the connections.
struct Server {
  Options opt;
  std::unique_ptr<FILE, FileCloser> log;
  // Counts across connections and starts again at 1 with each run.
  unsigned long next_job = 1;
};

// The handler does nothing but set this flag, which is all that can be done portably in a signal
// handler; Loop tests it once per round.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: test-service-manager --socket PATH [--units a.service,b.service]\n"
               "       [--refuse UNIT]... [--silent] [--fail-list] [--log FILE] [--ready-file FILE]\n"
               "       [--job-name NAME]\n");
}

// Empty items are dropped: "a,,b," gives a and b. The last comma leaves start equal to the size,
// where the search finds nothing more and the loop ends.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// An option that lacks its value falls through to the final branch and fails like an unknown one.
// A repeated --units replaces the list, while each --refuse adds to the set.
bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--silent")
      opt.silent = true;
    else if (arg == "--fail-list")
      opt.fail_list = true;
    else if (arg == "--socket" && has_value)
      opt.socket_path = argv[++i];
    else if (arg == "--units" && has_value)
      opt.units = SplitList(argv[++i]);
    else if (arg == "--refuse" && has_value)
      opt.refused.insert(argv[++i]);
    else if (arg == "--log" && has_value)
      opt.log_path = argv[++i];
    else if (arg == "--ready-file" && has_value)
      opt.ready_file = argv[++i];
    else if (arg == "--job-name" && has_value)
      opt.job_name = argv[++i];
    else
      return false;
  }
  return !opt.socket_path.empty();
}

// Unaffected by changes of the wall clock, so differences between log lines are true durations.
long long MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line per call: "<monotonic ms> <method> <arguments...> -> <outcome>".
void Record(Server& srv, const std::string& line) {
  if (!srv.log) return;
  std::fprintf(srv.log.get(), "%lld %s\n", MonotonicMillis(), line.c_str());
  // Flushed line by line for readers of the running process. The callers record before they reply,
  // so a test that has its answer also finds the line.
  std::fflush(srv.log.get());
}

// Object path label as the real manager forms it: alphanumerics kept, every other byte "_xx".
std::string UnitPath(const std::string& unit) {
  std::string label;
  // Unsigned, because isalnum must not get a negative value and %02x would print one at full
  // width. "a-b.service" becomes "a_2db_2eservice".
  for (unsigned char c : unit) {
    if (std::isalnum(c)) {
      label.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      label += hex;
    }
  }
  // An object path must not end in an empty element.
  if (label.empty()) label = "_";
  return std::string(kManagerPath) + "/unit/" + label;
}

int ReplyListUnits(Server& srv, sd_bus_message* call) {
  if (srv.opt.fail_list) {
    Record(srv, "ListUnits -> error org.freedesktop.DBus.Error.AccessDenied");
    return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  // Owned before the result is checked, so that each early return below releases the message.
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
  if (r < 0) return r;
  // Opened even when there are no units, which gives a valid empty array.
  if ((r = sd_bus_message_open_container(raw, 'a', "(ssssssouso)")) < 0) return r;
  for (const auto& unit : srv.opt.units) {
    // The arguments must match the signature in number and type, hence 0u for the unsigned job id.
    // A unit without a job has an empty job type and "/" as its job path, since an object path
    // cannot be empty.
    r = sd_bus_message_append(raw, "(ssssssouso)", unit.c_str(), "Test unit", "loaded", "active", "running",
                              "", UnitPath(unit).c_str(), 0u, "", "/");
    if (r < 0) return r;
  }
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  Record(srv, "ListUnits -> " + std::to_string(srv.opt.units.size()) + " units");
  // Without a bus argument the message goes out on the connection it was created for.
  return sd_bus_send(nullptr, raw, nullptr);
}

bool Listed(const Server& srv, const std::string& unit) {
  for (const auto& u : srv.opt.units)
    if (u == unit) return true;
  return false;
}

// Refusal is tested first, then the list, and only then is a job path made up. Nothing is
// restarted: the path in the reply is the whole effect.
int ReplyRestartUnit(Server& srv, sd_bus_message* call) {
  const char* unit = nullptr;
  const char* mode = nullptr;
  // Both strings belong to the message and are valid only as long as it is.
  int r = sd_bus_message_read(call, "ss", &unit, &mode);
  if (r < 0) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "Bad arguments");
  const std::string line = std::string("RestartUnit ") + unit + " " + mode;
  if (srv.opt.refused.count(unit) != 0) {
    Record(srv, line + " -> error org.freedesktop.systemd1.UnitMasked");
    return sd_bus_reply_method_errorf(call, "org.freedesktop.systemd1.UnitMasked", "Unit %s is masked.",
                                      unit);
  }
  if (!Listed(srv, unit)) {
    Record(srv, line + " -> error org.freedesktop.systemd1.NoSuchUnit");
    return sd_bus_reply_method_errorf(call, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                                      unit);
  }
  // Gives /job/1, then /job/2 and so on; with a fixed name every reply carries the same path and
  // the counter stands still.
  const std::string job = std::string(kManagerPath) + "/job/" +
                          (srv.opt.job_name.empty() ? std::to_string(srv.next_job++) : srv.opt.job_name);
  Record(srv, line + " -> " + job);
  return sd_bus_reply_method_return(call, "o", job.c_str());
}

// Sees every incoming message before sd-bus's own dispatch; a positive result consumes it.
int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Server& srv = *static_cast<Server*>(userdata);
  uint8_t type = 0;
  // Replies, errors and signals are left to sd-bus.
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const char* member = sd_bus_message_get_member(m);
  // Comes before the path and interface checks, so in this mode every call is swallowed, not just
  // the two known ones.
  if (srv.opt.silent) {
    Record(srv, std::string(member ? member : "?") + " -> (silent)");
    return 1;
  }
  const char* path = sd_bus_message_get_path(m);
  if (path == nullptr || std::strcmp(path, kManagerPath) != 0) return 0;
  if (sd_bus_message_is_method_call(m, kManagerInterface, "ListUnits") > 0) {
    ReplyListUnits(srv, m);
    return 1;
  }
  // A RestartUnit with other argument types is not taken here but left to sd-bus's dispatch.
  if (sd_bus_message_is_method_call(m, kManagerInterface, "RestartUnit") > 0 &&
      sd_bus_message_has_signature(m, "ss") > 0) {
    ReplyRestartUnit(srv, m);
    return 1;
  }
  return 0;
}

int Listen(const std::string& path) {
  sockaddr_un addr{};
  // Strictly shorter than the field, because the terminating zero is copied along.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 16) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Server side of one connection: EXTERNAL authentication only (the peer's credentials come
// from the socket), no bus registration expected.
Bus Accept(Server& srv, int listen_fd) {
  // Non-blocking, because one thread serves all connections and must not wait on any of them.
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return nullptr;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) {
    close(fd);
    return nullptr;
  }
  Bus bus(raw);
  sd_id128_t id{};
  sd_id128_randomize(&id);
  // On success the bus owns the descriptor and closes it. Up to and including a failure here, it
  // has to be closed by hand.
  if (sd_bus_set_fd(raw, fd, fd) < 0) {
    close(fd);
    return nullptr;
  }
  // The filter must be in place before the start, or a first message could pass it by. Without a
  // slot to hold, it lives as long as the bus.
  if (sd_bus_set_server(raw, 1, id) < 0 || sd_bus_set_trusted(raw, 1) < 0 ||
      sd_bus_add_filter(raw, nullptr, OnMessage, &srv) < 0 || sd_bus_start(raw) < 0)
    return nullptr;
  return bus;
}

// Runs one connection's pending work; false once the peer has gone.
bool Serve(sd_bus* bus) {
  // Repeats until nothing is left: sd-bus may already have read several messages into its own
  // buffer, and poll would not report those again.
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r == 0) return true;
  }
}

// The nearest deadline of all connections in milliseconds, or -1, which lets poll wait without
// limit.
int PollTimeout(const std::vector<Bus>& conns) {
  int timeout = -1;
  for (const auto& c : conns) {
    uint64_t until = 0;
    if (sd_bus_get_timeout(c.get(), &until) <= 0 || until == UINT64_MAX) continue;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    // The deadline is absolute, in microseconds of the monotonic clock. Rounding up turns 1500
    // left into 2 ms; rounding down would wake poll too early and make it spin.
    const int ms = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  return timeout;
}

// Serves everything on one thread. The poll list is rebuilt each round, since connections come and
// go and the events they wait for change.
void Loop(Server& srv, int listen_fd) {
  std::vector<Bus> conns;
  while (!g_stop) {
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
    for (const auto& c : conns)
      fds.push_back({sd_bus_get_fd(c.get()), static_cast<short>(sd_bus_get_events(c.get())), 0});
    // A signal is no failure: the round goes on with no events marked, and the loop condition then
    // sees the flag.
    if (poll(fds.data(), fds.size(), PollTimeout(conns)) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      if (Bus bus = Accept(srv, listen_fd)) conns.push_back(std::move(bus));
    }
    // Every connection is served, not just those with events, because a timeout may be due or a
    // new one may have to begin its handshake. After an erase the next one moves to index i, so i
    // stays.
    for (size_t i = 0; i < conns.size();) {
      if (Serve(conns[i].get()))
        ++i;
      else
        conns.erase(conns.begin() + static_cast<long>(i));
    }
  }
}

// Called once the socket listens, so whoever sees "ready" can connect. The file is closed, and so
// written, before the line on stdout appears.
bool Announce(const Options& opt) {
  if (!opt.ready_file.empty()) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(opt.ready_file.c_str(), "w"));
    if (!f || std::fputs("ready\n", f.get()) < 0) return false;
  }
  std::printf("ready\n");
  // Stdout into a pipe is buffered, and without this a waiting parent would not see the line.
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  if (!ParseArgs(argc, argv, srv.opt)) {
    Usage();
    return 2;
  }
  if (!srv.opt.log_path.empty()) {
    // Appends, so the lines of several runs can collect in one log.
    srv.log.reset(std::fopen(srv.opt.log_path.c_str(), "a"));
    if (!srv.log) {
      std::perror(srv.opt.log_path.c_str());
      return 1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a peer that has gone then returns an error to sd-bus instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const int listen_fd = Listen(srv.opt.socket_path);
  if (listen_fd < 0) {
    std::perror(srv.opt.socket_path.c_str());
    return 1;
  }
  if (!Announce(srv.opt)) return 1;
  Loop(srv, listen_fd);
  close(listen_fd);
  // Loop has closed all connections by now; removing the file makes later connection attempts fail
  // at once.
  unlink(srv.opt.socket_path.c_str());
  return 0;
}
