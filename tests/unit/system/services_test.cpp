// ServiceRestart against a real D-Bus peer playing the service manager's private socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/stop.h"
#include "config/constants.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/supervision_service_manager.h"
#include "system/services.h"

namespace agent {
namespace {

using supervision_test::ManagerOptions;
using supervision_test::OpenFdCount;
using supervision_test::TestServiceManager;

// Runs ServiceRestart against a peer that each test sets up, then compares the returned error, the
// captured log records and the calls the peer noted. A test first puts the peer's address into
// fixed_, since the service manager to call is read from there. The first tests answer or refuse
// the calls; later ones leave the connection or a call unanswered, so that either the time limit
// or a common::Stop has to end the wait. Both ways of calling also compare the count of open
// descriptors before and after, so a leaked connection fails the test whatever the call returned.
class ServiceRestartTest : public ::testing::Test {
 protected:
  // Set before each test body, so a test that needs another limit simply overwrites it afterwards.
  void SetUp() override { fixed_.service_manager_timeout = supervision_test::kAnswerLimit; }

  // Calls ServiceRestart and checks that it left no descriptor open behind it.
  common::Error Restart(const std::string& name) {
    // Taken right before the call, so descriptors the test opened earlier and still holds are in
    // both counts.
    const int before = OpenFdCount();
    auto err = ServiceRestart(fixed_, name);
    EXPECT_EQ(OpenFdCount(), before) << "connection left open after ServiceRestart(\"" << name << "\")";
    return err;
  }

  Constants fixed_;
  testsupport::LogCapture cap_;
};

// Matches the kind as well as the key, so a number logged as text does not pass. A missing
// attribute fails the test without ending it, and the -1 only gives the caller something to
// compare.
int64_t IntAttr(const log::Record& rec, const std::string& key) {
  for (const auto& a : rec.attrs)
    if (a.key == key && a.kind == log::Kind::Int) return a.integer;
  ADD_FAILURE() << "no integer attribute " << key << " in " << rec.msg;
  return -1;
}

// Two restarts through one manager: the bare name gets ".service" added, and each success leaves a
// "Service found" and a "Service restarted" record. The manager's jobs count up, so "result" is 1
// for the first and 2 for the second.
TEST_F(ServiceRestartTest, RestartsLoadedUnitAndReportsJobNumber) {
  TestServiceManager sm(ManagerOptions({"ssh.service", "vistrel.service", "stunnel4.service"}));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  ASSERT_FALSE(Restart("vistrel")) << "first restart";
  ASSERT_FALSE(Restart("stunnel4")) << "second restart";

  const auto recs = cap_.Records();
  // Fatal, because the checks below index up to recs[3].
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].msg, "Service found");
  EXPECT_EQ(recs[0].Get("name"), "vistrel.service");
  EXPECT_EQ(recs[0].level, log::Level::Debug);
  EXPECT_EQ(recs[1].msg, "Service restarted");
  EXPECT_EQ(recs[1].level, log::Level::Debug);
  EXPECT_EQ(recs[1].Get("name"), "vistrel.service");
  EXPECT_EQ(IntAttr(recs[1], "result"), 1);
  EXPECT_EQ(recs[3].Get("name"), "stunnel4.service");
  EXPECT_EQ(IntAttr(recs[3], "result"), 2);

  EXPECT_EQ(sm.RestartedUnits(),
            (std::vector<std::string>{"vistrel.service replace", "stunnel4.service replace"}));
  const auto calls = sm.Calls();
  // Each restart makes two calls, the unit list first, so the lists stand at 0 and 2. Comparing
  // rfind(..., 0) with 0 tests for a prefix.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text.rfind("ListUnits", 0), 0u);
  EXPECT_EQ(calls[2].text.rfind("ListUnits", 0), 0u);
}

// The restart itself went through, so a job path ending in "pending" is no error; only the logged
// number falls back to 0.
TEST_F(ServiceRestartTest, JobPathNotEndingInNumberGivesZero) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}).JobName("pending"));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  ASSERT_FALSE(Restart("vistrel"));
  const auto rec = cap_.Find("Service restarted");
  ASSERT_TRUE(rec);
  EXPECT_EQ(IntAttr(*rec, "result"), 0);
}

// The name goes to ServiceRestart unchanged and the error is the whole expected message. Both are
// std::string so that a NUL byte inside them survives.
struct NotFoundCase {
  std::string name;
  std::string error;
};

// Readable test names: spaces and NUL bytes spelt out.
void PrintTo(const NotFoundCase& c, std::ostream* os) {
  *os << "name_";
  // Walks the string by its length, not up to a terminator: "vistrel\0x" prints as
  // name_vistrel<nul>x.
  for (char ch : c.name) {
    if (ch == ' ')
      *os << "<sp>";
    else if (ch == '\0')
      *os << "<nul>";
    else
      *os << ch;
  }
}

