#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "device/screen.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "system/command.h"

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

constexpr const char* kUUID = "0190a5e4-7c2b-7def-8a3b-0123456789ab";
constexpr const char* kPngSignature = "\x89PNG\r\n\x1a\n";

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
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fbset prints fbset.out and ends with the status in fbset.rc; fbi and convert record their
    // arguments; convert then hands over to the real ImageMagick, unless convert.fake holds a
    // status: then it writes a placeholder image and ends with it (the real caption fitting
    // takes seconds, so only the tests about the image itself pay for it).
    bin.Script("fbset",
               "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/fbset.args\"; cat \"$d/fbset.out\"; "
               "exit $(cat \"$d/fbset.rc\" 2>/dev/null || echo 0)");
    bin.Script("fbi",
               "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/fbi.args\"; echo fbi said this; "
               "exit $(cat \"$d/fbi.rc\" 2>/dev/null || echo 0)");
    bin.Script("convert",
               "d=$(dirname \"$0\"); printf '%s\\0' \"$@\" > \"$d/convert.args\"; "
               "[ -e \"$d/convert.fake\" ] || exec /usr/bin/convert \"$@\"; "
               "echo convert said this; rc=$(cat \"$d/convert.fake\"); "
               "[ \"$rc\" = 0 ] && printf placeholder > \"${@: -1}\"; exit $rc");
    FbsetSays("mode \"320x200\"\n    geometry 320 200 320 200 32\nendmode\n");
    node.UUID = kUUID;
    cfg.Paths.Data = dir / "data";
    ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0755), 0);
  }
  void FakeConvert(int rc) { testsupport::WriteAll(bin / "convert.fake", std::to_string(rc)); }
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
    auto args = Args("convert");
    if (args.size() == 10) {
      const std::string& out = args.back();
      const std::string head = cfg.Paths.Data + "/.uuid.png.";
      const bool fresh = out.rfind(head, 0) == 0 && out.size() == head.size() + 6 + 9 &&
                         out.compare(out.size() - 9, 9, "/uuid.png") == 0 &&
                         ::access(out.substr(0, out.size() - 9).c_str(), F_OK) != 0;
      args.back() = fresh ? "<fresh directory>/uuid.png" : "<not fresh: " + out + ">";
    }
    return args;
  }
  std::vector<std::string> WantConvert(const std::string& size, const std::string& uuid) const {
    return {"-gravity", "center", "-background", "black",           "-fill",
            "green",    "-size",  size,          "caption:" + uuid, "<fresh directory>/uuid.png"};
  }

  TempDir dir;
  testsupport::FakeBin bin;
  agent::ConfigAgent cfg;
  model::Node node;
};

TEST_F(ScreenTest, ResolutionFromTheFirstModeLine) {
  struct Case {
    std::string out;
    int64_t width, height;
  };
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
    auto res = agent::ScreenResolutionGet();
    ASSERT_FALSE(res.err()) << c.out << res.err().message();
    EXPECT_EQ(res.value().Width, c.width) << c.out;
    EXPECT_EQ(res.value().Height, c.height) << c.out;
  }
  EXPECT_EQ(Args("fbset"), (std::vector<std::string>{"-s"}));
}

TEST_F(ScreenTest, NoModeLineIsAnErrorWithoutRecord) {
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
    auto res = agent::ScreenResolutionGet();
    EXPECT_EQ(res.err().message(), "Resolution not found in output string") << out;
    EXPECT_FALSE(res.ok());  // no resolution comes with the failure
  }
  EXPECT_TRUE(cap.Records().empty());
}

TEST_F(ScreenTest, FbsetFailureLogsItsOutputAsBytes) {
  FbsetSays("mode \"800x480\"\n\xff no framebuffer\n", 2);
  testsupport::LogCapture cap;
  auto res = agent::ScreenResolutionGet();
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
  FbsetSays("mode \"320x200\"\n");
  testsupport::LogCapture cap;
  auto err = agent::IDGenerate(cfg, node);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(ConvertArgs(), WantConvert("320x200", kUUID));
  EXPECT_EQ(PngSize(ReadAll(Image())), (std::pair<uint32_t, uint32_t>{320, 200}));
  // Green letters on black.
  auto colours = agent::RunCommand(
      "/usr/bin/convert " + agent::ShellQuote(Image()) +
      " -format '%[pixel:p{0,0}] %[fx:maxima.g>0.3 && maxima.r<0.1 && maxima.b<0.1]' info:");
  ASSERT_FALSE(colours.err);
  EXPECT_EQ(colours.output, "srgb(0,0,0) 1");
}

