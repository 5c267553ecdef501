// The replay tool's command line: which argument lists run, which ask for help, which are
// refused (and would exit 2).
#include "tools/replay_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kBoth = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;

struct GoodCase {
  std::vector<std::string> args;
  std::string video;
  int32_t stages;
  std::string csv;
  std::string annotate;
};

TEST(ReplayCommandLine, AcceptsEveryOptionInAnyOrderWithMotionAloneAsDefault) {
  const GoodCase cases[] = {
      {{"v.avi"}, "v.avi", kMotion, "", ""},
      {{"v.avi", "--stages", "motion"}, "v.avi", kMotion, "", ""},
      {{"v.avi", "--stages", "motion,match"}, "v.avi", kBoth, "", ""},
      {{"--stages", "motion,match", "v.avi"}, "v.avi", kBoth, "", ""},
      {{"v.avi", "--csv", "-"}, "v.avi", kMotion, "-", ""},
      {{"v.avi", "--csv", "out.csv"}, "v.avi", kMotion, "out.csv", ""},
      {{"v.avi", "--annotate", "out.avi"}, "v.avi", kMotion, "", "out.avi"},
      {{"--annotate", "a.avi", "--csv", "-", "--stages", "motion,match", "dir/v.avi"},
       "dir/v.avi",
       kBoth,
       "-",
       "a.avi"},
      // A lone "-" is a name, not an option.
      {{"-", "--csv", "-"}, "-", kMotion, "-", ""},
  };
  for (const GoodCase& c : cases) {
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.video, c.video);
    EXPECT_EQ(parsed.options.stages, c.stages);
    EXPECT_EQ(parsed.options.csvPath, c.csv);
    EXPECT_EQ(parsed.options.annotatePath, c.annotate);
  }
}

TEST(ReplayCommandLine, ReadsTheSourceLimitsScalingPictureAndVerbosity) {
  ParsedCommandLine parsed =
      parseReplayCommandLine({"--camera", "2", "--max-frames", "300", "--resize", "640x480",
                              "--summary-image", "run.png", "--verbose"});
  ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.video, "");
  EXPECT_EQ(parsed.options.camera, 2);
  EXPECT_EQ(parsed.options.maxFrames, 300);
  EXPECT_EQ(parsed.options.resizeWidth, 640);
  EXPECT_EQ(parsed.options.resizeHeight, 480);
  EXPECT_EQ(parsed.options.summaryImagePath, "run.png");
  EXPECT_TRUE(parsed.options.verbose);

  parsed = parseReplayCommandLine({"http://127.0.0.1:8080/live", "--resize", "1x16384"});
  ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.video, "http://127.0.0.1:8080/live");
  EXPECT_EQ(parsed.options.camera, -1);
  EXPECT_EQ(parsed.options.maxFrames, 0) << "no limit";
  EXPECT_EQ(parsed.options.resizeWidth, 1);
  EXPECT_EQ(parsed.options.resizeHeight, 16384);
  EXPECT_EQ(parsed.options.summaryImagePath, "");
  EXPECT_FALSE(parsed.options.verbose);
  EXPECT_EQ(parsed.options.timeoutSeconds, 30) << "the default";

  for (const char* seconds : {"1", "45", "86400"}) {
    parsed = parseReplayCommandLine({"v.avi", "--timeout", seconds});
    ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.timeoutSeconds, std::stoi(seconds));
  }
}

// The largest frames that the annotated video takes, as measured of FFmpeg's MJPG writer, and
// the outputs that may share a name.
TEST(ReplayCommandLine, TakesTheLargestAnnotatedSizeAndOutputsOnOneDevice) {
  const std::vector<std::vector<std::string>> cases = {
      {"v.avi", "--resize", "16384x16112", "--annotate", "a.avi"},
      {"v.avi", "--resize", "16112x16384", "--annotate", "a.avi"},
      {"v.avi", "--resize", "16384x16384", "--csv", "-"},  // without a video to write
      {"v.avi", "--csv", "/dev/null", "--annotate", "/dev/null", "--summary-image", "/dev/null"},
  };
  for (const auto& args : cases) {
    const ParsedCommandLine parsed = parseReplayCommandLine(args);
    EXPECT_EQ(parsed.kind, CommandLineKind::kRun)
        << testing::PrintToString(args) << ": " << parsed.error;
  }
}