class ServiceNotFoundTest : public ServiceRestartTest, public ::testing::WithParamInterface<NotFoundCase> {};

// The name is matched exactly, with the suffix added even where it is already there:
// "vistrel.service" does not find the loaded vistrel.service. A miss must end after the list call,
// with no record and no restart.
TEST_P(ServiceNotFoundTest, ExactUnitNameOnly) {
  TestServiceManager sm(ManagerOptions({"vistrel.service", "stunnel4.service", "udp2tcp.service"}));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  const auto err = Restart(GetParam().name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_TRUE(cap_.Records().empty()) << cap_.Output();
  EXPECT_TRUE(sm.RestartedUnits().empty());
  EXPECT_EQ(sm.Calls().size(), 1u) << "only the unit list is asked for";
}

// The lengths are spelt out because a plain literal would be cut at the NUL: 7 + 1 + 1 = 9 bytes
// for the name, and 19 more for "Service not found: " give 28.
INSTANTIATE_TEST_SUITE_P(
    ServiceRestart, ServiceNotFoundTest,
    ::testing::Values(NotFoundCase{"wireguard", "Service not found: wireguard"},  // not loaded
                      NotFoundCase{"vistrel.service", "Service not found: vistrel.service"},
                      NotFoundCase{"", "Service not found: "},
                      NotFoundCase{"Vistrel", "Service not found: Vistrel"},
                      NotFoundCase{"vistrel ", "Service not found: vistrel "},
                      NotFoundCase{std::string("vistrel\0x", 9),
                                   std::string("Service not found: vistrel\0x", 28)}));

// The other side of the empty name in the cases above: it is not refused as such, but looked up as
// ".service" like the rest.
TEST_F(ServiceRestartTest, EmptyNameFindsUnitNamedDotService) {
  TestServiceManager sm(ManagerOptions({".service"}));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  ASSERT_FALSE(Restart(""));
  EXPECT_EQ(sm.RestartedUnits(), std::vector<std::string>{".service replace"});
}

// The manager's own text comes back unaltered. "Service found" is already logged by then, and the
// refused request still shows in RestartedUnits, which lists what was asked for.
TEST_F(ServiceRestartTest, RefusedRestartGivesManagersError) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}).Refuse("vistrel.service"));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  const auto err = Restart("vistrel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Unit vistrel.service is masked.");
  EXPECT_EQ(cap_.Messages(), std::vector<std::string>{"Service found"});
  EXPECT_EQ(sm.RestartedUnits(), std::vector<std::string>{"vistrel.service replace"});
}

// Without a unit list nothing can be looked up, so the error is returned before a record or a
// restart request is made.
TEST_F(ServiceRestartTest, UnitListFailureIsReturnedWithoutRecord) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}).FailList());
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();

  const auto err = Restart("vistrel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Access denied");
  EXPECT_TRUE(cap_.Records().empty());
  EXPECT_TRUE(sm.RestartedUnits().empty());
}

