/*
 * Tests reading the screen resolution from fbset, rendering the node's UUID into an image with
 * convert, and showing it with fbi. Scripts take the place of the three programs, record their
 * arguments and process groups in files, and read from other files how they should end. IDShow
 * ties the steps together: it looks for a usable image, asks for the resolution and renders only
 * when there is none, then starts the viewer. The tests check which programs ran, with which
 * arguments, what was logged and what is left in the data directory, including after failures and
 * time-outs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "device/screen.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"
#include "support/process_group.h"
#include "system/command.h"
#include "system/programs.h"

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

// The caption expected in the image unless a test sets another UUID.
constexpr const char* kUUID = "0190a5e4-7c2b-7def-8a3b-0123456789ab";
// The eight bytes that begin a PNG file. They contain no NUL, so building a std::string from the
// pointer keeps them all.
constexpr const char* kPngSignature = "\x89PNG\r\n\x1a\n";

// The scripts end each argument with a NUL, because arguments may hold spaces, quotes or newlines:
// "-T\01\0" gives {"-T", "1"}. The "<missing>" text of an absent file is passed through, so a
// program that never ran is told apart from one that ran without arguments.
std::vector<std::string> SplitNul(const std::string& s) {
  if (s == "<missing>") return {"<missing>"};
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(s.substr(start, nul - start));
  return out;
}

// Width and height from a PNG's IHDR chunk.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // The chunk type stands at offset 12, the width at 16 and the height at 20, so 24 bytes are
  // needed. Other content gives {0, 0}, which matches no expected size.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  // PNG numbers are big-endian: the bytes 00 00 01 40 give 1 * 256 + 64 = 320. The cast to uint8_t
  // keeps a byte of 0x80 or more from being sign-extended.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// With nothing changed, a test gets a 320x200 screen, an existing empty data directory, an fbi
// that ends with 0 and the real convert.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fbset prints fbset.out and ends with the status in fbset.rc; fbi and convert record their
    // arguments; convert then hands over to the real ImageMagick, unless convert.fake holds a
    // status: then it writes a placeholder image and ends with it (the real caption fitting
    // takes seconds, so only the tests about the image itself pay for it), or "hang": then it
    // never ends (convert.hung says it got there). fbi with fbi.detach leaves a viewer in the background that
    // keeps its standard output (its process number in fbi.viewer). Both note their process group in
    // <name>.group.
    bin.Script("fbset",
               "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/fbset.args\"; cat \"$d/fbset.out\"; "
               "exit $(cat \"$d/fbset.rc\" 2>/dev/null || echo 0)");
    bin.Script("fbi",
               "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/fbi.args\"; echo fbi said this; "
               "cut -d' ' -f5 /proc/$$/stat > \"$d/fbi.group\"; "
               "[ -e \"$d/fbi.detach\" ] && { sleep 1000 & echo $! > \"$d/fbi.viewer\"; }; "
               "exit $(cat \"$d/fbi.rc\" 2>/dev/null || echo 0)");
    // "${@: -1}" is the last argument, the output path. The real program is started by its
    // absolute path, so the script does not find itself again, and with exec, so it keeps the
    // process number and group already noted.
    bin.Script(
        "convert",
        "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/convert.args\"; "
        "cut -d' ' -f5 /proc/$$/stat > \"$d/convert.group\"; "
        "[ -e \"$d/convert.fake\" ] || exec /usr/bin/convert \"$@\"; "
        "echo convert said this; rc=$(cat \"$d/convert.fake\"); "
        "[ \"$rc\" = hang ] && { printf started > \"${@: -1}\"; : > \"$d/convert.hung\"; sleep 1000; }; "
        "[ \"$rc\" = 0 ] && printf placeholder > \"${@: -1}\"; exit $rc");
    // A small size keeps the tests that use the real convert short.
    FbsetSays("mode \"320x200\"\n    geometry 320 200 320 200 32\nendmode\n");
    node.UUID = kUUID;
    cfg.Paths.Data = dir / "data";
    ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0755), 0);
  }
  void FakeConvert(int rc) { FakeConvert(std::to_string(rc)); }
  // The text is a status such as "0" or "1", or "hang". The mere presence of the file turns the
  // real convert off, and it stays off for the rest of the test.
  void FakeConvert(const std::string& how) { testsupport::WriteAll(bin / "convert.fake", how); }
  // Writes both files each time, so a failing status from an earlier call does not linger.
  void FbsetSays(const std::string& out, int rc = 0) {
    testsupport::WriteAll(bin / "fbset.out", out);
    testsupport::WriteAll(bin / "fbset.rc", std::to_string(rc));
  }
  std::vector<std::string> Args(const std::string& program) const {
    return SplitNul(ReadAll(bin / (program + ".args")));
  }
  std::string Image() const { return cfg.Paths.Data + "/uuid.png"; }
  // convert renders into a fresh hidden directory beside the image, never onto the image's name;
  // the image is renamed into place afterwards. That directory is gone again.
  std::vector<std::string> ConvertArgs() const {
    // Replaces the output path, which differs from run to run, with fixed text that WantConvert
    // can name. An argument list of another length is returned as it is, and the comparison then
    // shows it.
    auto args = Args("convert");
    if (args.size() == 10) {
      const std::string& out = args.back();
      const std::string head = cfg.Paths.Data + "/.uuid.png.";
      // The path must be the head, six varying characters and the nine of "/uuid.png", for example
      // ".uuid.png.AbC123/uuid.png". The access call must fail, since the directory has to be gone
      // by now.
      const bool fresh = out.rfind(head, 0) == 0 && out.size() == head.size() + 6 + 9 &&
                         out.compare(out.size() - 9, 9, "/uuid.png") == 0 &&
                         ::access(out.substr(0, out.size() - 9).c_str(), F_OK) != 0;
      args.back() = fresh ? "<fresh directory>/uuid.png" : "<not fresh: " + out + ">";
    }
    return args;
  }
  // The ten arguments in their exact order. The UUID is part of the single argument
  // "caption:<uuid>", whatever characters it holds.
  std::vector<std::string> WantConvert(const std::string& size, const std::string& uuid) const {
    return {"-gravity", "center", "-background", "black",           "-fill",
            "green",    "-size",  size,          "caption:" + uuid, "<fresh directory>/uuid.png"};
  }

  TempDir dir;
  testsupport::FakeBin bin;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
  model::Node node;
  agent::Programs programs;
};

TEST_F(ScreenTest, ResolutionFromTheFirstModeLine) {
  struct Case {
    std::string out;
    int64_t width, height;
  };
  // The digits must be followed at once by the closing quote: "800x480-60" is passed over and the
  // next mode is used. The match may begin inside a line, as in "xmode", the first match wins, and
  // leading zeros are read as decimal, so 0800 is 800.
  const Case cases[] = {
      {"mode \"800x480\"\n    geometry 800 480 800 480 32\nendmode\n", 800, 480},
      {"\nfoo bar\nmode \"1920x1080\"\n", 1920, 1080},
      {"mode \"1024x768\"\nmode \"800x600\"\n", 1024, 768},
      {"  xmode \"640x480\" trailing", 640, 480},
      {"mode \"800x480-60\"\nmode \"640x480\"\n", 640, 480},
      {"mode \"0800x0480\"", 800, 480},
      {"mode \"800x480\"\r\n", 800, 480},
      {"mode \"mode \"12x34\"\"", 12, 34},
      {"mode \"1x2\"mode \"3x4\"", 1, 2},
  };
  for (const auto& c : cases) {
    FbsetSays(c.out);
    auto res = agent::ScreenResolutionGet(fixed, programs);
    ASSERT_FALSE(res.err()) << c.out << res.err().message();
    EXPECT_EQ(res.value().Width, c.width) << c.out;
    EXPECT_EQ(res.value().Height, c.height) << c.out;
  }
  // The script overwrites its argument file at each run, so this shows the last one.
  EXPECT_EQ(Args("fbset"), (std::vector<std::string>{"-s"}));
}

TEST_F(ScreenTest, NoModeLineIsAnErrorWithoutRecord) {
  // Each output misses the pattern in one respect: text before the closing quote, two spaces, a
  // capital letter, an absent number, single quotes, a line break between the numbers, no output
  // at all, and a width too large for 64 bits.
  const std::string outputs[] = {"mode \"800x480-60\"\n",
                                 "mode  \"800x480\"",
                                 "Mode \"800x480\"",
                                 "mode \"x480\"",
                                 "mode \"800x\"",
                                 "mode '800x480'",
                                 "mode \"800\nx480\"",
                                 "",
                                 "mode \"99999999999999999999x480\""};
  testsupport::LogCapture cap;
  for (const auto& out : outputs) {
    FbsetSays(out);
    auto res = agent::ScreenResolutionGet(fixed, programs);
    EXPECT_EQ(res.err().message(), "Resolution not found in output string") << out;
    EXPECT_FALSE(res.ok());  // no resolution comes with the failure
  }
  // The error is only returned. A record is written when fbset itself fails, as the next test
  // shows.
  EXPECT_TRUE(cap.Records().empty());
}

TEST_F(ScreenTest, FbsetFailureLogsItsOutputAsBytes) {
  // The output holds a usable mode line, yet status 2 decides and no resolution is returned. The
  // byte 0xff is not valid UTF-8, so the output has to be logged as bytes to survive unchanged.
  FbsetSays("mode \"800x480\"\n\xff no framebuffer\n", 2);
  testsupport::LogCapture cap;
  auto res = agent::ScreenResolutionGet(fixed, programs);
  EXPECT_EQ(res.err().message(), "exit status 2");
  EXPECT_FALSE(res.ok());  // no resolution comes with the failure
  ASSERT_EQ(cap.Records().size(), 1u);
  const auto rec = cap.Records()[0];
  EXPECT_EQ(rec.msg, "Screen resolution getting failed");
  EXPECT_EQ(rec.level, agent::log::Level::Error);
  ASSERT_EQ(rec.attrs.size(), 1u);
  EXPECT_EQ(rec.attrs[0].key, "error");
  EXPECT_EQ(rec.attrs[0].kind, agent::log::Kind::Bytes);
  EXPECT_EQ(rec.attrs[0].text, "mode \"800x480\"\n\xff no framebuffer\n");
}

TEST_F(ScreenTest, GenerateMakesAnImageOfTheScreenSize) {
  // No convert.fake is written, so the real ImageMagick makes this image.
  FbsetSays("mode \"320x200\"\n");
  testsupport::LogCapture cap;
  auto err = agent::IDGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(ConvertArgs(), WantConvert("320x200", kUUID));
  EXPECT_EQ(PngSize(ReadAll(Image())), (std::pair<uint32_t, uint32_t>{320, 200}));
  // Green letters on black.
  auto colours =
      programs.Run("/usr/bin/convert " + agent::ShellQuote(Image()) +
                       " -format '%[pixel:p{0,0}] %[fx:maxima.g>0.3 && maxima.r<0.1 && maxima.b<0.1]' info:",
                   {"convert", fixed.convert_timeout, fixed.command_max_output});
  ASSERT_FALSE(colours.err);
  // The corner pixel is black, and the 1 says that the strongest green is above 0.3 while red and
  // blue stay below 0.1 everywhere.
  EXPECT_EQ(colours.output, "srgb(0,0,0) 1");
}

TEST_F(ScreenTest, UUIDAndPathRunNothingElse) {
  // This file appears only if a shell runs a part of the UUID or the path as a command.
  const std::string marker = dir / "pwned";
  // A directory name cannot contain the slashes of the marker's path, so the name refers to it
  // through the environment.
  testsupport::ScopedEnv env("MARKER", marker);
  // One name with a space, both kinds of quote, a semicolon, $( ) and backticks; the image path
  // built from it goes to both convert and fbi.
  cfg.Paths.Data = dir / "data dir 'q\" $(touch \"$MARKER\");touch $MARKER`touch $MARKER`";
  ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0755), 0);
  const std::string uuids[] = {"x\"; touch " + marker + "; \"", "'; touch " + marker + "; '",
                               "$(touch " + marker + ")", "`touch " + marker + "` a;b"};
  bool real = true;  // the real convert for the first, the recording alone for the rest
  for (const auto& uuid : uuids) {
    // The image of the round before is removed next, because IDShow would otherwise keep it and
    // not call convert.
    node.UUID = uuid;
    ::unlink(Image().c_str());
    ASSERT_FALSE(agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs)) << uuid;
    // The UUID must arrive letter for letter, which also shows that the quoting adds and drops
    // nothing.
    EXPECT_EQ(ConvertArgs(), WantConvert("320x200", uuid));
    EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
    if (real) {
      EXPECT_EQ(PngSize(ReadAll(Image())), (std::pair<uint32_t, uint32_t>{320, 200})) << uuid;
    }
    real = false;
    // From the second round on, the script writes its placeholder, so the size is checked in the
    // first round only.
    FakeConvert(0);
  }
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

TEST_F(ScreenTest, ShowRendersAMissingImageFirst) {
  // The placeholder is enough here: the test is about which programs run and about the image
  // ending up under its final name.
  FakeConvert(0);
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(Args("fbset"), (std::vector<std::string>{"-s"}));
  EXPECT_EQ(ConvertArgs(), WantConvert("320x200", kUUID));
  EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
  EXPECT_EQ(ReadAll(Image()), "placeholder");
}

TEST_F(ScreenTest, ShowKeepsAnExistingImage) {
  // The signature makes the file count as an image. The rest shows that the content is not
  // compared with the node's UUID.
  testsupport::WriteAll(Image(), std::string(kPngSignature) + "made for another node");
  ASSERT_FALSE(agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  // "<missing>" means that the script never ran: with an image present, the resolution is not
  // asked for either.
  EXPECT_EQ(Args("fbset"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("convert"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
  EXPECT_EQ(ReadAll(Image()), std::string(kPngSignature) + "made for another node");
}

TEST_F(ScreenTest, ShowStopsWhenFbsetFails) {
  // Status 1 without output; the chain must end here, before convert and fbi.
  FbsetSays("", 1);
  testsupport::LogCapture cap;
  auto err = agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Screen resolution getting failed"});
  EXPECT_EQ(Args("convert"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

TEST_F(ScreenTest, ShowStopsWhenConvertFails) {
  FakeConvert(1);
  testsupport::LogCapture cap;
  auto err = agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Image generation failed"});
  // The program's own output goes into the record, while the returned error holds the exit status.
  const auto rec = cap.Find("Image generation failed");
  EXPECT_EQ(rec->attrs[0].kind, agent::log::Kind::Bytes);
  EXPECT_EQ(rec->Get("error"), "convert said this\n");
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

TEST_F(ScreenTest, FbiFailureKeepsTheImage) {
  FakeConvert(0);
  testsupport::WriteAll(bin / "fbi.rc", "3");
  testsupport::LogCapture cap;
  auto err = agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Image showing failed"});
  auto rec = cap.Find("Image showing failed");
  EXPECT_EQ(rec->attrs[0].kind, agent::log::Kind::Bytes);
  EXPECT_EQ(rec->Get("error"), "fbi said this\n");
  // The image stays in place when only the showing failed.
  EXPECT_EQ(ReadAll(Image()), "placeholder");
}

TEST_F(ScreenTest, ShowReturnsWhileTheViewerStaysInTheBackground) {
  // The viewer would run for ever and holds the output pipe: returning at all is the proof, the
  // limit being far beyond the test's own.
  testsupport::WriteAll(Image(), std::string(kPngSignature) + "shown");
  testsupport::WriteAll(bin / "fbi.detach", "");
  // Thirty minutes, so a call that waited for the viewer to close the pipe could not be mistaken
  // for one that returns.
  fixed.fbi_timeout = std::chrono::minutes(30);
  testsupport::LogCapture cap;
  auto err = agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  // Set up before the first ASSERT, so the viewer's group is in its hands even if the test ends
  // early.
  testsupport::GroupReaper reaper(testsupport::ReadPid(bin / "fbi.group"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
  // Still showing the image.
  const pid_t viewer = testsupport::ReadPid(bin / "fbi.viewer");
  ASSERT_GT(viewer, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(viewer, 0), 0);
}

TEST_F(ScreenTest, ConvertThatNeverEndsIsStoppedAtItsLimit) {
  // The script writes "started" to its output file, then leaves convert.hung and sleeps, so there
  // is an unfinished image to clear away.
  FakeConvert("hang");
  testsupport::LogCapture cap;
  common::Error err;
  // A short limit may run out on a slow machine before the script reaches its sleep. Attempts
  // therefore go on with a longer limit, from 1 to at most 32 seconds, until convert.hung shows
  // that the script got there. Marker and capture are cleared each time, so the checks below see
  // the last attempt only.
  const auto limit = testsupport::GrowLimitUntil(
      std::chrono::seconds(1), std::chrono::seconds(32), [&](std::chrono::milliseconds l) {
        ::unlink((bin / "convert.hung").c_str());
        cap.Clear();
        fixed.convert_timeout = l;
        err = agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
        return ::access((bin / "convert.hung").c_str(), F_OK) == 0;
      });
  const pid_t group = testsupport::ReadPid(bin / "convert.group");
  testsupport::GroupReaper reaper(group);
  // The text depends on the limit that was finally used, so it is built from it; at the first
  // attempt it is "timed out after 1s".
  EXPECT_EQ(err.message(),
            "timed out after " + agent::log::FormatDuration(std::chrono::nanoseconds(limit).count()));  // 1s
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Program timed out", "Image generation failed"}));
  EXPECT_EQ(cap.Find("Program timed out")->Get("program"), "convert");
  // What the program printed before it was stopped is still logged.
  EXPECT_EQ(cap.Find("Image generation failed")->Get("error"), "convert said this\n");
  // The records name the program but do not repeat its command line, which holds the data
  // directory's path.
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, cfg.Paths.Data));
  ASSERT_GT(group, 0);
  // The whole process group must be gone, which includes the sleep that the script started.
  EXPECT_TRUE(testsupport::GroupGone(group));
  // Nothing is shown and nothing is left: neither an image nor the scratch directory. The image
  // was listed before it was to be made, so that a crash could not leave it unlisted.
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(testsupport::ListDir(cfg.Paths.Data), std::vector<std::string>{"created-files"});
  EXPECT_EQ(testsupport::ReadAll(cfg.Paths.Data + "/created-files"), cfg.Paths.Data + "/uuid.png\n");
}

TEST_F(ScreenTest, EachProgramGetsItsOwnLimit) {
  // One program never ends and only its own limit is short: it is the one stopped, with its own
  // record after the time-out's.
  struct Case {
    // A pointer to member lets each row name the one limit to shorten.
    std::chrono::milliseconds agent::Constants::*limit;
    std::string program, record;
  };
  const Case cases[] = {
      {&agent::Constants::fbset_timeout, "fbset", "Screen resolution getting failed"},
      {&agent::Constants::convert_timeout, "convert", "Image generation failed"},
      {&agent::Constants::fbi_timeout, "fbi", "Image showing failed"},
  };
  // Lets the fbi row get past convert quickly. The image is removed for each row, since an
  // existing one would skip fbset and convert.
  FakeConvert(0);
  for (const auto& c : cases) {
    ::unlink(Image().c_str());
    // Holds only the row's program; the other two are still found in the fixture's directory.
    testsupport::FakeBin hanging;  // first on the path while it lives
    hanging.Script(c.program, "sleep 1000");
    // A new set of constants for each row, so the limit shortened for the row before is back at
    // its default.
    agent::Constants limits;
    // With a limit of 0 the sleeping program is stopped at once, and the message reads "0s".
    limits.*c.limit = std::chrono::milliseconds(0);
    testsupport::LogCapture cap;
    auto err = agent::IDShow(testsupport::FilesOf(cfg, limits), limits, node, programs);
    EXPECT_EQ(err.message(), "timed out after 0s") << c.program;
    EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Program timed out", c.record})) << c.program;
    EXPECT_EQ(cap.Find("Program timed out")->Get("program"), c.program);
  }
}

TEST_F(ScreenTest, ScratchLeftoversOfAKilledGenerationAreCleared) {
  // Only our own directories by their name go, with what convert left in them; nothing is
  // followed and nothing else is touched.
  const std::string& data = cfg.Paths.Data;
  // Six characters after the prefix, as in a real scratch directory, and only a plain file inside:
  // these two have to go.
  for (const std::string name : {".uuid.png.AbC123", ".uuid.png.zzzzzz"}) {
    ASSERT_EQ(::mkdir((data + "/" + name).c_str(), 0700), 0);
    testsupport::WriteAll(data + "/" + name + "/uuid.png", "half an image");
  }
  // Four characters after the prefix instead of six.
  ASSERT_EQ(::mkdir((data + "/.uuid.png.keep").c_str(), 0700), 0);  // not one of ours
  // The name fits, but it is a file, so it stays.
  testsupport::WriteAll(data + "/.uuid.png.Xyz789", "a file, not a directory");
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
  testsupport::WriteAll(dir / "elsewhere/uuid.png", "someone else's");
  // The name fits here too, but it is a link: neither the link nor the directory it leads to may
  // be touched.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (data + "/.uuid.png.Lnk456").c_str()), 0);
  ASSERT_EQ(::mkdir((data + "/.uuid.png.Sub000").c_str(), 0700), 0);  // holds a directory: kept
  ASSERT_EQ(::mkdir((data + "/.uuid.png.Sub000/inner").c_str(), 0700), 0);
  // With a usable image present nothing is rendered, so the call shows that the clearing does not
  // depend on a new generation.
  testsupport::WriteAll(Image(), std::string(kPngSignature) + "kept");
  ASSERT_FALSE(agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  // Only AbC123 and zzzzzz are missing from the list.
  EXPECT_EQ(testsupport::ListDir(data),
            (std::vector<std::string>{".uuid.png.Lnk456", ".uuid.png.Sub000", ".uuid.png.Xyz789",
                                      ".uuid.png.keep", "uuid.png"}));
  EXPECT_EQ(ReadAll(dir / "elsewhere/uuid.png"), "someone else's");
  EXPECT_EQ(ReadAll(Image()), std::string(kPngSignature) + "kept");
}

TEST_F(ScreenTest, IDExistsOutcomes) {
  // A missing image is a plain "no" and not an error.
  const auto none = agent::IDExists(testsupport::FilesOf(cfg));
  ASSERT_FALSE(none.err());
  EXPECT_FALSE(none.value());
  // An empty or cut-off image (a full disk) counts as missing and is made again.
  struct Case {
    std::string content;
    bool exists;
  };
  // Seven of the eight signature bytes are too few, and all eight are enough: the check goes no
  // further into the file.
  const Case cases[] = {{"", false},
                        {"png", false},
                        {std::string(kPngSignature).substr(0, 7), false},
                        {std::string(kPngSignature), true},
                        {std::string(kPngSignature) + "rest", true}};
  for (const auto& c : cases) {
    testsupport::WriteAll(Image(), c.content);
    auto res = agent::IDExists(testsupport::FilesOf(cfg));
    ASSERT_FALSE(res.err());
    EXPECT_EQ(res.value(), c.exists) << c.content;
  }
  testsupport::WriteAll(dir / "file", "");
  // The lookup of uuid.png now fails because its parent is not a directory, which must not be
  // taken for a missing image.
  cfg.Paths.Data = dir / "file";  // a path through a regular file
  auto res = agent::IDExists(testsupport::FilesOf(cfg));
  EXPECT_FALSE(res.ok());  // neither there nor missing: the check failed
  EXPECT_TRUE(res.err());
  // IDShow passes the same error on and stops, without rendering or starting the viewer.
  EXPECT_EQ(agent::IDShow(testsupport::FilesOf(cfg, fixed), fixed, node, programs).message(),
            res.err().message());
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

}  // namespace
