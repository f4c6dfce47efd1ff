/*
 * Pins down the agent's templates byte for byte and how UpdateConfig puts a rendering on disk. The
 * rendering goes to a ".tmp" file beside the target, both are hashed, and the target is rewritten
 * only when it differs; the boolean result tells whether that happened. The first tests render in
 * memory, while those on UpdateConfigTest run against real files and tell an untouched file from a
 * replaced one by inode and modification time. Captured log messages show how far each call got.
 */
#include "common/hex.h"
#include "common/sha256.h"
#include "device/templates_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace templatestest;
// The lookup name and the template's own name are separate: "wgconf" finds the template called
// "wg", and the latter is what rendering errors quote. An unknown name is no error here, just a
// null pointer in an ok result.
TEST(GetTemplate, KnownNamesOnlyExactly) {
  struct Case {
    std::string lookup, name;
  };
  const Case known[] = {{"wgconf", "wg"}, {"stunnel", "stunnel"}, {"vistrel", "vistrel"}};
  for (const auto& c : known) {
    auto res = agent::GetTemplate(c.lookup);
    ASSERT_FALSE(res.err());
    ASSERT_NE(res.value(), nullptr) << c.lookup;
    EXPECT_EQ(res.value()->Name(), c.name);
  }
  // Near misses: a template's own name, another case, a trailing space and a file name, so the
  // lookup neither trims nor folds case.
  for (const std::string unknown : {"", "wg", "WGCONF", "stunnel ", "vistrel.ini"}) {
    auto res = agent::GetTemplate(unknown);
    ASSERT_FALSE(res.err()) << unknown;
    EXPECT_EQ(res.value(), nullptr) << unknown;
  }
}

TEST(Templates, WGConfBytes) {
  model::Node n = FullNode();
  const std::string head =
      "# Filled by vellamor-agent\n"
      "[Interface]\n"
      "Address = 10.100.0.7/32\n"
      "PrivateKey = cHJpdmF0ZQ==\n"
      "#DNS = 1.1.1.1\n"
      "MTU = 1450\n"
      "\n"
      "[Peer]\n"
      "PublicKey = c2VydmVy\n";
  const std::string tail = "PersistentKeepalive = 25\nEndpoint = 127.0.0.1:51820\n";
  // With hosts present the line gains a comma, the hosts and a trailing space; without them, as in
  // the next check, it ends right after the subnet.
  EXPECT_EQ(Render("wgconf", n), head + "AllowedIPs = 10.100.0.0/16, 192.168.5.0/24 \n" + tail);
  n.WG.Hosts.clear();
  EXPECT_EQ(Render("wgconf", n), head + "AllowedIPs = 10.100.0.0/16\n" + tail);
  // An empty node still renders: the keys stay and their values are blank.
  EXPECT_EQ(Render("wgconf", model::Node{}),
            "# Filled by vellamor-agent\n[Interface]\nAddress = \nPrivateKey = \n#DNS = 1.1.1.1\n"
            "MTU = 1450\n\n[Peer]\nPublicKey = \nAllowedIPs = \nPersistentKeepalive = 25\nEndpoint = \n");
}

TEST(Templates, StunnelBytes) {
  const std::string head =
      "# Filled by vellamor-agent\n"
      "chroot = /var/lib/stunnel4/\n"
      "setuid = stunnel4\n"
      "setgid = stunnel4\n"
      "pid = /stunnel4.pid\n"
      "debug = 7\n"
      "\n"
      "[wg]\n"
      "client = yes\n";
  EXPECT_EQ(
      Render("stunnel", FullNode()),
      head + "accept = 127.0.0.1:4443\nconnect = vpn.example.net:443\nPSKsecrets = /etc/stunnel/psk.txt\n");
  // The secrets path is the Config directory plus "/psk.txt", so an empty directory leaves a path
  // at the root.
  EXPECT_EQ(Render("stunnel", model::Node{}), head + "accept = \nconnect = \nPSKsecrets = /psk.txt\n");
}