TEST_F(ServiceRestartTest, SilentManagerIsGivenUpAfterTimeout) {
  // The limit covers the connection's handshake as well, which a loaded machine or an emulator
  // can stretch past a short one: it grows until the call itself is what goes unanswered.
  for (auto limit = std::chrono::milliseconds(300);; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    // A new manager for each round, so the single call expected below cannot come from an earlier,
    // shorter try.
    TestServiceManager sm(ManagerOptions({"vistrel.service"}).Silent());
    ASSERT_EQ(sm.error(), "");
    fixed_.service_manager_address = sm.Address();
    fixed_.service_manager_timeout = limit;
    cap_.Clear();

    const auto err = Restart("vistrel");
    ASSERT_TRUE(err);
    // An error with this prefix means the limit ran out before the connection was up, which says
    // nothing about an unanswered call.
    const bool connected = err.message().rfind("service manager connection", 0) != 0;
    // Tries run at 300, 600, 1200 ms and so on up to 9600; the next, 19200, is past 10 s and is
    // judged whatever its error was.
    if (!connected && limit < std::chrono::seconds(10)) continue;
    EXPECT_NE(err.message(), "");
    EXPECT_TRUE(cap_.Records().empty());
    // The manager notes the call when it reads it, which may be after the caller gave up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Bounded, so a call that never arrives ends in the failed size check below instead of a hang.
    while (sm.Calls().empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto calls = sm.Calls();
    ASSERT_EQ(calls.size(), 1u) << err.message();
    EXPECT_EQ(calls[0].text, "ListUnits -> (silent)");
    return;
  }
}

// The directory exists but holds no socket, so connecting fails at once with the system's own text
// for a missing path.
TEST_F(ServiceRestartTest, NoManagerListening) {
  const std::string dir = supervision_test::MakeTempDir();
  ASSERT_NE(dir, "");
  fixed_.service_manager_address = "unix:path=" + dir + "/private";

  const auto err = Restart("vistrel");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  EXPECT_TRUE(cap_.Records().empty());
  supervision_test::RemoveTree(dir);
}

// A socket that takes connections but never answers the authentication: the handshake is bounded
// by the same limit as the calls.
TEST_F(ServiceRestartTest, PeerThatNeverAuthenticatesIsGivenUp) {
  const std::string dir = supervision_test::MakeTempDir();
  ASSERT_NE(dir, "");
  const std::string path = dir + "/private";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for the kernel to complete a connect; with no accept, the caller is left
  // waiting for an answer to its handshake.
  ASSERT_EQ(::listen(fd, 4), 0);
  fixed_.service_manager_address = "unix:path=" + path;
  fixed_.service_manager_timeout = std::chrono::milliseconds(300);

  const auto err = Restart("vistrel");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_TRUE(cap_.Records().empty());
  ::close(fd);
  supervision_test::RemoveTree(dir);
}

// ---- a stop request while the manager is waited for ----

bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is tried before the clock, so one that already holds returns without a pause.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Calls ServiceRestart with a stop that is requested once `waiting` holds; only the stop can end
// the wait, the call limit being far beyond the test's.
common::Error RestartAndStop(Constants fixed, const std::function<bool()>& waiting) {
  // Changes only this by-value copy; the fixture's limit stays as it was.
  fixed.service_manager_timeout = std::chrono::minutes(10);
  common::Stop stop;
  std::atomic<bool> seen{false};
  // Counted before the stopper starts: its checks may hold a file open for a moment.
  const int before = OpenFdCount();
  // The stop is requested even when the condition never held, otherwise ServiceRestart would sit
  // out its ten minutes. `seen` keeps that case apart and fails the test.
  std::thread stopper([&] {
    seen = Eventually(waiting);
    stop.Request();
  });
  common::Error err = ServiceRestart(fixed, "vistrel", &stop);
  // Joined before `seen` is read and before `stop`, which the thread refers to, goes out of scope.
  stopper.join();
  EXPECT_TRUE(seen.load());
  EXPECT_EQ(OpenFdCount(), before) << "connection left open";
  return err;
}

// The stop comes once the manager has noted the list call, so it falls into the wait for the
// reply. stopped() tells this end from a timeout, and the one noted call shows that nothing was
// retried or sent after it.
TEST_F(ServiceRestartTest, AStopEndsTheWaitForASilentManager) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}).Silent());
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();
  const auto err = RestartAndStop(fixed_, [&] { return !sm.Calls().empty(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.stopped()) << err.message();
  EXPECT_TRUE(cap_.Records().empty());
  ASSERT_EQ(sm.Calls().size(), 1u);
  EXPECT_EQ(sm.Calls()[0].text, "ListUnits -> (silent)");
}

TEST_F(ServiceRestartTest, AStopEndsTheWaitForAnAuthentication) {
  const std::string dir = supervision_test::MakeTempDir();
  ASSERT_NE(dir, "");
  const std::string path = dir + "/private";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  fixed_.service_manager_address = "unix:path=" + path;
  // Connected: the connection waits in the listener's queue, never authenticated.
  const auto err = RestartAndStop(fixed_, [fd] {
    pollfd p{fd, POLLIN, 0};
    // A pending connection makes a listening socket readable, so this sees the caller arrive
    // without accepting it; the zero timeout keeps the check from blocking.
    return ::poll(&p, 1, 0) == 1;
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.stopped()) << err.message();
  EXPECT_TRUE(cap_.Records().empty());
  ::close(fd);
  supervision_test::RemoveTree(dir);
}

// The manager may note a call late, so an empty list right after the stopped attempt would prove
// little. The count is therefore taken after a second, successful restart: had the first one
// reached the manager, there would be more than two calls.
TEST_F(ServiceRestartTest, AfterTheStopTheManagerIsNotCalled) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}));
  ASSERT_EQ(sm.error(), "");
  fixed_.service_manager_address = sm.Address();
  common::Stop stop;
  stop.Request();
  const auto err = ServiceRestart(fixed_, "vistrel", &stop);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.stopped());
  // A restart that goes through afterwards shows that a call would have been logged.
  stop.Reset();
  // The same Stop object is passed again, so this also shows that Reset clears an earlier request.
  ASSERT_FALSE(ServiceRestart(fixed_, "vistrel", &stop));
  ASSERT_TRUE(Eventually([&] { return !sm.Calls().empty(); }));
  EXPECT_EQ(sm.RestartedUnits(), std::vector<std::string>{"vistrel.service replace"});
  EXPECT_EQ(sm.Calls().size(), 2u);  // ListUnits and RestartUnit of the second restart only
}

}  // namespace
}  // namespace agent
