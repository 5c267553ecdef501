// --on-event PROGRAM on the sample video: what a run gets (no arguments, the event's variables,
// no descriptor of the tool), and programs that hang, fail or flood their output, none of which
// touches the rows or ends the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "scratch_dir.h"

namespace {

std::string script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  writeFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReplayEventHookTest : public testing::Test {
 protected:
  // A run of `frames` frames (0: all) with --events and --on-event `program`.
  ToolResult runWith(const std::string& program, int frames) {
    ToolRun run;
    run.args = {TARGET_TRACKER_SAMPLE_VIDEO,
                "--csv",
                dir / "rows.csv",
                "--events",
                dir / "events",
                "--on-event",
                program};
    if (frames > 0) {
      run.args.push_back("--max-frames");
      run.args.push_back(std::to_string(frames));
    }
    return runTool(REPLAY_TOOL, run);
  }
  // The rows of a run without --events and --on-event.
  std::string plainRows(int frames) {
    ToolRun run;
    run.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--csv", "-"};
    if (frames > 0) {
      run.args.push_back("--max-frames");
      run.args.push_back(std::to_string(frames));
    }
    return runTool(REPLAY_TOOL, run).out;
  }

  ScratchDir dir;
};

TEST_F(ReplayEventHookTest, EachStartAndEndRunsTheProgramWithTheEventsVariables) {
  // 120 frames: the first event ends at frame 59, the second starts at 90 and ends with the run.
  const std::string out = dir / "runs";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::string hook =
      script(dir, "hook.sh",
             "f=" + out +
                 "/$TARGET_TRACKER_EVENT_NAME.$TARGET_TRACKER_EVENT\n"
                 "echo \"args=$#\" > $f\n"
                 "env | grep ^TARGET_TRACKER_EVENT | sort >> $f\n"
                 "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\" >> $f\n"
                 "read line; echo \"stdin=$?\" >> $f\n"
                 "[ -f \"$TARGET_TRACKER_EVENT_CLIP\" ] && echo clip >> $f\n"
                 "[ -f \"$TARGET_TRACKER_EVENT_PICTURE\" ] && echo picture >> $f\n"
                 "echo said $TARGET_TRACKER_EVENT\n");
  const ToolResult result = runWith(hook, 120);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(dir / "rows.csv"), plainRows(120));
  EXPECT_EQ(count(result.err, "target-tracker-replay: on-event: said start\n"), 2) << result.err;
  EXPECT_EQ(count(result.err, "target-tracker-replay: on-event: said end\n"), 2) << result.err;

  const std::vector<std::string> rows = linesOf(readFile(dir / "events/events.csv"));
  ASSERT_EQ(rows.size(), 3u);
  for (size_t r = 1; r < rows.size(); ++r) {
    std::vector<std::string> f;
    std::stringstream in(rows[r]);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    const std::string prefix = dir / ("events/" + f[0]);
    for (const char* kind : {"start", "end"}) {
      SCOPED_TRACE(f[0] + " " + kind);
      const bool end = kind[0] == 'e';
      std::string expected = "args=0\n";
      expected += "TARGET_TRACKER_EVENT=" + std::string(kind) + "\n";
      expected += "TARGET_TRACKER_EVENT_CLIP=" + prefix + ".avi\n";
      expected += "TARGET_TRACKER_EVENT_FRAME=" + f[end ? 2 : 1] + "\n";
      const std::string got = readFile(out + "/" + f[0] + "." + kind);
      EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
      EXPECT_NE(got.find("TARGET_TRACKER_EVENT_NAME=" + f[0] + "\n"), std::string::npos) << got;
      EXPECT_NE(got.find("TARGET_TRACKER_EVENT_PICTURE=" + prefix + ".jpg\n"), std::string::npos);
      EXPECT_NE(got.find("TARGET_TRACKER_EVENT_TIME_MS=" + f[end ? 4 : 3] + "\n"),
                std::string::npos)
          << got;
      if (end) {
        // The union of the rectangles, as the row has it; the files are there.
        EXPECT_NE(got.find("TARGET_TRACKER_EVENT_X=" + f[7] + "\nTARGET_TRACKER_EVENT_Y=" + f[8]),
                  std::string::npos)
            << got;
        EXPECT_NE(got.find("TARGET_TRACKER_EVENT_WIDTH=" + f[9]), std::string::npos) << got;
        EXPECT_NE(got.find("TARGET_TRACKER_EVENT_HEIGHT=" + f[10]), std::string::npos) << got;
        EXPECT_NE(got.find("\nclip\npicture\n"), std::string::npos) << got;
      }
      // Standard input, output and error, and the descriptor ls opens: nothing of the tool's.
      EXPECT_NE(got.find("\nfds=0 1 2 3 \n"), std::string::npos) << got;
      EXPECT_NE(got.find("stdin=1\n"), std::string::npos) << got;
    }
  }
}

TEST_F(ReplayEventHookTest, ProgramsThatHangFailOrFloodNeverTouchTheRun) {
  const std::string allRows = plainRows(0);
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> told;  // in standard error
  } cases[] = {
      // Twenty runs ask to start while the first four hang: the rest are skipped.
      {"hangs",
       "sleep 1000\n",
       {"failed: ended after 10 s", "runs still going", "skipped so far)"}},
      // Deaf to SIGTERM, and its child with it: SIGKILL ends the group.
      {"hangs deaf", "trap '' TERM\nsleep 1000 &\nwait\nwait\n", {"failed: ended after 10 s"}},
      {"fails", "echo failing\nexit 3\n", {"failed: exit status 3", "on-event: failing\n"}},
      {"floods", "yes flood | head -c 20000000\n", {"on-event: flood\n", "more lines dropped)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hook = script(dir, "hook.sh", c.body);
    std::error_code ec;
    std::filesystem::remove_all(dir / "events", ec);
    const ToolResult result = runWith(hook, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(readFile(dir / "rows.csv"), allRows);
    for (const std::string& line : c.told) {
      EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n"
                                                          << result.err.substr(0, 2000);
    }
    // A flood is passed on in at most 100 lines a run.
    EXPECT_LE(count(result.err, "on-event: flood\n"), 100 * 20);
    EXPECT_EQ(linesOf(readFile(dir / "events/events.csv")).size(), 11u);
  }
}

}  // namespace
