/*
 * Gives the template tests a fully filled node, a way to render a template by name straight to
 * text, and a fixture with its own directory and target path. Render turns a failure into marker
 * text, so a comparison with expected bytes fails readably.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "device/templates.h"
#include "log/log.h"
#include "support/devfiles_env.h"

namespace templatestest {

using testsupport::InodeOf;
using testsupport::ModeOf;
using testsupport::MtimeNanosOf;
using testsupport::ReadAll;
using testsupport::TempDir;

inline model::Node FullNode() {
  model::Node n;
  n.Type = "kiosk";
  n.WG.Local.Address = "10.100.0.7/32";
  n.WG.Local.PrivateKey = "cHJpdmF0ZQ==";
  n.WG.Server.PublicKey = "c2VydmVy";
  n.WG.Server.Endpoint = "127.0.0.1:51820";
  n.WG.Subnet = "10.100.0.0/16";
  n.WG.Hosts = "192.168.5.0/24";
  n.Stunnel.Accept = "127.0.0.1:4443";
  n.Stunnel.Connect = "vpn.example.net:443";
  n.Stunnel.Config = "/etc/stunnel";
  n.Screen.Api = "https://media.example.net";
  n.Screen.Version = 42;
  n.Screen.Flipped = true;
  // Rendered width first, as 1920x1080.
  n.Screen.Resolution = {.Height = 1080, .Width = 1920};
  return n;
}

inline std::string Render(const std::string& name, const model::Node& n) {
  auto tpl = agent::GetTemplate(name);
  // An unknown name gives an ok result holding a null pointer, so both are tested before the
  // dereference.
  if (!tpl.ok() || !tpl.value()) return "<no template>";
  auto r = tpl.value()->Render(n);
  if (!r.ok()) return "<error: " + r.err().message() + ">";
  return r.value();
}

class UpdateConfigTest : public ::testing::Test {
 protected:
  std::string Target() const { return dir / "vistrel.ini"; }
  testsupport::UmaskGuard umask_guard;
  TempDir dir;
  model::Node node = FullNode();
};

}  // namespace templatestest
