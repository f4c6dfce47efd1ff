// Which server address requests go to when the server names one that never answers.
#include "agent/fallback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/constants.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using agent::ServerFallback;
using Clock = ServerFallback::Clock;
using std::chrono::seconds;

// Plays the life of a node through the rule that picks the server address in use, and checks the
// file that remembers the last address to answer. The first test is a table whose rows are lists
// of steps, run against a simulated clock with a string standing in for that file. Exchanged tells
// whether the file must change, Due whether a move is owed, Switch makes the move, and Kept gives
// the address for the state file. The later tests call the rule directly, or store and load the
// real file in a temporary directory.
const std::string kOld = "old.example:443";    // answered before the move
const std::string kDead = "dead.example:443";  // named by the server, never answers
const std::string kMine = "mine.example:443";  // the operator's

// One event of a node's life, as the loop and start-up report them to the rule.
struct Step {
  enum Kind {
    kNamed,    // the server names `address`
    kFailed,   // `n` exchanges with the address in use bring no answer
    kAnswer,   // an exchange with the address in use is answered
    kWait,     // `n` seconds pass
    kCycle,    // a cycle begins: it switches when the rule says so
    kRestart,  // the agent starts again from its files: the state file's address and the
               // answered-server file, no memory (`address`: the state file's)
    kExpect,   // requests go to `address`
  } kind;
  std::string address;
  // A count of exchanges for kFailed and seconds for kWait; the other kinds leave it at 0 and the
  // loop ignores it.
  int n = 0;
};

Step Named(const std::string& a) { return {Step::kNamed, a}; }
Step Failed(int n) { return {Step::kFailed, "", n}; }
Step Answer() { return {Step::kAnswer, ""}; }
Step Wait(int s) { return {Step::kWait, "", s}; }
Step Cycle() { return {Step::kCycle, ""}; }
Step Restart(const std::string& state_api) { return {Step::kRestart, state_api}; }
Step Expect(const std::string& a) { return {Step::kExpect, a}; }

// What the files and the configuration say at start.
struct Start {
  std::string in_use;    // from the state file
  std::string answered;  // from the answered-server file
  // Stays false for rows that begin with an address from the state file; true makes the address in
  // use one that is never left, even when another address is the one that answered.
  bool chosen = false;   // the operator's (the configured one before registration)
};
// How it ends.
struct Want {
  std::string kept;      // the address the state file keeps
  std::string answered;  // the answered-server file
  // Rows that leave this out expect 0, so they also check that no cycle moved the node.
  int switches = 0;
};

struct Case {
  const char* name;
  Start start;
  std::vector<Step> steps;
  Want want;
};

