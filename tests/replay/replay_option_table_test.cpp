// The option table as the parser reads it: every value option in both spellings ("--csv FILE"
// and "--csv=FILE"), values that hold '=' or start with "--", flags given a value, and the
// exact lines of the errors in the '=' spelling.
#include "tools/replay_option_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every field, so that two parses can be compared whole and a failure shows what differs.
std::string describe(const ReplayOptions& o) {
  std::ostringstream out;
  out << "video=" << o.video << " camera=" << o.camera << " stages=" << o.stages
      << " csv=" << o.csvPath << " annotate=" << o.annotatePath
      << " summary-image=" << o.summaryImagePath << " max-frames=" << o.maxFrames
      << " resize=" << o.resizeWidth << "x" << o.resizeHeight << " timeout=" << o.timeoutSeconds
      << " verbose=" << o.verbose << " events=" << o.eventsDir << " event-gap=" << o.eventGapSeconds
      << " pre-roll=" << o.preRollSeconds << " serve=" << o.serveAddress << ":" << o.servePort
      << " serve-token=" << o.serveTokenPath << " on-event=" << o.onEventProgram
      << " threads=" << o.threads;
  return out.str();
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A good value of each option, the rest of a command line that it is good in, and what
// describe() then shows of it.
struct ValueCase {
  std::string option;
  std::string value;
  std::vector<std::string> rest;
  std::string shows;
};

const std::vector<ValueCase>& valueCases() {
  static const std::vector<ValueCase> cases = {
      {"--camera", "3", {}, "camera=3 "},
      {"--stages", "motion,match", {"v.avi"}, "stages=3 "},
      {"--csv", "rows.csv", {"v.avi"}, "csv=rows.csv "},
      {"--annotate", "a.avi", {"v.avi"}, "annotate=a.avi "},
      {"--summary-image", "p.png", {"v.avi"}, "summary-image=p.png "},
      {"--max-frames", "7", {"v.avi"}, "max-frames=7 "},
      {"--resize", "320x240", {"v.avi"}, "resize=320x240 "},
      {"--timeout", "5", {"v.avi"}, "timeout=5 "},
      {"--threads", "3", {"v.avi"}, "threads=3"},
      {"--events", "ev", {"v.avi"}, "events=ev "},
      {"--event-gap", "0.5", {"v.avi", "--events", "ev"}, "event-gap=0.5 "},
      {"--pre-roll", "1.5", {"v.avi", "--events", "ev"}, "pre-roll=1.5 "},
      {"--on-event", "./tell", {"v.avi", "--events", "ev"}, "on-event=./tell "},
      {"--serve", "192.0.2.7:8080", {"v.avi", "--serve-token", "t"}, "serve=192.0.2.7:8080 "},
      {"--serve-token", "t", {"v.avi", "--serve", "[::1]:0"}, "serve-token=t "},
  };
  return cases;
}

// So that an option added to the table cannot go without a case here.
TEST(ReplayOptionTable, EveryOptionHasItsCaseHere) {
  const std::vector<std::string> flags = {"--verbose", "--help", "--version"};
  for (const ReplayOption& option : replayOptionTable()) {
    SCOPED_TRACE(option.name);
    if (option.valueName) {
      EXPECT_TRUE(std::any_of(valueCases().begin(), valueCases().end(),
                              [&](const ValueCase& c) { return c.option == option.name; }));
    } else {
      EXPECT_NE(std::find(flags.begin(), flags.end(), option.name), flags.end());
    }
    EXPECT_EQ(findReplayOption(option.name), &option);
  }
}

TEST(ReplayOptionTable, EachValueOptionReadsTheSameWithAnEqualsSign) {
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.option);
    const ParsedCommandLine apart = parseReplayCommandLine(concat(c.rest, {c.option, c.value}));
    const ParsedCommandLine joined =
        parseReplayCommandLine(concat(c.rest, {c.option + "=" + c.value}));
    const ParsedCommandLine first =
        parseReplayCommandLine(concat({c.option + "=" + c.value}, c.rest));
    ASSERT_EQ(apart.kind, CommandLineKind::kRun) << apart.error;
    ASSERT_EQ(joined.kind, CommandLineKind::kRun) << joined.error;
    ASSERT_EQ(first.kind, CommandLineKind::kRun) << first.error;
    EXPECT_NE(describe(apart.options).find(c.shows), std::string::npos) << describe(apart.options);
    EXPECT_EQ(describe(joined.options), describe(apart.options));
    EXPECT_EQ(describe(first.options), describe(apart.options));
  }
}