TEST(Templates, VistrelBytes) {
  auto expected = [](const std::string& type, const std::string& api, const std::string& version,
                     const std::string& flipped, const std::string& res) {
    return "# Filled by vellamor-agent\n[global]\ntype = " + type +
           "\nloglevel = debug\ndatapath = /var/lib/vistrel\napi = " + api + "\nversion = " + version +
           "\n\n[media]\nflipped = " + flipped + "\nresolution = " + res +
           "\nplans = /opt/quisto/mediaplans\nfiles = /opt/quisto/media\n";
  };
  model::Node n = FullNode();
  EXPECT_EQ(Render("vistrel", n), expected("kiosk", "https://media.example.net", "42", "true", "1920x1080"));
  n.Screen.Version = -7;
  n.Screen.Flipped = false;
  // Width comes first whatever the order of the fields, so height -1 and width 0 give "0x-1";
  // negative sizes are printed, not refused.
  n.Screen.Resolution = {.Height = -1, .Width = 0};
  EXPECT_EQ(Render("vistrel", n), expected("kiosk", "https://media.example.net", "-7", "false", "0x-1"));
  // The smallest 64-bit value has no positive counterpart, so a conversion that negates first
  // would overflow on it.
  n.Screen.Version = INT64_MIN;
  EXPECT_EQ(Render("vistrel", n),
            expected("kiosk", "https://media.example.net", "-9223372036854775808", "false", "0x-1"));
  EXPECT_EQ(Render("vistrel", model::Node{}), expected("", "", "0", "false", "0x0"));
}

// Template markup, a printf directive, a tab and outer spaces inside a value must come out
// untouched. The value starts with a space of its own, hence the two spaces after "type =" in the
// expected text.
TEST(Templates, FieldsInsertedExactlyAsHeld) {
  model::Node n;
  n.Type = " a\t{{.Token}} %s ";
  EXPECT_NE(Render("vistrel", n).find("type =  a\t{{.Token}} %s \nloglevel"), std::string::npos);
}

// Whatever let a value through, a line break or NUL in any inserted value spoils the rendering:
// no file may get more lines than its template.
TEST(Templates, LineBreaksInAnyValueAreRefused) {
  using Set = void (*)(model::Node&, const std::string&);
  // A row pairs a field's name, as the error spells it, with a function that sets that field. The
  // lambdas capture nothing, which lets them convert to the plain function pointer type.
  struct Case {
    const char* tpl;
    const char* field;
    Set set;
  };
  const Case cases[] = {
      {"wgconf", "WG.Local.Address", [](model::Node& n, const std::string& v) { n.WG.Local.Address = v; }},
      {"wgconf", "WG.Local.PrivateKey",
       [](model::Node& n, const std::string& v) { n.WG.Local.PrivateKey = v; }},
      {"wgconf", "WG.Server.PublicKey",
       [](model::Node& n, const std::string& v) { n.WG.Server.PublicKey = v; }},
      {"wgconf", "WG.Subnet", [](model::Node& n, const std::string& v) { n.WG.Subnet = v; }},
      {"wgconf", "WG.Hosts", [](model::Node& n, const std::string& v) { n.WG.Hosts = v; }},
      {"wgconf", "WG.Server.Endpoint",
       [](model::Node& n, const std::string& v) { n.WG.Server.Endpoint = v; }},
      {"stunnel", "Stunnel.Accept", [](model::Node& n, const std::string& v) { n.Stunnel.Accept = v; }},
      {"stunnel", "Stunnel.Connect", [](model::Node& n, const std::string& v) { n.Stunnel.Connect = v; }},
      {"stunnel", "Stunnel.Config", [](model::Node& n, const std::string& v) { n.Stunnel.Config = v; }},
      {"vistrel", "Type", [](model::Node& n, const std::string& v) { n.Type = v; }},
      {"vistrel", "Screen.Api", [](model::Node& n, const std::string& v) { n.Screen.Api = v; }},
  };
  struct Bad {
    // A std::string rather than a C string, because one value has a NUL in the middle: "x\0y" is
    // built with its length of 3 and would otherwise stop after the "x".
    std::string value;
    const char* why;
  };
  const Bad bad[] = {{"127.0.0.1:1\n[Interface]\nPreUp = id", "holds a line feed"},
                     {"x\r", "holds a carriage return"},
                     {std::string("x\0y", 3), "holds a NUL byte"}};
  for (const Case& c : cases) {
    for (const Bad& b : bad) {
      SCOPED_TRACE(std::string(c.field) + " " + b.why);
      // A fresh full node for each pair keeps the other fields valid, so the error can only name
      // the field under test.
      model::Node n = FullNode();
      c.set(n, b.value);
      auto tpl = agent::GetTemplate(c.tpl);
      ASSERT_TRUE(tpl.ok() && tpl.value());
      auto r = tpl.value()->Render(n);
      ASSERT_TRUE(r.err());
      EXPECT_FALSE(r.ok());  // no text comes with the refusal
      // The message quotes the template's own name, not the lookup name: a line feed in the hosts
      // gives "template wg: WG.Hosts holds a line feed".
      EXPECT_EQ(r.err().message(), "template " + tpl.value()->Name() + ": " + c.field + " " + b.why);
    }
  }
}