TEST(ServerFallback, LeavesAnAddressTheServerNamedOnlyWhenItNeverAnswered) {
  const agent::Constants fixed;  // 5 minutes, 3 exchanges
  // The waits of 299 and 300 seconds and the runs of 2 and 3 failures below sit right at these
  // limits, so the test stops here if the constants change, before rows fail for a misleading
  // reason.
  ASSERT_EQ(fixed.fallback_after, std::chrono::minutes(5));
  ASSERT_EQ(fixed.fallback_exchanges, 3);
  const Start moved_from_old{kOld, kOld};
  // Take the row "5 minutes and 3 exchanges": kDead is named and fails once at 0 s, then twice
  // more at 300 s, so the cycle finds 3 failures and 300 s and moves to kOld. The state file still
  // keeps kDead, the answered file kOld, and one switch is counted. With 299 s or 2 failures the
  // node stays, since both limits must be met.
  const Case cases[] = {
      {"a move that answers stays, whatever comes later",
       moved_from_old,
       {Named(kDead), Failed(1), Answer(), Failed(10), Wait(900), Cycle(), Expect(kDead)},
       {kDead, kDead}},
      {"3 exchanges but less than 5 minutes",
       moved_from_old,
       {Named(kDead), Failed(5), Wait(299), Cycle(), Expect(kDead)},
       {kDead, kOld}},
      {"5 minutes but fewer than 3 exchanges",
       moved_from_old,
       {Named(kDead), Failed(2), Wait(600), Cycle(), Expect(kDead)},
       {kDead, kOld}},
      {"5 minutes and 3 exchanges: back to the last that answered",
       moved_from_old,
       {Named(kDead), Failed(1), Wait(300), Failed(2), Cycle(), Expect(kOld)},
       {kDead, kOld, 1}},
      {"an empty address named keeps the one in use",
       moved_from_old,
       {Named(""), Failed(3), Wait(300), Cycle(), Expect(kOld)},
       {kOld, kOld}},
      {"the server names the dead address again: the node follows, and comes back again",
       moved_from_old,
       {Named(kDead), Failed(3), Wait(300), Cycle(), Expect(kOld), Answer(), Named(kDead), Expect(kDead),
        Failed(3), Wait(299), Cycle(), Expect(kDead), Wait(1), Cycle(), Expect(kOld)},
       {kDead, kOld, 2}},
      {"the server names the old address again: the move is over",
       moved_from_old,
       {Named(kDead), Failed(3), Wait(300), Cycle(), Answer(), Named(kOld), Failed(9), Wait(900), Cycle(),
        Expect(kOld)},
       {kOld, kOld, 1}},
      {"the address fallen back to answers: it is kept until the server names another",
       moved_from_old,
       {Named(kDead), Failed(3), Wait(300), Cycle(), Answer(), Failed(9), Wait(900), Cycle(), Expect(kOld)},
       {kDead, kOld, 1}},
      {"the address fallen back to is silent too: back to the named one, and so on",
       moved_from_old,
       {Named(kDead), Failed(3), Wait(300), Cycle(), Expect(kOld), Failed(3), Wait(300), Cycle(),
        Expect(kDead), Failed(3), Wait(300), Cycle(), Expect(kOld)},
       {kDead, kOld, 3}},
      {"a restart while stranded: the state file's address never answered",
       moved_from_old,
       {Named(kDead), Failed(2), Restart(kDead), Expect(kDead), Failed(3), Wait(299), Cycle(), Expect(kDead),
        Wait(1), Cycle(), Expect(kOld)},
       {kDead, kOld, 1}},
      {"a restart after the fallback starts the named one's time again",
       moved_from_old,
       {Named(kDead), Failed(3), Wait(300), Cycle(), Expect(kOld), Restart(kDead), Expect(kDead), Failed(3),
        Wait(300), Cycle(), Expect(kOld)},
       {kDead, kOld, 2}},
      {"the operator's choice (both files) is never left",
       {kMine, kMine},
       {Failed(20), Wait(3600), Cycle(), Expect(kMine), Restart(kMine), Failed(20), Wait(3600), Cycle(),
        Expect(kMine)},
       {kMine, kMine}},
      {"the configured address before registration is never left",
       {kMine, kOld, true},
       {Failed(20), Wait(3600), Cycle(), Expect(kMine)},
       {kMine, kOld}},
      {"no address ever answered: nowhere to go",
       {kDead, ""},
       {Failed(20), Wait(3600), Cycle(), Expect(kDead)},
       {kDead, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFallback f;
    // Simulated time, moved on by kWait steps alone, so an hour of silence costs nothing and the
    // limits are hit to the second.
    Clock::time_point now{};
    std::string file = c.start.answered;  // what the answered-server file holds
    f.Begin(c.start.in_use, file, c.start.chosen, now);
    int switches = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kNamed:
          f.Named(step.address, now);
          break;
        case Step::kFailed:
          // A failure must return false, because true tells the caller to rewrite the
          // answered-server file. Reading in_use() on each pass charges the failure to the address
          // in use at that moment.
          for (int i = 0; i < step.n; ++i) EXPECT_FALSE(f.Exchanged(f.in_use(), false, now));
          break;
        case Step::kAnswer:
          // The string changes just when the rule asks for it, so the comparison after the loop
          // also catches a missing or needless true.
          if (f.Exchanged(f.in_use(), true, now)) file = f.in_use();
          break;
        case Step::kWait:
          now += seconds(step.n);
          break;
        case Step::kCycle:
          // Due gives an empty string while no move is owed. Switch gets the same `now`, so no
          // time passes between the question and the move.
          if (!f.Due(fixed, now).empty()) {
            f.Switch(fixed, now);
            ++switches;
          }
          break;
        case Step::kRestart:
          // A new object drops the failures and times gathered so far, while `file` and `now`
          // carry on, as a disk and a clock would across a restart.
          f = ServerFallback();
          f.Begin(step.address, file, false, now);
          break;
        case Step::kExpect:
          EXPECT_EQ(f.in_use(), step.address);
          break;
      }
    }
    // After a fallback this differs from in_use(): requests go to kOld, yet the state file keeps
    // kDead, the address the server named. That is why a restart with kDead tries it again first.
    EXPECT_EQ(f.Kept(f.in_use()), c.want.kept);
    EXPECT_EQ(file, c.want.answered);
    EXPECT_EQ(switches, c.want.switches);
  }
}

TEST(ServerFallback, TheFileIsWrittenOnlyWhenTheAddressThatAnsweredChanges) {
  ServerFallback f;
  const Clock::time_point now{};
  // kOld counts as answered from the start, so its next answer changes nothing. The first answer
  // from kDead returns true, the second false, and a return to kOld true again, because the file
  // holds one address and not a history.
  f.Begin(kOld, kOld, false, now);
  EXPECT_FALSE(f.Exchanged(kOld, true, now));
  f.Named(kDead, now);
  EXPECT_FALSE(f.Exchanged(kDead, false, now));
  EXPECT_TRUE(f.Exchanged(kDead, true, now));
  EXPECT_FALSE(f.Exchanged(kDead, true, now));
  f.Named(kOld, now);
  EXPECT_TRUE(f.Exchanged(kOld, true, now));
  EXPECT_EQ(f.answered(), kOld);
}