// After '=' the value is the rest of the argument as it stands; only the next argument is
// refused for looking like an option.
TEST(ReplayOptionTable, AValueAfterEqualsMayHoldEqualsOrStartWithDashes) {
  const struct {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{"v.avi", "--csv=a=b.csv"}, "csv=a=b.csv "},
      {{"v.avi", "--csv", "a=b.csv"}, "csv=a=b.csv "},
      {{"v.avi", "--csv=--rows.csv"}, "csv=--rows.csv "},
      {{"v.avi", "--csv=-"}, "csv=- "},
      {{"--csv=-", "-"}, "video=- "},
      {{"v.avi", "--events=--ev", "--on-event=./tell=1"}, "events=--ev "},
      {{"v.avi", "--events=--ev", "--on-event=./tell=1"}, "on-event=./tell=1 "},
      {{"v.avi", "--on-event=--help", "--events", "ev"}, "on-event=--help "},
      {{"v.avi", "--verbose", "--verbose"}, "verbose=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    ASSERT_EQ(parsed.kind, CommandLineKind::kRun) << parsed.error;
    EXPECT_NE(describe(parsed.options).find(c.shows), std::string::npos)
        << describe(parsed.options);
  }
}

// The whole line, as the tool prints it after its name.
TEST(ReplayOptionTable, RefusesWithTheSameLinesInTheEqualsSpelling) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"v.avi", "--csv="}, "--csv needs a value"},
      {{"v.avi", "--csv", "--rows.csv"}, "--csv needs a value"},
      {{"v.avi", "--csv=a", "--csv", "b"}, "--csv given twice"},
      {{"v.avi", "--csv", "a", "--csv=b"}, "--csv given twice"},
      {{"v.avi", "--csv=v.avi"}, "--csv names VIDEO itself"},
      {{"v.avi", "--csv=same", "--annotate=./same"}, "--csv and --annotate name the same file"},
      {{"v.avi", "--nope=1"}, "unknown option '--nope=1'"},
      {{"v.avi", "--=1"}, "unknown option '--=1'"},
      {{"v.avi", "-x=1"}, "unknown option '-x=1'"},
      {{"v.avi", "--verbose=x"}, "--verbose takes no value, not 'x'"},
      {{"v.avi", "--verbose="}, "--verbose takes no value, not ''"},
      {{"v.avi", "--help=x"}, "--help takes no value, not 'x'"},
      {{"v.avi", "--version="}, "--version takes no value, not ''"},
      {{"--camera=x"}, "--camera takes a device number such as 0, not 'x'"},
      {{"v.avi", "--stages=match"}, "--stages takes motion or motion,match, not 'match'"},
      {{"v.avi", "--annotate=-"}, "--annotate needs a file name, not -"},
      {{"v.avi", "--summary-image=-"}, "--summary-image needs a file name, not -"},
      {{"v.avi", "--max-frames==3"}, "--max-frames takes a whole number from 1, not '=3'"},
      {{"v.avi", "--resize=640"},
       "--resize takes WIDTHxHEIGHT such as 640x480, each from 1 to 16384, not '640'"},
      {{"v.avi", "--timeout=0"}, "--timeout takes whole seconds from 1 to 86400, not '0'"},
      {{"v.avi", "--threads=x"},
       "--threads takes a whole number from 0 (OpenCV's choice) to 1024, not 'x'"},
      {{"v.avi", "--events=d", "--event-gap=1e3"},
       "--event-gap takes seconds from 0 to 3600 such as 2 or 0.5, not '1e3'"},
      {{"v.avi", "--events=d", "--pre-roll=61"},
       "--pre-roll takes seconds from 0 to 60 such as 2 or 0.5, not '61'"},
      {{"v.avi", "--pre-roll=1"}, "--pre-roll needs --events DIR"},
      {{"v.avi", "--on-event=x"}, "--on-event needs --events DIR"},
      {{"v.avi", "--serve-token=t"}, "--serve-token needs --serve ADDR:PORT"},
      {{"v.avi", "--serve=localhost:80"},
       "--serve takes ADDR:PORT, ADDR an IP address such as 127.0.0.1 or [::1], PORT from 0 to "
       "65535, not 'localhost:80'"},
      {{"v.avi", "--serve=0.0.0.0:80"},
       "--serve on 0.0.0.0 needs --serve-token FILE (only 127.0.0.1 and [::1] serve without)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedCommandLine parsed = parseReplayCommandLine(c.args);
    EXPECT_EQ(parsed.kind, CommandLineKind::kBadArguments);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The usage is made from the table: each option has its row there.
TEST(ReplayOptionTable, UsageHasARowForEveryOption) {
  const std::string usage = replayUsage();
  for (const ReplayOption& option : replayOptionTable()) {
    EXPECT_NE(usage.find(std::string("\n  ") + option.name + " "), std::string::npos)
        << option.name;
  }
}

}  // namespace
