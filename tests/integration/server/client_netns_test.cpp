// The server calls in a network namespace of the test's own, with loopback alone: a name that
// does not resolve and an address without a route fail with their own words, and nothing the
// client sends can leave the namespace (a lookup of a name under .invalid goes to the resolver
// the host names, which is not reachable from here).
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "config/constants.h"
#include "model/node.h"
#include "server/calls.h"
#include "server/exchange.h"
#include "support/log_capture.h"
#include "support/supervision_netns.h"

namespace {

std::vector<std::string> Interfaces() {
  std::vector<std::string> names;
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> list(::if_nameindex(),
                                                                            ::if_freenameindex);
  for (const struct if_nameindex* i = list.get(); i != nullptr && i->if_index != 0; ++i)
    names.emplace_back(i->if_name);
  return names;
}

TEST(ClientInNetns, ANameThatDoesNotResolveAndAnAddressWithoutARouteSayWhy) {
  struct Case {
    std::string api;
    std::string cause;
  };
  const Case cases[] = {
      {"vellamor-test.invalid:8443", "name does not resolve"},
      {"192.0.2.1:8443", "no route to host"},
  };
  testsupport::LogCapture cap;
  std::vector<std::string> interfaces;
  const common::Error err = supervision_test::InNetns({}, [&] {
    interfaces = Interfaces();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.api);
      cap.Clear();
      agent::http::Client client;
      agent::Constants fixed;
      fixed.http_connect_timeout = std::chrono::seconds(10);
      model::Node node;
      node.UUID = "0190a6f2-1c2b-7d3e-8f40-123456789abc";
      node.Token = "tok-7f3a9c-secret";
      node.Api = c.api;
      node.Status = model::ACTIVATED;
      EXPECT_TRUE(agent::NodeStatusPOST(client, fixed, node));
      EXPECT_EQ(client.LastFailure().cause, c.cause) << client.LastFailure().detail;
      const auto rec = cap.Find("HTTP request failed");
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Get("cause").rfind(c.cause + " (", 0), 0u) << rec->Get("cause");
      EXPECT_EQ(rec->Get("cause").find(node.Token), std::string::npos);
    }
  });
  ASSERT_FALSE(err) << err.message();
  // Loopback was all there was: whatever was tried went nowhere else.
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
}

}  // namespace
