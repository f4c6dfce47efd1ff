/*
 * Runs code on a short-lived thread with its own network namespace or reduced capabilities, and
 * records echo requests from a raw socket. Linux keeps both settings per thread, so the caller's
 * stay as they were. Both runners join before they return, so fn may use the caller's locals. To
 * watch a private namespace, an EchoWatcher has to be made inside the fn given to InNetns.
 */
#include "support/supervision_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "system/icmp.h"

namespace supervision_test {
namespace {

common::Error WriteProc(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return common::ErrnoError(path, errno);
  const ssize_t n = ::write(fd, value.data(), value.size());
  // Saved because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(value.size())) return common::ErrnoError(path, saved);
  return {};
}

common::Error SetUp(const Netns& ns) {
  // Comes first, since the ip commands are forked from this thread and inherit its namespace.
  if (::unshare(CLONE_NEWNET) != 0) return common::ErrnoError("unshare(CLONE_NEWNET)", errno);
  if (auto err = RunCommand({"ip", "link", "set", "lo", "up"})) return err;
  for (const auto& a : ns.addresses)
    if (auto err = RunCommand({"ip", "addr", "add", a + "/32", "dev", "lo"})) return err;
  if (ns.ignore_echo) return WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
  return {};
}

}  // namespace

common::Error RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return common::ErrnoError("fork", errno);
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message carries the raw wait status, not the exit code: exit code 1 shows as 256, and a
  // failed exec (127) as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return common::Error(argv[0] + " failed with status " + std::to_string(status));
  return {};
}

common::Error InNetns(const Netns& ns, const std::function<void()>& fn) {
  common::Error err;
  std::thread t([&] {
    // fn is skipped when the setup fails. err needs no lock, as the caller reads it only after the
    // join.
    err = SetUp(ns);
    if (!err) fn();
  });
  t.join();
  return err;
}

common::Error WithoutNetRaw(const std::function<void()>& fn) {
  common::Error err;
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) {
      err = common::ErrnoError("capget", errno);
      return;
    }
    // The capability sets span two 32-bit words: CAP_NET_RAW is 13, so this clears bit 13 of word
    // 0. The permitted set is left alone.
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (::syscall(SYS_capset, &hdr, data) != 0) {
      err = common::ErrnoError("capset", errno);
      return;
    }
    fn();
  });
  t.join();
  return err;
}

EchoWatcher::EchoWatcher() {
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
}

EchoWatcher::~EchoWatcher() {
  // Loop sees the flag after at most one 20 ms poll timeout if no packets come. The join precedes
  // the close so that the thread never polls a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> EchoWatcher::Sources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sources_;
}

void EchoWatcher::Loop() {
  std::vector<uint8_t> buf(2048);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    const uint8_t* msg = nullptr;
    size_t len = 0;
    // A raw IPv4 socket delivers the IP header too, so the ICMP type is read only after stripping
    // it. Type 8 is an echo request; other ICMP traffic, such as the kernel's replies, is dropped.
    if (n <= 0 || agent::icmp::StripIPHeader(buf.data(), static_cast<size_t>(n), &msg, &len) || msg[0] != 8)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> lock(mu_);
    sources_.emplace_back(text);
  }
}

}  // namespace supervision_test