TEST(ServerFallback, AReReadKeepsAFallbackOnlyWhileTheFilesSayWhatTheRunKnows) {
  const agent::Constants fixed;
  struct Case {
    const char* name;
    std::string state_api, file;
    bool chosen;
    std::string want;
  };
  // Before Resume the run has kDead as the named address and kOld as the one that answered. The
  // first row matches both and stays on kOld; each other row differs in a file or is the
  // operator's choice, and takes the state file's address.
  const Case cases[] = {
      {"same files", kDead, kOld, false, kOld},
      {"the operator set a server", kMine, kMine, false, kMine},
      {"another address answered meanwhile", kDead, kMine, false, kDead},
      {"not registered: the configured one", kMine, kOld, true, kMine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFallback f;
    Clock::time_point now{};
    f.Begin(kOld, kOld, false, now);
    f.Named(kDead, now);
    for (int i = 0; i < 3; ++i) (void)f.Exchanged(kDead, false, now);
    // Three failures and exactly 300 seconds just meet both limits, so Switch moves to kOld; the
    // assertion below makes sure Resume really starts from a fallback.
    now += seconds(300);
    f.Switch(fixed, now);
    ASSERT_EQ(f.in_use(), kOld);
    EXPECT_EQ(f.Resume(c.state_api, c.file, c.chosen, now), c.want);
    EXPECT_EQ(f.in_use(), c.want);
  }
}

// An exchange with an address this run did not put in use (a test's loop without start-up)
// counts for that address, which is never left.
TEST(ServerFallback, AnAddressNotBegunIsTakenAsItIs) {
  const agent::Constants fixed;
  ServerFallback f;
  Clock::time_point now{};
  EXPECT_FALSE(f.Exchanged(kMine, false, now));
  // Begin was not called, so no address is recorded as answered and this first answer is news. It
  // also makes kMine the address to return to once kDead has stayed silent.
  EXPECT_TRUE(f.Exchanged(kMine, true, now));
  f.Named(kDead, now);
  for (int i = 0; i < 3; ++i) (void)f.Exchanged(kDead, false, now);
  now += seconds(300);
  EXPECT_EQ(f.Due(fixed, now), kMine);
}

class AnsweredServerFile : public ::testing::Test {
 protected:
  // Points the data directory at the temporary one before each test body, so the store and load
  // calls work on files of that test alone.
  void SetUp() override { cfg.Paths.Data = dir.path(); }
  std::string Path() const { return dir.path() + "/answered-server"; }
  testsupport::TempDir dir;
  agent::ConfigAgent cfg;
};

TEST_F(AnsweredServerFile, OneLineOwnerOnlyListedOnceAsMadeByTheAgent) {
  EXPECT_EQ(agent::AnsweredServerLoad(testsupport::FilesOf(cfg)), "");
  ASSERT_FALSE(agent::AnsweredServerStore(testsupport::FilesOf(cfg), kOld));
  EXPECT_EQ(testsupport::ReadAll(Path()), kOld + "\n");
  EXPECT_EQ(testsupport::ModeOf(Path()), 0600);
  // Storing a second address replaces the line instead of adding one, and the path must still
  // appear once in created-files after both writes.
  ASSERT_FALSE(agent::AnsweredServerStore(testsupport::FilesOf(cfg), kDead));
  EXPECT_EQ(agent::AnsweredServerLoad(testsupport::FilesOf(cfg)), kDead);
  EXPECT_EQ(testsupport::ReadAll(dir.path() + "/created-files"), Path() + "\n");
}

TEST_F(AnsweredServerFile, AValueThatIsNoServerAddressCountsAsAbsent) {
  // Each value breaks the host and port form in its own way: a path with a query, a second line, a
  // user part. Loading must give an empty string, as for a missing file, plus one warning that
  // names the file.
  for (const std::string held : {"evil.example/path?x=1", "a\nWATCHDOG=trigger", "user@host:443"}) {
    SCOPED_TRACE(held);
    testsupport::WriteAll(Path(), held + "\n");
    testsupport::LogCapture cap;
    EXPECT_EQ(agent::AnsweredServerLoad(testsupport::FilesOf(cfg)), "");
    ASSERT_EQ(cap.Messages(), std::vector<std::string>{"Stored value refused"});
    EXPECT_EQ(cap.Find("Stored value refused")->level, agent::log::Level::Warn);
    EXPECT_EQ(cap.Find("Stored value refused")->Get("file"), Path());
  }
}

TEST_F(AnsweredServerFile, AFailedWriteIsLoggedOnce) {
  // This directory is not created, so the write has to fail; the caller gets the error and the log
  // exactly one message.
  cfg.Paths.Data = dir.path() + "/absent";
  testsupport::LogCapture cap;
  EXPECT_TRUE(agent::AnsweredServerStore(testsupport::FilesOf(cfg), kOld));
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't store answered server"});
}

}  // namespace
