/*
 * Tests how a node gets its UUID, token and hostname from the node record, a flag file in the
 * settings directory and a value file in the data directory. The fixture supplies a temporary
 * tree, a config pointing into it and an empty record, which the setters work on through
 * FilesOf(cfg). Two table tests reset files, flag and record before each row, run the setter once,
 * then compare the record, the file on disk and the captured log. The other tests cover file
 * modes, writes that cannot succeed, a settings path that is no directory, and the hostname taken
 * from uname.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "common/random.h"
#include "config/config.h"
#include "device/identity.h"
#include "log/log.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// Well formed by the rules of IsCanonicalV7: '7' at index 14 and '8' at index 19. The rows that
// keep or load it depend on that, since a value that is not a UUID counts as garbled.
constexpr char kSomeUUID[] = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Asks the kernel directly, so the hostname tests compare the agent's answer with an independent
// reading.
std::string SystemNodename() {
  // Zeroed first, so nodename is a terminated string whatever uname does.
  struct utsname u {};
  ::uname(&u);
  return u.nodename;
}

// Accepts the lower-case text form only: 36 characters in groups of 8-4-4-4-12, with the version
// and variant digits of version 7. Upper-case hex digits are refused.
bool IsCanonicalV7(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two booleans catches both errors at once: a missing hyphen at one of the four
    // positions and a stray hyphen anywhere else.
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 is the version digit. Index 19 carries the variant, whose top two bits are 10, which
  // leaves the digits 8, 9, a and b.
  return s[14] == '7' && std::string("89ab").find(s[19]) != std::string::npos;
}

// The record starts empty and no flag is set, so a test that prepares nothing takes the "create"
// path. Googletest builds a new fixture object for each test, so nothing carries over between
// tests, only between rows of one table.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both directories lie inside the temporary directory; tests that need a broken path change
    // cfg afterwards.
    cfg.Paths.Data = dir / "data";
    cfg.Paths.Settings = dir / "settings";
    ::mkdir(cfg.Paths.Data.c_str(), 0755);
    ::mkdir(cfg.Paths.Settings.c_str(), 0755);
  }
  // A flag is an empty file named after the value it concerns. The tables switch it on by creating
  // the file and off by unlinking it.
  void SetFlag(const std::string& name) { testsupport::WriteAll(dir / ("settings/" + name), ""); }
  TempDir dir;
  agent::ConfigAgent cfg;
  model::Node node;
};

TEST(NewUUIDv7, CanonicalVersion7WithTimestamp) {
  // The clock is read before and after the call, so the time inside the UUID has a lower and an
  // upper bound.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto a = agent::NewUUIDv7();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_FALSE(a.err());
  EXPECT_TRUE(IsCanonicalV7(a.value())) << a.value();
  // The first 48 bits of a version 7 UUID are the Unix time in milliseconds, written as 12 hex
  // digits with a hyphen after the eighth. For "0190a1b2-c3d4-..." this joins "0190a1b2" and
  // "c3d4".
  const std::string hex = a.value().substr(0, 8) + a.value().substr(9, 4);
  const long long ms = std::stoll(hex, nullptr, 16);
  // Both bounds are inclusive, because the clock reads and the creation can fall in the same
  // millisecond.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // A set drops duplicates, so 200 entries mean that 200 calls gave 200 different values, even
  // where several share a millisecond.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(agent::NewUUIDv7().value());
  EXPECT_EQ(seen.size(), 200u);
}

// The UUID by record, flag and file, every combination that leads somewhere different.
TEST_F(IdentityTest, UUIDSetCombinations) {
  // What a row expects, and so which block of checks runs: the record's value stays, a new one is
  // made, the file's value is taken, or the call fails.
  enum class Want { Kept, Created, Loaded, Fails };
  struct Case {
    const char* name;
    std::string record;
    bool flag;
    const char* file;  // nullptr: no file
    Want want;
    // Read by the Loaded rows only: the value expected in the record once the surrounding white
    // space is gone.
    std::string loaded;
    const char* file_after = nullptr;  // nullptr: as before
  };
  // A restored file holds the record's value and a newline. The rows keep a pointer into this
  // string, so it must outlive the table.
  const std::string restored = std::string(kSomeUUID) + "\n";
  // With a record, the flag makes no difference: a file with another well-formed UUID is left
  // alone, while an empty, garbled or missing one is rewritten from the record. Without a record
  // the flag decides: unset, a new UUID is made even over an existing file; set, the file must
  // hold a readable UUID or the call fails.
  const Case cases[] = {
      {"record wins, flag", kSomeUUID, true, "0190a1b2-c3d4-7e5f-8a9b-000000000000\n", Want::Kept, ""},
      {"record wins over an empty file", kSomeUUID, true, "", Want::Kept, "", restored.c_str()},
      {"record wins over a garbled file", kSomeUUID, false, "file-value\n", Want::Kept, "", restored.c_str()},
      {"record wins, no flag, file restored", kSomeUUID, false, nullptr, Want::Kept, "", restored.c_str()},
      {"create, no file", "", false, nullptr, Want::Created, ""},
      {"create over file", "", false, "old-value\n", Want::Created, ""},
      {"load trims", "", true, " \n\t0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b \r\n\n", Want::Loaded, kSomeUUID},
      {"empty file counts as missing", "", true, "", Want::Fails, ""},
      {"garbled file counts as missing", "", true, "not a uuid\n", Want::Fails, ""},
      {"flag without file", "", true, nullptr, Want::Fails, ""},
  };
  const std::string file = dir / "data/uuid";
  for (const auto& c : cases) {
    // Puts the row's name into each failure message. The file and the flag are then removed, since
    // all rows share one directory and leftovers would decide the next row.
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    ::unlink((dir / "settings/uuid").c_str());
    // A null pointer leaves the file absent, while "" creates an empty one; the two take different
    // paths in the Kept rows.
    if (c.file) testsupport::WriteAll(file, c.file);
    if (c.flag) SetFlag("uuid");
    node.UUID = c.record;
    // A new capture per row, so Find cannot return a record left by an earlier row.
    testsupport::LogCapture cap;
    auto err = agent::UUIDSet(testsupport::FilesOf(cfg), node);
    switch (c.want) {
      case Want::Kept: {
        EXPECT_FALSE(err);
        EXPECT_EQ(node.UUID, c.record);
        // Expects file_after where the row gives one, otherwise the content written before the
        // call, otherwise "<missing>", the text ReadAll gives for an absent file.
        EXPECT_EQ(ReadAll(file), c.file_after ? c.file_after : c.file ? c.file : "<missing>");
        auto rec = cap.Find("Already set");
        // An ASSERT leaves the whole test, so later rows do not run; it is needed here because rec
        // is dereferenced next.
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->level, agent::log::Level::Debug);
        EXPECT_EQ(rec->Get("UUID"), c.record);
        break;
      }
      case Want::Created: {
        EXPECT_FALSE(err);
        EXPECT_TRUE(IsCanonicalV7(node.UUID)) << node.UUID;
        EXPECT_EQ(ReadAll(file), node.UUID + "\n");
        // 36 characters and the newline.
        EXPECT_EQ(ReadAll(file).size(), 37u);
        auto rec = cap.Find("UUID created");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->level, agent::log::Level::Info);
        EXPECT_EQ(rec->Get("UUID"), node.UUID);
        break;
      }
      case Want::Loaded: {
        EXPECT_FALSE(err);
        EXPECT_EQ(node.UUID, c.loaded);
        // Trimming applies to the value in the record only; the file keeps its white space.
        EXPECT_EQ(ReadAll(file), c.file);
        auto rec = cap.Find("UUID loaded");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->level, agent::log::Level::Debug);
        EXPECT_EQ(rec->Get("UUID"), c.loaded);
        break;
      }
      case Want::Fails: {
        EXPECT_TRUE(err);
        // A failed load leaves the record empty, without the garbled text from the file.
        EXPECT_EQ(node.UUID, "");
        EXPECT_EQ(ReadAll(file), c.file ? c.file : "<missing>");
        auto rec = cap.Find("UUID loading failed");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->level, agent::log::Level::Error);
        // The count is checked before indexing, and the order of the attributes is part of what is
        // tested: file first, then error.
        ASSERT_EQ(rec->attrs.size(), 2u);
        EXPECT_EQ(rec->attrs[0].key, "file");
        EXPECT_EQ(rec->Get("file"), file);
        EXPECT_EQ(rec->attrs[1].key, "error");
        // The logged text and the returned error must be the same.
        EXPECT_EQ(rec->Get("error"), err.message());
        break;
      }
    }
  }
}

// The same scheme as for the UUID, with three differences: a readable file is kept even without
// the flag, the file's mode is checked, and the records may not carry the value as an attribute.
TEST_F(IdentityTest, TokenSetCombinations) {
  enum class Want { Kept, Created, Loaded, Fails };
  struct Case {
    const char* name;
    std::string record;
    bool flag;
    const char* file;
    Want want;
    std::string loaded;
  };
  // The garbled row holds a space and a control character. Without the flag an unreadable or empty
  // file is replaced by a new token; with the flag an empty or absent file makes the call fail.
  const Case cases[] = {
      {"record wins, flag", "KeptTokenValue", true, "FileToken\n", Want::Kept, ""},
      {"record wins, no flag", "KeptTokenValue", false, nullptr, Want::Kept, ""},
      {"create, no file", "", false, nullptr, Want::Created, ""},
      // The server knows the node by it: a readable token is never replaced.
      {"readable file kept without flag", "", false, "OldTokenValue\n", Want::Loaded, "OldTokenValue"},
      {"create over an empty file", "", false, "", Want::Created, ""},
      {"create over a garbled file", "", false, "Old Token\x01\n", Want::Created, ""},
      {"load trims", "", true, "\t LoadedToken \n", Want::Loaded, "LoadedToken"},
      {"empty file counts as missing", "", true, "", Want::Fails, ""},
      {"flag without file", "", true, nullptr, Want::Fails, ""},
  };
  const std::string file = dir / "data/token";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    ::unlink((dir / "settings/token").c_str());
    // Created with 0600, the mode that the Kept and Created rows expect afterwards.
    if (c.file) testsupport::WriteAll(file, c.file, 0600);
    if (c.flag) SetFlag("token");
    node.Token = c.record;
    testsupport::LogCapture cap;
    auto err = agent::TokenSet(testsupport::FilesOf(cfg), node);
    // Only the load failure and the restore message may have attributes. "Already set", which logs
    // the UUID in the other table, must therefore come without any here.
    for (const auto& rec : cap.Records())
      EXPECT_TRUE(rec.attrs.empty() || rec.msg == "Token loading failed" || rec.msg == "File restored")
          << rec.msg;
    switch (c.want) {
      case Want::Kept:
        EXPECT_FALSE(err);
        EXPECT_EQ(node.Token, c.record);
        // A missing token file gets the record's token back.
        EXPECT_EQ(ReadAll(file), c.file ? c.file : c.record + "\n");
        EXPECT_EQ(ModeOf(file), 0600);
        // The order matters: the record is accepted first, and only a missing file adds the
        // restore message after it.
        EXPECT_EQ(cap.Messages(), c.file ? std::vector<std::string>{"Already set"}
                                         : (std::vector<std::string>{"Already set", "File restored"}));
        break;
      case Want::Created:
        EXPECT_FALSE(err);
        // 25 characters in the record; the file holds one more, the newline.
        EXPECT_EQ(node.Token.size(), 25u);
        EXPECT_EQ(ReadAll(file), node.Token + "\n");
        EXPECT_EQ(ModeOf(file), 0600);
        ASSERT_TRUE(cap.Find("Token created"));
        EXPECT_EQ(cap.Find("Token created")->level, agent::log::Level::Info);
        break;
      case Want::Loaded:
        EXPECT_FALSE(err);
        EXPECT_EQ(node.Token, c.loaded);
        ASSERT_TRUE(cap.Find("Token loaded"));
        EXPECT_EQ(cap.Find("Token loaded")->level, agent::log::Level::Debug);
        break;
      case Want::Fails:
        EXPECT_TRUE(err);
        EXPECT_EQ(node.Token, "");
        EXPECT_EQ(ReadAll(file), c.file ? c.file : "<missing>");
        // This declaration can do without braces only because no case label follows it. A case
        // added below would jump past its initialisation, which does not compile.
        auto rec = cap.Find("Token loading failed");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->level, agent::log::Level::Error);
        break;
    }
  }
}

// Calls TokenLoad directly, with no token file present, to check the two attributes that the table
// above does not look at.
TEST_F(IdentityTest, TokenLoadFailureNamesFileAndError) {
  SetFlag("token");
  testsupport::LogCapture cap;
  auto err = agent::TokenLoad(testsupport::FilesOf(cfg), node);
  ASSERT_TRUE(err);
  auto rec = cap.Find("Token loading failed");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->attrs.size(), 2u);
  EXPECT_EQ(rec->attrs[0].key, "file");
  EXPECT_EQ(rec->Get("file"), dir / "data/token");
  EXPECT_EQ(rec->attrs[1].key, "error");
  EXPECT_EQ(rec->Get("error"), err.message());
}

TEST_F(IdentityTest, CreatedTokenIsLettersInOwnerOnlyFileAndNeverLogged) {
  // The level is lowered to Debug so that the most detailed records are produced too, and put back
  // before the checks begin.
  const auto old_level = agent::log::MinLevel();
  agent::log::Install(agent::log::Level::Debug);
  const mode_t old_mask = ::umask(0);  // the mode must come from the agent, not the mask
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  const std::string token = node.Token;
  // An emptied record together with the flag sends the second call through the file, so that
  // loading is covered by the same capture as creating.
  node.Token.clear();
  SetFlag("token");
  ASSERT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));  // loads it back
  agent::log::Install(old_level);
  ::umask(old_mask);

  // The value read back equals the one created, so the file alone is enough to recover the token.
  EXPECT_EQ(node.Token, token);
  ASSERT_EQ(token.size(), 25u);
  for (char ch : token) EXPECT_NE(common::letterRunes.find(ch), std::string_view::npos) << ch;
  // 25 letters and the newline.
  EXPECT_EQ(ReadAll(dir / "data/token").size(), 26u);
  EXPECT_EQ(ModeOf(dir / "data/token"), 0600);
  // Three places are searched for the token: the captured output as a whole, then each record's
  // message and each attribute's text.
  EXPECT_EQ(cap.Output().find(token), std::string::npos);
  for (const auto& rec : cap.Records()) {
    EXPECT_EQ(rec.msg.find(token), std::string::npos);
    for (const auto& a : rec.attrs) EXPECT_EQ(a.text.find(token), std::string::npos) << a.key;
  }
}

TEST_F(IdentityTest, TokenKeptInAWideFileIsNarrowed) {
  // The chmod after the write sets 0644 whatever the umask is, so the test starts from a mode that
  // others can read.
  testsupport::WriteAll(dir / "data/token", "OldToken\n", 0644);
  ::chmod((dir / "data/token").c_str(), 0644);
  // Neither record nor flag is set: the readable file is taken over, and its mode is narrowed
  // without changing its content.
  ASSERT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  EXPECT_EQ(node.Token, "OldToken");
  EXPECT_EQ(ModeOf(dir / "data/token"), 0600);
  EXPECT_EQ(ReadAll(dir / "data/token"), "OldToken\n");
}

// The record's values cannot be put back into their files while the disk is still full: each
// failure is told with its file, the record keeps its values and the files stay as they were.
TEST_F(IdentityTest, FilesThatCannotBeRestoredAreReported) {
  const std::string uuid_file = dir / "data/uuid";
  const std::string token_file = dir / "data/token";
  testsupport::WriteAll(uuid_file, "");  // left empty by the full disk
  node.UUID = kSomeUUID;
  node.Token = "KeptTokenValue";
  testsupport::LogCapture cap;
  {
    // Takes the place of the full disk: with a size limit of 0 no file can grow by a byte, which
    // gives the "File too large" text checked below. The limit lasts for this block only.
    testsupport::FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    // Both setters still succeed, because the record already holds the value; putting the file
    // back is secondary.
    EXPECT_FALSE(agent::UUIDSet(testsupport::FilesOf(cfg), node));
    EXPECT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  }
  // The full disk fails the list of the agent's files first; that is said once, and the file is
  // still tried.
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{
                                "Already set", "Created-files list not updated", "Can't restore file",
                                "Already set", "Created-files list not updated", "Can't restore file"}));
  // Collects the file names in the order of the records, to show that the UUID's failure and the
  // token's each name their own file.
  std::vector<std::string> files;
  for (const auto& rec : cap.Records()) {
    if (rec.msg != "Can't restore file") continue;
    EXPECT_EQ(rec.level, agent::log::Level::Error);
    ASSERT_EQ(rec.attrs.size(), 2u);
    EXPECT_EQ(rec.attrs[1].key, "error");
    EXPECT_NE(rec.Get("error").find("File too large"), std::string::npos) << rec.Get("error");
    // The failed write must not bring the token into the log through its error text.
    EXPECT_EQ(rec.Get("error").find("KeptTokenValue"), std::string::npos);
    files.push_back(rec.Get("file"));
  }
  EXPECT_EQ(files, (std::vector<std::string>{uuid_file, token_file}));
  EXPECT_EQ(node.UUID, kSomeUUID);
  EXPECT_EQ(node.Token, "KeptTokenValue");
  EXPECT_EQ(ReadAll(uuid_file), "");
  EXPECT_EQ(ReadAll(token_file), "<missing>");
  // Only the empty file from the start is there: no list of created files, no token file and no
  // temporary file remain.
  EXPECT_EQ(testsupport::ListDir(dir / "data"), std::vector<std::string>{"uuid"});
  // With room again, the next start puts both back.
  cap.Clear();
  EXPECT_FALSE(agent::UUIDSet(testsupport::FilesOf(cfg), node));
  EXPECT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"Already set", "File restored", "Already set", "File restored"}));
  EXPECT_EQ(ReadAll(uuid_file), std::string(kSomeUUID) + "\n");
  EXPECT_EQ(ReadAll(token_file), "KeptTokenValue\n");
  EXPECT_EQ(ModeOf(token_file), 0600);
}

TEST_F(IdentityTest, FlagErrorStopsBothSetters) {
  ::rmdir(cfg.Paths.Settings.c_str());
  // With a regular file in place of the settings directory, looking up a flag inside it fails
  // outright, which is different from the flag being absent.
  testsupport::WriteAll(cfg.Paths.Settings, "a file, not a directory");
  testsupport::LogCapture cap;
  EXPECT_TRUE(agent::UUIDSet(testsupport::FilesOf(cfg), node));
  EXPECT_TRUE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  // One record for each setter, and nothing after it: without an answer about the flag neither
  // goes on to create or load.
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Flag error", "Flag error"}));
  EXPECT_EQ(node.UUID, "");
  EXPECT_EQ(node.Token, "");
  EXPECT_EQ(ReadAll(dir / "data/uuid"), "<missing>");
  EXPECT_EQ(ReadAll(dir / "data/token"), "<missing>");
}

TEST_F(IdentityTest, CreatedValuesSurviveAnUnwritableDataDirectory) {
  // This directory is never made, so neither value can be written to its file. Both calls must
  // still succeed and leave the new value in the record.
  cfg.Paths.Data = dir / "absent";
  EXPECT_FALSE(agent::UUIDCreate(testsupport::FilesOf(cfg), node));
  EXPECT_FALSE(agent::TokenCreate(testsupport::FilesOf(cfg), node));
  EXPECT_TRUE(IsCanonicalV7(node.UUID));
  EXPECT_EQ(node.Token.size(), 25u);
}

TEST_F(IdentityTest, HostnameLoadKeepsRecordElseTakesSystem) {
  testsupport::LogCapture cap;
  // A name that differs from the system's would show at once if the record were overwritten.
  node.Hostname = "record-host";
  ASSERT_FALSE(agent::HostnameLoad(node));
  EXPECT_EQ(node.Hostname, "record-host");
  auto rec = cap.Find("Already set");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("hostname"), "record-host");

  // With the record emptied the system's name is taken instead, under a different message.
  node.Hostname.clear();
  ASSERT_FALSE(agent::HostnameLoad(node));
  EXPECT_EQ(node.Hostname, SystemNodename());
  rec = cap.Find("Found exist");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Debug);
  EXPECT_EQ(rec->Get("hostname"), SystemNodename());
}

TEST_F(IdentityTest, HostnameReportOnlyLogs) {
  // Taken before the calls and compared after them: reporting must not change the system's
  // hostname.
  const std::string system = SystemNodename();
  testsupport::LogCapture cap;
  node.Hostname = "some-other-name";
  agent::HostnameReport(node);
  // An empty name is reported as "Nothing to set", and the record must stay empty without being
  // filled from the system.
  node.Hostname.clear();
  agent::HostnameReport(node);
  EXPECT_EQ(SystemNodename(), system);
  EXPECT_EQ(node.Hostname, "");
  const auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "Hostname updated");
  EXPECT_EQ(recs[0].level, agent::log::Level::Info);
  EXPECT_EQ(recs[0].Get("hostname"), "some-other-name");
  EXPECT_EQ(recs[1].msg, "Nothing to set");
  EXPECT_EQ(recs[1].level, agent::log::Level::Debug);
  EXPECT_TRUE(recs[1].attrs.empty());
}

}  // namespace
