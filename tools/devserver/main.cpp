// Development management server: the server side of the node protocol over HTTPS on loopback,
// for tests, the demo and benchmarks. See README.md.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "model/json.h"
#include "registry.h"
#include "server.h"

namespace {

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key, data, state_file, port_file, api;
  int approve_after = 3;
};

void Usage() {
  std::cerr << "usage: vellamor-devserver --cert FILE --key FILE [--port N] [--host 127.x.y.z]\n"
               "         [--data FILE] [--approve-after N] [--state-file FILE] [--port-file FILE]\n"
               "         [--api HOST:PORT]\n";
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
    else
      return false;
  }
  // Only ever reachable from this machine.
  return !f.cert.empty() && !f.key.empty() && f.host.rfind("127.", 0) == 0;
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

// Stops the server on SIGINT or SIGTERM. Idle kept-alive connections would hold the workers
// for their whole time-out, and every change is already saved, so the process ends shortly after.
std::thread SignalWatcher(devserver::DevServer& server, const sigset_t& set) {
  return std::thread([&server, set] {
    int signo = 0;
    sigwait(&set, &signo);
    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(stdout);
    std::_Exit(0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) {
    Usage();
    return 2;
  }
  devserver::Settings settings{DefaultData(), "", f.approve_after, f.state_file};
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

  devserver::Registry registry(settings);
  devserver::DevServer server(f.cert, f.key, registry);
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
  SignalWatcher(server, set).detach();
  server.Run();
  return 0;
}