TEST_F(ScreenTest, UUIDAndPathRunNothingElse) {
  const std::string marker = dir / "pwned";
  testsupport::ScopedEnv env("MARKER", marker);
  cfg.Paths.Data = dir / "data dir 'q\" $(touch \"$MARKER\");touch $MARKER`touch $MARKER`";
  ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0755), 0);
  const std::string uuids[] = {"x\"; touch " + marker + "; \"", "'; touch " + marker + "; '",
                               "$(touch " + marker + ")", "`touch " + marker + "` a;b"};
  bool real = true;  // the real convert for the first, the recording alone for the rest
  for (const auto& uuid : uuids) {
    node.UUID = uuid;
    ::unlink(Image().c_str());
    ASSERT_FALSE(agent::IDShow(cfg, node)) << uuid;
    EXPECT_EQ(ConvertArgs(), WantConvert("320x200", uuid));
    EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
    if (real) {
      EXPECT_EQ(PngSize(ReadAll(Image())), (std::pair<uint32_t, uint32_t>{320, 200})) << uuid;
    }
    real = false;
    FakeConvert(0);
  }
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

TEST_F(ScreenTest, ShowRendersAMissingImageFirst) {
  FakeConvert(0);
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::IDShow(cfg, node));
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(Args("fbset"), (std::vector<std::string>{"-s"}));
  EXPECT_EQ(ConvertArgs(), WantConvert("320x200", kUUID));
  EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
  EXPECT_EQ(ReadAll(Image()), "placeholder");
}

TEST_F(ScreenTest, ShowKeepsAnExistingImage) {
  testsupport::WriteAll(Image(), std::string(kPngSignature) + "made for another node");
  ASSERT_FALSE(agent::IDShow(cfg, node));
  EXPECT_EQ(Args("fbset"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("convert"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("fbi"), (std::vector<std::string>{"--noverbose", "-T", "1", Image()}));
  EXPECT_EQ(ReadAll(Image()), std::string(kPngSignature) + "made for another node");
}

TEST_F(ScreenTest, ShowStopsWhenFbsetFails) {
  FbsetSays("", 1);
  testsupport::LogCapture cap;
  auto err = agent::IDShow(cfg, node);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Screen resolution getting failed"});
  EXPECT_EQ(Args("convert"), std::vector<std::string>{"<missing>"});
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

TEST_F(ScreenTest, ShowStopsWhenConvertFails) {
  FakeConvert(1);
  testsupport::LogCapture cap;
  auto err = agent::IDShow(cfg, node);
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Image generation failed"});
  const auto rec = cap.Find("Image generation failed");
  EXPECT_EQ(rec->attrs[0].kind, agent::log::Kind::Bytes);
  EXPECT_EQ(rec->Get("error"), "convert said this\n");
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

TEST_F(ScreenTest, FbiFailureKeepsTheImage) {
  FakeConvert(0);
  testsupport::WriteAll(bin / "fbi.rc", "3");
  testsupport::LogCapture cap;
  auto err = agent::IDShow(cfg, node);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Image showing failed"});
  auto rec = cap.Find("Image showing failed");
  EXPECT_EQ(rec->attrs[0].kind, agent::log::Kind::Bytes);
  EXPECT_EQ(rec->Get("error"), "fbi said this\n");
  EXPECT_EQ(ReadAll(Image()), "placeholder");
}

TEST_F(ScreenTest, IDExistsOutcomes) {
  const auto none = agent::IDExists(cfg);
  ASSERT_FALSE(none.err());
  EXPECT_FALSE(none.value());
  // An empty or cut-off image (a full disk) counts as missing and is made again.
  struct Case {
    std::string content;
    bool exists;
  };
  const Case cases[] = {{"", false},
                        {"png", false},
                        {std::string(kPngSignature).substr(0, 7), false},
                        {std::string(kPngSignature), true},
                        {std::string(kPngSignature) + "rest", true}};
  for (const auto& c : cases) {
    testsupport::WriteAll(Image(), c.content);
    auto res = agent::IDExists(cfg);
    ASSERT_FALSE(res.err());
    EXPECT_EQ(res.value(), c.exists) << c.content;
  }
  testsupport::WriteAll(dir / "file", "");
  cfg.Paths.Data = dir / "file";  // a path through a regular file
  auto res = agent::IDExists(cfg);
  EXPECT_FALSE(res.ok());  // neither there nor missing: the check failed
  EXPECT_TRUE(res.err());
  EXPECT_EQ(agent::IDShow(cfg, node).message(), res.err().message());
  EXPECT_EQ(Args("fbi"), std::vector<std::string>{"<missing>"});
}

}  // namespace