TEST_F(UpdateConfigTest, FirstRenderingCreatesTheTarget) {
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_FALSE(res.err()) << res.err().message();
  // True means that the target was written, which includes creating it.
  EXPECT_TRUE(res.value());
  const std::string want = Render("vistrel", FullNode());
  EXPECT_EQ(ReadAll(Target()), want);
  EXPECT_EQ(ReadAll(Target() + ".tmp"), want);
  EXPECT_EQ(ModeOf(Target()), 0644);
  EXPECT_EQ(ModeOf(Target() + ".tmp"), 0644);
  // Content rewritten in place, never a second name of the rendering file.
  EXPECT_NE(InodeOf(Target()), InodeOf(Target() + ".tmp"));
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Config hash", "Config updated"}));
  auto hash = cap.Find("Config hash");
  EXPECT_EQ(hash->level, agent::log::Level::Debug);
  // A target that does not exist still gets an old hash, and a directory in its place is logged
  // with the same one further down.
  EXPECT_EQ(hash->Get("old"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The logged new hash is compared with one taken from the target on disk, so it has to describe
  // the bytes that arrived there.
  EXPECT_EQ(hash->Get("new"), common::HexBytes(common::Sha256File(Target()).value()));
  EXPECT_EQ(cap.Find("Config updated")->Get("config"), "vistrel");
}

TEST_F(UpdateConfigTest, UnchangedSecondCallLeavesTheTargetAlone) {
  ASSERT_FALSE(agent::UpdateConfig(node, Target(), "vistrel").err());
  // Times are set far back, to 1000000 seconds after the epoch, so that a later write shows even
  // if it falls within the same clock tick as the first call.
  const struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimes(Target().c_str(), past), 0);
  const int64_t mtime = MtimeNanosOf(Target());
  // Stale bytes in the rendering file must not count as a difference: the target is compared with
  // the new rendering, and the ".tmp" file is brought up to date on its own.
  testsupport::WriteAll(Target() + ".tmp", "stale");
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_FALSE(res.err());
  EXPECT_FALSE(res.value());
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Config hash", "Config matched"}));
  EXPECT_EQ(cap.Find("Config matched")->Get("file"), Target());
  EXPECT_EQ(MtimeNanosOf(Target()), mtime);
  EXPECT_EQ(ReadAll(Target() + ".tmp"), ReadAll(Target()));
}

TEST_F(UpdateConfigTest, UnchangedDataWritesNothingAtAll) {
  // Neither the target nor the rendering beside it is replaced: same files, same times, and no
  // temporary file made in between.
  for (const std::string tpl : {"vistrel", "stunnel", "wgconf"}) {
    const std::string target = dir / (tpl + ".conf");
    ASSERT_FALSE(agent::UpdateConfig(node, target, tpl).err()) << tpl;
    const struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimes(target.c_str(), past), 0);
    ASSERT_EQ(::utimes((target + ".tmp").c_str(), past), 0);
    // The inode gives away a file swapped in by rename, the time one rewritten in place; together
    // they cover both ways of writing.
    const ino_t ino = InodeOf(target), tmp_ino = InodeOf(target + ".tmp");
    const auto mtime = MtimeNanosOf(target), tmp_mtime = MtimeNanosOf(target + ".tmp");
    // Creating, renaming or removing an entry updates the directory's own time, so this catches a
    // temporary file that is already gone when the call returns. It is read after the setup, whose
    // writes would move it too.
    const auto dir_mtime = MtimeNanosOf(dir.path());
    testsupport::LogCapture cap;
    auto res = agent::UpdateConfig(node, target, tpl);
    ASSERT_FALSE(res.err()) << tpl;
    EXPECT_FALSE(res.value()) << tpl;
    EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Config hash", "Config matched"})) << tpl;
    EXPECT_EQ(InodeOf(target), ino) << tpl;
    EXPECT_EQ(InodeOf(target + ".tmp"), tmp_ino) << tpl;
    EXPECT_EQ(MtimeNanosOf(target), mtime) << tpl;
    EXPECT_EQ(MtimeNanosOf(target + ".tmp"), tmp_mtime) << tpl;
    EXPECT_EQ(MtimeNanosOf(dir.path()), dir_mtime) << tpl;  // no name made or removed
  }
}