// One thread unless --threads says otherwise; 0 leaves the choice to OpenCV.
TEST(ReplayCommandLine, ReadsTheThreadCount) {
  const struct {
    std::vector<std::string> args;
    int threads;
  } cases[] = {
      {{"v.avi"}, kDefaultReplayThreads},
      {{"v.avi", "--threads", "0"}, 0},
      {{"v.avi", "--threads", "1"}, 1},
      {{"--threads", "2", "v.avi"}, 2},
      {{"v.avi", "--threads", "007"}, 7},
      {{"--camera", "0", "--threads", "1024"}, kMaxReplayThreads},
  };
  EXPECT_EQ(kDefaultReplayThreads, 1);
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.threads, c.threads);
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string errorMentions;  // the error line must name what is wrong
};

TEST(ReplayCommandLine, RefusesBadListsWithALineSayingWhy) {
  const BadCase cases[] = {
      {{}, "VIDEO"},
      {{"--csv", "-"}, "VIDEO"},
      {{"a.avi", "b.avi"}, "b.avi"},
      {{"http://alice:s3cr3tPW@cam/a.avi", "b.avi"}, "'http://alice:***@cam/a.avi' and 'b.avi'"},
      {{""}, "VIDEO"},
      {{"v.avi", "--stages"}, "--stages"},
      {{"v.avi", "--stages", "match"}, "match"},
      {{"v.avi", "--stages", "match,motion"}, "match,motion"},
      {{"v.avi", "--stages", "motion,"}, "motion,"},
      {{"v.avi", "--stages", "MOTION"}, "MOTION"},
      {{"v.avi", "--stages", ""}, "--stages"},
      {{"v.avi", "--stages", "motion", "--stages", "motion"}, "--stages"},
      {{"v.avi", "--csv"}, "--csv"},
      {{"v.avi", "--csv", ""}, "--csv"},
      {{"v.avi", "--csv", "--annotate", "a.avi"}, "--csv"},
      {{"v.avi", "--csv", "a.csv", "--csv", "b.csv"}, "--csv"},
      {{"v.avi", "--annotate"}, "--annotate"},
      {{"v.avi", "--annotate", "-"}, "--annotate"},
      {{"v.avi", "--annotate", "a.avi", "--annotate", "b.avi"}, "--annotate"},
      {{"v.avi", "--csv", "same.out", "--annotate", "same.out"}, "same file"},
      {{"v.avi", "--csv", ".//same.out", "--annotate", "same.out"}, "same file"},
      {{"v.avi", "--annotate", "v.avi"}, "VIDEO"},
      {{"v.avi", "--csv", "./v.avi"}, "VIDEO"},
      {{"v.avi", "--quiet"}, "--quiet"},
      {{"v.avi", "-v"}, "-v"},
      {{"v.avi", "--nope=1"}, "--nope=1"},
      {{"v.avi", "--camera", "0"}, "--camera"},
      {{"--camera"}, "--camera"},
      {{"--camera", "x"}, "'x'"},
      {{"--camera", "-1"}, "'-1'"},
      {{"--camera", "0", "--camera", "1"}, "--camera"},
      {{"v.avi", "--max-frames", "0"}, "'0'"},
      {{"v.avi", "--max-frames", "1.5"}, "'1.5'"},
      {{"v.avi", "--max-frames", "+3"}, "'+3'"},
      {{"v.avi", "--max-frames", "99999999999999999999"}, "--max-frames"},
      {{"v.avi", "--resize", "640"}, "'640'"},
      {{"v.avi", "--resize", "0x480"}, "'0x480'"},
      {{"v.avi", "--resize", "640x"}, "'640x'"},
      {{"v.avi", "--resize", "16385x2"}, "'16385x2'"},
      {{"v.avi", "--resize", "640X480"}, "'640X480'"},
      {{"v.avi", "--resize", "16384x16384", "--annotate", "a.avi"}, "too large for --annotate"},
      {{"v.avi", "--annotate", "a.avi", "--resize", "16384x16130"}, "16384x16130"},
      {{"v.avi", "--timeout"}, "--timeout"},
      {{"v.avi", "--timeout", "0"}, "'0'"},
      {{"v.avi", "--timeout", "1.5"}, "'1.5'"},
      {{"v.avi", "--timeout", "86401"}, "'86401'"},
      {{"v.avi", "--timeout", "5", "--timeout", "6"}, "--timeout"},
      {{"v.avi", "--summary-image", "-"}, "--summary-image"},
      {{"v.avi", "--summary-image"}, "--summary-image"},
      {{"v.avi", "--csv", "a.png", "--summary-image", "a.png"}, "same file"},
      {{"v.avi", "--annotate", "a.avi", "--summary-image", "./a.avi"}, "same file"},
      {{"v.avi", "--summary-image", "v.avi"}, "VIDEO"},
      {{"v.avi", "--events"}, "--events"},
      {{"v.avi", "--event-gap", "2"}, "--events DIR"},
      {{"v.avi", "--pre-roll", "2"}, "--events DIR"},
      {{"v.avi", "--events", "d", "--event-gap", "-1"}, "'-1'"},
      {{"v.avi", "--events", "d", "--event-gap", "1e3"}, "'1e3'"},
      {{"v.avi", "--events", "d", "--event-gap", "3601"}, "'3601'"},
      {{"v.avi", "--events", "d", "--pre-roll", "61"}, "'61'"},
      {{"v.avi", "--events", "d", "--pre-roll", "1."}, "'1.'"},
      {{"v.avi", "--events", "d", "--pre-roll", "1.2.3"}, "'1.2.3'"},
      {{"v.avi", "--events", "d", "--csv", "d/events.csv"}, "same file"},
      {{"v.avi", "--serve", "127.0.0.1"}, "'127.0.0.1'"},
      {{"v.avi", "--serve", "localhost:8080"}, "'localhost:8080'"},
      {{"v.avi", "--serve", "127.0.0.1:65536"}, "'127.0.0.1:65536'"},
      {{"v.avi", "--serve", "::1:8080"}, "'::1:8080'"},
      {{"v.avi", "--serve", "[127.0.0.1]:8080"}, "'[127.0.0.1]:8080'"},
      {{"v.avi", "--serve", "127.0.0.2:8080"}, "--serve-token FILE"},
      {{"v.avi", "--serve", "0.0.0.0:8080"}, "--serve-token FILE"},
      {{"v.avi", "--serve-token", "t"}, "--serve ADDR:PORT"},
      {{"v.avi", "--on-event", "hook"}, "--events DIR"},
      {{"v.avi", "--events", "d", "--on-event"}, "--on-event"},
      {{"v.avi", "--threads"}, "--threads"},
      {{"v.avi", "--threads", "-1"}, "--threads"},
      {{"v.avi", "--threads", "x"}, "'x'"},
      {{"v.avi", "--threads", "2.5"}, "'2.5'"},
      {{"v.avi", "--threads", "+2"}, "'+2'"},
      {{"v.avi", "--threads", ""}, "--threads"},
      {{"v.avi", "--threads", "1025"}, "'1025'"},
      {{"v.avi", "--threads", "99999999999999999999"}, "--threads"},
      {{"v.avi", "--threads", "1", "--threads", "2"}, "--threads"},
  };
  for (const BadCase& c : cases) {
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parsed.kind, CommandLineKind::kBadArguments);
    EXPECT_NE(parsed.error.find(c.errorMentions), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

TEST(ReplayCommandLine, ReadsTheEventsFolderGapAndPreRoll) {
  ParsedCommandLine parsed = parseReplayCommandLine({"v.avi", "--events", "ev"});
  ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.eventsDir, "ev");
  EXPECT_EQ(parsed.options.eventGapSeconds, 2);
  EXPECT_EQ(parsed.options.preRollSeconds, 2);
  EXPECT_EQ(parsed.options.onEventProgram, "");
  parsed = parseReplayCommandLine(
      {"--pre-roll", "0", "v.avi", "--event-gap", "0.5", "--events", "ev", "--on-event", "./tell"});
  ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.eventGapSeconds, 0.5);
  EXPECT_EQ(parsed.options.preRollSeconds, 0);
  EXPECT_EQ(parsed.options.onEventProgram, "./tell");
}

