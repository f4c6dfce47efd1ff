// Development management server: the server side of the node protocol over HTTPS on loopback,
// for tests, the demo and benchmarks. See README.md.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "load.h"
#include "model/json.h"
#include "registry.h"
#include "server.h"

namespace {

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key, data, state_file, port_file, api;
  std::string mode, load_file, request_log;
  int approve_after = 3;
  bool save_at_exit = false;
  devserver::Capacity capacity;
};

void Usage() {
  std::cerr << "usage: vellamor-devserver --cert FILE --key FILE [--port N] [--host 127.x.y.z]\n"
               "         [--data FILE] [--approve-after N] [--state-file FILE] [--port-file FILE]\n"
               "         [--api HOST:PORT] [--mode JSON] [--load-file FILE] [--request-log FILE]\n"
               "         [--threads N] [--keep-alive SECONDS] [--save change|exit]\n";
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (name == "--host")
      f.host = value;
    else if (name == "--port")
      f.port = std::atoi(value.c_str());
    else if (name == "--cert")
      f.cert = value;
    else if (name == "--key")
      f.key = value;
    else if (name == "--data")
      f.data = value;
    else if (name == "--state-file")
      f.state_file = value;
    else if (name == "--port-file")
      f.port_file = value;
    else if (name == "--api")
      f.api = value;
    else if (name == "--approve-after")
      f.approve_after = std::atoi(value.c_str());
    else if (name == "--mode")
      f.mode = value;
    else if (name == "--load-file")
      f.load_file = value;
    else if (name == "--request-log")
      f.request_log = value;
    else if (name == "--threads")
      f.capacity.threads = std::atoi(value.c_str());
    else if (name == "--keep-alive")
      f.capacity.keep_alive_seconds = std::atoi(value.c_str());
    else if (name == "--save" && (value == "change" || value == "exit"))
      f.save_at_exit = value == "exit";
    else
      return false;
  }
  // Only ever reachable from this machine.
  return !f.cert.empty() && !f.key.empty() && f.host.rfind("127.", 0) == 0 && f.capacity.threads > 0 &&
         f.capacity.keep_alive_seconds >= 0;
}

// Server-owned values for every node, unless --data names a node record (JSON) with others.
model::Node DefaultData() {
  model::Node d;
  d.WG.Subnet = "10.100.0.0/24";
  d.WG.Local.Address = "10.100.0.{n}/32";
  d.WG.Server.Endpoint = "127.0.0.1:51820";
  d.WG.Server.PublicKey = "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA=";
  d.Stunnel.Accept = "127.0.0.1:51821";
  d.Stunnel.Connect = "127.0.0.1:4443";
  d.Screen.Api = "http://127.0.0.1:8080";
  d.Screen.Version = 1;
  return d;
}

bool ReadData(const std::string& path, model::Node& data) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return !model::DecodeNode(ss.str(), data);
}

// Stops the server on SIGINT or SIGTERM and writes the load record when asked to. Idle
// kept-alive connections would hold the workers for their whole time-out, and every change is
// already saved, so the process ends shortly after.
std::thread SignalWatcher(devserver::DevServer& server, devserver::Registry& registry, devserver::Load& load,
                          const std::string& load_file, const sigset_t& set) {
  return std::thread([&server, &registry, &load, load_file, set] {
    int signo = 0;
    sigwait(&set, &signo);
    server.Stop();
    registry.Flush();
    if (!load_file.empty()) {
      const std::string tmp = load_file + ".tmp";
      { std::ofstream(tmp, std::ios::trunc) << load.Json() << "\n"; }
      std::rename(tmp.c_str(), load_file.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(stdout);
    std::_Exit(0);
  });
}

// Every connection holds a descriptor: a fleet of agents needs more than the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) {
    Usage();
    return 2;
  }
  devserver::Settings settings{DefaultData(), "", f.approve_after, f.state_file, f.save_at_exit};
  if (!f.data.empty() && !ReadData(f.data, settings.data)) {
    std::cerr << "vellamor-devserver: cannot read node data from " << f.data << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RaiseDescriptorLimit();
  devserver::Load load(f.request_log);
  if (!load.ok()) {
    std::cerr << "vellamor-devserver: cannot open request log " << f.request_log << "\n";
    return 1;
  }
  devserver::Registry registry(settings);
  devserver::DevServer server(f.cert, f.key, registry, load, f.capacity);
  if (const std::string err = server.SetModes(f.mode); !f.mode.empty() && !err.empty()) {
    std::cerr << "vellamor-devserver: --mode: " << err << "\n";
    return 2;
  }
  const int port = server.valid() ? server.Bind(f.host, f.port) : -1;
  if (port <= 0) {
    std::cerr << "vellamor-devserver: cannot listen on " << f.host << ":" << f.port
              << " with the given certificate\n";
    return 1;
  }
  // The address handed out in registration answers: this server, unless told otherwise.
  registry.SetApi(f.api.empty() ? f.host + ":" + std::to_string(port) : f.api);
  if (!registry.Load()) {
    std::cerr << "vellamor-devserver: cannot read state file " << f.state_file << "\n";
    return 1;
  }
  std::cout << port << std::endl;
  if (!f.port_file.empty()) std::ofstream(f.port_file) << port << "\n";
  std::thread watcher = SignalWatcher(server, registry, load, f.load_file, set);
  server.Run();
  // The server ends only when the watcher stops it; the watcher saves and ends the process. Once
  // the last connection is gone, returning here first would end it before the saving is done.
  watcher.join();
  return 0;
}