TEST_F(UpdateConfigTest, MissingOrOtherRenderingFileIsWrittenAlone) {
  // The rendering file always ends up holding the latest rendering; a target that matches stays.
  ASSERT_FALSE(agent::UpdateConfig(node, Target(), "vistrel").err());
  const ino_t ino = InodeOf(Target());
  const std::string want = Render("vistrel", FullNode());
  // Three states of the rendering file: gone, one byte short and one byte too long. The last two
  // catch a comparison that stops at the shorter length.
  for (const std::string& before :
       std::vector<std::string>{"<remove>", want.substr(0, want.size() - 1), want + "\n"}) {
    if (before == "<remove>") {
      ASSERT_EQ(::unlink((Target() + ".tmp").c_str()), 0);
    } else {
      testsupport::WriteAll(Target() + ".tmp", before);
    }
    auto res = agent::UpdateConfig(node, Target(), "vistrel");
    ASSERT_FALSE(res.err());
    // False even though the ".tmp" file was written, as the result speaks of the target alone.
    EXPECT_FALSE(res.value());
    EXPECT_EQ(ReadAll(Target() + ".tmp"), want);
    EXPECT_EQ(InodeOf(Target()), ino);
  }
  // A link in its place is replaced, not taken for the rendering it points to.
  ASSERT_EQ(::unlink((Target() + ".tmp").c_str()), 0);
  testsupport::WriteAll(dir / "elsewhere", want);
  // The link leads to exactly the wanted bytes, so a check that read through it would find nothing
  // to do and leave the link in place.
  ASSERT_EQ(::symlink("elsewhere", (Target() + ".tmp").c_str()), 0);
  ASSERT_FALSE(agent::UpdateConfig(node, Target(), "vistrel").err());
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report a regular file either
  // way.
  ASSERT_EQ(::lstat((Target() + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(dir / "elsewhere"), want);
}

TEST_F(UpdateConfigTest, WireGuardFileOthersCanReadIsNarrowed) {
  // Same content, but the private key readable by others: both files are written again
  // owner-only, through fresh files.
  const std::string target = dir / "meridane.conf";
  const std::string want = Render("wgconf", FullNode());
  // Readable by group and others, by the group alone, and by others alone: either bit on its own
  // is enough to force the rewrite.
  for (const mode_t wide : {0644, 0640, 0604}) {
    testsupport::WriteAll(target, want, wide);
    testsupport::WriteAll(target + ".tmp", want, wide);
    // The mode is set explicitly because the umask can trim the one given at creation, and from
    // the second round on the files already exist, as 0600.
    ASSERT_EQ(::chmod(target.c_str(), wide), 0);
    ASSERT_EQ(::chmod((target + ".tmp").c_str(), wide), 0);
    const ino_t ino = InodeOf(target);
    auto res = agent::UpdateConfig(node, target, "wgconf");
    ASSERT_FALSE(res.err());
    EXPECT_TRUE(res.value()) << std::oct << wide;  // the target was replaced
    EXPECT_EQ(ModeOf(target), 0600) << std::oct << wide;
    EXPECT_EQ(ModeOf(target + ".tmp"), 0600) << std::oct << wide;
    // A new inode shows the file was replaced rather than narrowed in place, so a descriptor still
    // open on the wide one does not reach the new file.
    EXPECT_NE(InodeOf(target), ino);
    EXPECT_EQ(ReadAll(target), want);
    EXPECT_EQ(ReadAll(target + ".tmp"), want);
  }
}

// The counterpart of the WireGuard case: 0640 differs from the 0644 a new file gets, yet for this
// template matching content is enough and the mode stays as found.
TEST_F(UpdateConfigTest, SameContentOtherBitsMatches) {
  testsupport::WriteAll(Target(), Render("vistrel", FullNode()), 0640);
  ASSERT_EQ(::chmod(Target().c_str(), 0640), 0);
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_FALSE(res.err());
  EXPECT_FALSE(res.value());
  EXPECT_EQ(ModeOf(Target()), 0640);
}

// Guards against a rendering kept from an earlier call: the second call must pick up the changed
// field and report an update.
TEST_F(UpdateConfigTest, RendersTheNodeRecordOfTheCall) {
  ASSERT_FALSE(agent::UpdateConfig(node, Target(), "vistrel").err());
  node.Screen.Api = "https://other.example.net";
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_FALSE(res.err());
  EXPECT_TRUE(res.value());
  EXPECT_NE(ReadAll(Target()).find("api = https://other.example.net\n"), std::string::npos);
}

TEST_F(UpdateConfigTest, RefusedRenderingWritesNoFile) {
  ASSERT_FALSE(agent::UpdateConfig(node, Target(), "vistrel").err());
  const std::string before = ReadAll(Target());
  const int64_t mtime = MtimeNanosOf(Target());
  // Let through, this value would open a second [global] section with a type of its own.
  node.Screen.Api = "https://media.example.net\n[global]\ntype = evil";
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_TRUE(res.err());
  EXPECT_FALSE(res.ok());  // no update is reported with the refusal
  EXPECT_EQ(ReadAll(Target()), before);
  // The rendering file is unchanged as well, since the refusal comes before either file is
  // touched.
  EXPECT_EQ(ReadAll(Target() + ".tmp"), before);
  EXPECT_EQ(MtimeNanosOf(Target()), mtime);
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Can't create file"}));
  EXPECT_EQ(cap.Find("Can't create file")->Get("error"), "template vistrel: Screen.Api holds a line feed");
  // Nothing at all for a target not made yet.
  const std::string fresh = dir / "stunnel.conf";
  node.Stunnel.Accept = "127.0.0.1:1\nexec = /bin/sh";
  // With no earlier call to leave files behind, the checks below show that a refusal creates
  // neither the target nor its ".tmp" file.
  ASSERT_TRUE(agent::UpdateConfig(node, fresh, "stunnel").err());
  EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
  EXPECT_NE(::access((fresh + ".tmp").c_str(), F_OK), 0);
}

TEST_F(UpdateConfigTest, DirectoryAsTarget) {
  ASSERT_EQ(::mkdir(Target().c_str(), 0755), 0);
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  // The contents differed, so the replacement was tried and its failure is the result.
  EXPECT_FALSE(cap.Find("Config matched"));
  EXPECT_FALSE(res.ok());
  ASSERT_TRUE(res.err());
  // The error names the destination by its last path component and spells its mode out, 0755 on a
  // directory being "drwxr-xr-x"; the log record below carries the full paths.
  EXPECT_EQ(res.err().message(), "CopyFile: non-regular destination file vistrel.ini (\"drwxr-xr-x\")");
  auto rec = cap.Find("Copying file failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("src"), Target() + ".tmp");
  EXPECT_EQ(rec->Get("dst"), Target());
  EXPECT_EQ(rec->Get("error"), res.err().message());
  EXPECT_EQ(cap.Find("Config hash")->Get("old"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The rendering is written before the copy is tried, so it is complete even though the target
  // could not be replaced.
  EXPECT_EQ(ReadAll(Target() + ".tmp"), Render("vistrel", FullNode()));
}

TEST_F(UpdateConfigTest, MissingDirectory) {
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, dir / "missing/vistrel.ini", "vistrel");
  EXPECT_FALSE(res.ok());  // no update is reported with the failure
  ASSERT_TRUE(res.err());
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't create file"});
  auto rec = cap.Find("Can't create file");
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  // Here the record has no "file" field, unlike a failed write of the rendering, where the next
  // test expects the ".tmp" path in it.
  EXPECT_FALSE(rec->Has("file"));
  EXPECT_EQ(rec->Get("error"), res.err().message());
}

TEST_F(UpdateConfigTest, FailedRenderingWrite) {
  // Files may grow to 16 bytes only: the rendering's write fails, in a child.
  const int code = testsupport::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
    // process. Both the soft and the hard limit drop to 16 bytes, and an ordinary process cannot
    // raise the hard one again, so this stays in the child.
    const struct rlimit small = {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 10;
    testsupport::LogCapture cap;
    auto res = agent::UpdateConfig(node, Target(), "vistrel");
    // Each check has its own exit code, as the child's outcome reaches the parent only as a
    // number: 10 for a failed setup, 1 to 3 for the checks in order.
    if (res.ok()) return 1;
    if (cap.Messages() != std::vector<std::string>{"Can't create file"}) return 2;
    if (cap.Find("Can't create file")->Get("file") != Target() + ".tmp") return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // ReadAll gives "<missing>" for an absent file, so neither name was left with a partial
  // rendering.
  EXPECT_EQ(ReadAll(Target()), "<missing>");
  EXPECT_EQ(ReadAll(Target() + ".tmp"), "<missing>");
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{});  // no temporary left
}

TEST_F(UpdateConfigTest, UncheckableTargetLinkIsReplaced) {
  // A link to itself: the existence check fails; the link is replaced, not followed.
  ASSERT_EQ(::symlink("vistrel.ini", Target().c_str()), 0);
  testsupport::LogCapture cap;
  auto res = agent::UpdateConfig(node, Target(), "vistrel");
  ASSERT_FALSE(res.err()) << res.err().message();
  EXPECT_TRUE(res.value());
  // The failed check is logged but does not end the call: hashing and replacement follow as they
  // do for a target that is not there.
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Can't check file", "Config hash", "Config updated"}));
  EXPECT_EQ(cap.Find("Can't check file")->Get("file"), Target());
  EXPECT_EQ(ReadAll(Target()), Render("vistrel", FullNode()));
  struct stat st {};
  ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(UpdateConfigTest, UnknownTemplateFailsWithoutFiles) {
  testsupport::LogCapture cap;
  // GetTemplate reports an unknown name as null without an error; UpdateConfig turns that into a
  // failure, before a rendering file is made.
  auto res = agent::UpdateConfig(node, Target(), "nginx");
  EXPECT_FALSE(res.ok());  // no update is reported with the failure
  EXPECT_TRUE(res.err());
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Template error"});
  EXPECT_EQ(ReadAll(Target() + ".tmp"), "<missing>");
  EXPECT_EQ(ReadAll(Target()), "<missing>");
}

}  // namespace