TEST(ReplayCommandLine, ReadsTheServedAddressAndTokenFile) {
  const struct {
    std::vector<std::string> args;
    std::string address;
    int port;
    std::string tokenPath;
  } cases[] = {
      {{"v.avi", "--serve", "127.0.0.1:0"}, "127.0.0.1", 0, ""},
      {{"v.avi", "--serve", "[::1]:8080"}, "::1", 8080, ""},
      {{"v.avi", "--serve", "192.0.2.7:80", "--serve-token", "t"}, "192.0.2.7", 80, "t"},
      {{"v.avi", "--serve-token", "t", "--serve", "[::]:65535"}, "::", 65535, "t"},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.serveAddress, c.address);
    EXPECT_EQ(parsed.options.servePort, c.port);
    EXPECT_EQ(parsed.options.serveTokenPath, c.tokenPath);
  }
}

// --help wins over everything else, --version over everything but --help, wherever they stand.
TEST(ReplayCommandLine, HelpAndVersionAnywhereWin) {
  const struct {
    std::vector<std::string> args;
    CommandLineKind kind;
  } cases[] = {
      {{"--help"}, CommandLineKind::kHelp},
      {{"v.avi", "--help"}, CommandLineKind::kHelp},
      {{"--bogus", "--help"}, CommandLineKind::kHelp},
      {{"--help", "a.avi", "b.avi"}, CommandLineKind::kHelp},
      {{"--version"}, CommandLineKind::kVersion},
      {{"v.avi", "--version"}, CommandLineKind::kVersion},
      {{"--bogus", "--version"}, CommandLineKind::kVersion},
      {{"--version", "a.avi", "b.avi"}, CommandLineKind::kVersion},
      {{"--version", "--help"}, CommandLineKind::kHelp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseReplayCommandLine(c.args).kind, c.kind) << testing::PrintToString(c.args);
  }
}

TEST(ReplayCommandLine, UsageNamesEveryOptionAndItsValues) {
  const std::string usage = replayUsage();
  for (const char* word : {"usage: target-tracker-replay VIDEO",
                           "--stages motion|motion,match",
                           "--csv FILE|-",
                           "--annotate OUT.avi",
                           "--help",
                           "--version",
                           "--camera N",
                           "--summary-image FILE.png",
                           "--max-frames N",
                           "--resize WxH",
                           "--timeout SECONDS",
                           "--threads N",
                           "--verbose",
                           "time_ms",
                           "INTER_AREA",
                           "130",
                           "143",
                           "SIGHUP",
                           "ends early",
                           "--events DIR",
                           "--event-gap SECONDS",
                           "--pre-roll SECONDS",
                           "48 MiB",
                           "--serve ADDR:PORT",
                           "--serve-token FILE",
                           "/stream.mjpg",
                           "/snapshot.jpg",
                           "/status.json",
                           "/events",
                           "503",
                           "--on-event PROGRAM",
                           "TARGET_TRACKER_EVENT=start|end"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
