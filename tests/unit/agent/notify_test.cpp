// The status text `systemctl status` shows.
#include "agent/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using agent::notify::StatusText;
using agent::notify::View;

// Compares StatusText's one-line result with the full expected text for a range of views. The line
// starts with the status, and the node, server, report, retry, tunnel and reload entries follow in
// that order, each left out when it has nothing to say. Times are shown as local clock time, so
// tests with times set TZ to UTC and call tzset before formatting, then undo both at the end, as
// the zone belongs to the whole process.
TEST(StatusText, NamesTheNodeItsServerTheLastReportAndTheTunnel) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string uuid = "0193a0b0-0000-7000-8000-000000000001";
  // 2026-12-15T12:01:03Z and 12:05:00Z
  constexpr int64_t kReport = 1797336063;
  // 237 seconds after the report: 12:01:03 plus 3:57 gives 12:05:00.
  constexpr int64_t kRetry = 1797336300;
  struct Case {
    const char* name;
    // Filled by position: status, node, server, configuration path, last report, next retry,
    // tunnel, server problem and, where given, the refused reload's reason.
    View v;
    std::string want;
  };
  // A middle dot between spaces. It is put before an entry that is present, so a missing entry
  // leaves no double separator.
  const std::string sep = " \u00b7 ";
  // An unknown tunnel state gives no tunnel entry. Without a server address the hint to set one
  // takes the server's place, and "no report yet" is dropped too, though a refused reload is still
  // appended.
  const Case cases[] = {
      {"active",
       {model::ACTIVATED, uuid, "manage.example:443", "/etc/vellamor/agent.ini", kReport, std::nullopt,
        View::Tunnel::Ok, ""},
       "ACTIVATED" + sep + "node " + uuid + sep + "server manage.example:443" + sep + "last report 12:01:03" +
           sep + "tunnel ok"},
      {"tunnel down, server given room",
       {model::ACTIVATED, uuid, "manage.example", "/etc/vellamor/agent.ini", kReport, kRetry,
        View::Tunnel::Down, ""},
       "ACTIVATED" + sep + "node " + uuid + sep + "server manage.example" + sep + "last report 12:01:03" +
           sep + "retrying at 12:05:00" + sep + "tunnel down"},
      {"waiting, never answered",
       {model::WAITING, uuid, "manage.example", "/etc/vellamor/agent.ini", std::nullopt, std::nullopt,
        View::Tunnel::Unknown, ""},
       "WAITING" + sep + "node " + uuid + sep + "server manage.example" + sep + "no report yet"},
      {"no server address",
       {model::SETUPPED, uuid, "", "/etc/vellamor/agent.ini", std::nullopt, std::nullopt,
        View::Tunnel::Unknown, ""},
       "SETUPPED" + sep + "node " + uuid + sep +
           "no server: set [api] api in /etc/vellamor/agent.ini and reload"},
      {"a reload refused",
       {model::ACTIVATED, uuid, "manage.example", "/etc/vellamor/agent.ini", kReport, std::nullopt,
        View::Tunnel::Ok, "", "Data directory problem: stat /srv/x: No such file or directory"},
       "ACTIVATED" + sep + "node " + uuid + sep + "server manage.example" + sep + "last report 12:01:03" +
           sep + "tunnel ok" + sep +
           "reload refused: Data directory problem: stat /srv/x: No such file or directory"},
      {"a reload refused, no server address",
       {model::SETUPPED, uuid, "", "/etc/vellamor/agent.ini", std::nullopt, std::nullopt,
        View::Tunnel::Unknown, "", "Agent already running: pid 812 holds /srv/x/agent.lock"},
       "SETUPPED" + sep + "node " + uuid + sep +
           "no server: set [api] api in /etc/vellamor/agent.ini and reload" + sep +
           "reload refused: Agent already running: pid 812 holds /srv/x/agent.lock"},
  };
  // Uses EXPECT, so one wrong text does not hide the others and the time zone is still reset
  // below.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.v), c.want) << c.name;
  ::unsetenv("TZ");
  ::tzset();
}

// sd_notify's message is lines of assignments: whatever a value holds, the text stays one line
// of the status and adds no assignment of its own.
TEST(StatusText, ControlCharactersAreShownEscaped) {
  struct Case {
    const char* name;
    View v;
    std::string want;
  };
  const std::string sep = " \u00b7 ";
  const Case cases[] = {
      {"line feeds in the node and the server",
       {model::WAITING, "x\nWATCHDOG=trigger", "h\nMAINPID=1", "", std::nullopt, std::nullopt,
        View::Tunnel::Unknown, ""},
       "WAITING" + sep + "node x\\x0aWATCHDOG=trigger" + sep + "server h\\x0aMAINPID=1" + sep +
           "no report yet"},
      {"a path with a carriage return, NUL, DEL and C1",
       {model::SETUPPED, "", "", std::string("/etc/a\rb") + '\0' + "c\x7f\u0085.ini", std::nullopt,
        std::nullopt, View::Tunnel::Unknown, ""},
       "SETUPPED" + sep + "no server: set [api] api in /etc/a\\x0db\\x00c\\x7f\\u0085.ini and reload"},
  };
  for (const auto& c : cases) {
    const std::string text = StatusText(c.v);
    EXPECT_EQ(text, c.want) << c.name;
    // The length 3 is needed to keep the NUL in the set. This check holds apart from the exact
    // text: a raw line feed would end the status line and let the rest pass as an assignment.
    EXPECT_EQ(text.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << c.name;
  }
}

// While the server fails, its entry says why in a few words, for a node that registers and for
// one that is registered alike.
TEST(StatusText, SaysWhyTheServerIsNotReached) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string uuid = "0193a0b0-0000-7000-8000-000000000001";
  const std::string sep = " \u00b7 ";
  // The last value is the server problem. With neither a report nor a retry time, the line ends in
  // "no report yet".
  View registering{model::SETUPPED,
                   uuid,
                   "manage.example.net:8443",
                   "/etc/vellamor/agent.ini",
                   std::nullopt,
                   std::nullopt,
                   View::Tunnel::Unknown,
                   "certificate not trusted by /etc/vellamor/ca.pem"};
  // The problem follows the address after a colon, inside the server entry and not as one of its
  // own. The port's colon in the address is left as it is.
  EXPECT_EQ(StatusText(registering), "SETUPPED" + sep + "node " + uuid + sep +
                                         "server manage.example.net:8443: certificate not trusted by "
                                         "/etc/vellamor/ca.pem" +
                                         sep + "no report yet");
  // A registered node whose server fails after an earlier report: the problem must not push out
  // the report time, the retry time or the tunnel state.
  View active{model::ACTIVATED,     uuid,
              "manage.example:443", "/etc/vellamor/agent.ini",
              1797336063,           1797336300,
              View::Tunnel::Ok,     "answer cut short: timed out waiting for the answer"};
  EXPECT_EQ(StatusText(active),
            "ACTIVATED" + sep + "node " + uuid + sep +
                "server manage.example:443: answer cut short: timed out waiting for the answer" + sep +
                "last report 12:01:03" + sep + "retrying at 12:05:00" + sep + "tunnel ok");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
