// target-tracker-replay on a disk that fills up during the run: exit 1, one line naming the
// output, earlier outputs untouched, nothing half-written under any name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "small_disk.h"
#include "tracker/target_tracker.h"

namespace {

using Names = std::vector<std::string>;

// Lists each entry whatever its name, so a leftover temporary file shows up too. Directory
// iteration has no set order; the sort lets the result be compared with a literal list.
Names namesIn(const std::string& folder) {
  Names names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kClipFrames = 60;  // about 4 MB of annotated 768x576 MJPG frames

// A clip of the sample and a 2 MiB disk of its own (a tmpfs), which the clip's annotated video
// overflows; skipped where no tmpfs can be mounted.
class ReplayFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, kClipFrames, 10));
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  }

  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  const std::string disk = dir / "disk";
  SmallDisk small{disk, 2 << 20};
};

TEST_F(ReplayFullDisk, AnyOutputThatDoesNotFitFailsTheRunAndSparesTheEarlierOnes) {
  const std::string avi = disk + "/out.avi", csv = disk + "/out.csv";
  writeFile(avi, "video of an earlier run");
  writeFile(csv, "rows of an earlier run\n");
  const struct {
    const char* what;
    bool fillFirst;  // no room left before the run starts
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {"the video fills the disk", false, {clip, "--annotate", avi}, avi},
      {"the video fills the disk, the CSV goes to stdout",
       false,
       {clip, "--csv", "-", "--annotate", avi},
       avi},
      {"the CSV finds the disk full", true, {clip, "--csv", csv}, csv},
      {"the video finds the disk full", true, {clip, "--annotate", avi}, avi},
      {"the summary picture finds the disk full",
       true,
       {clip, "--summary-image", disk + "/summary.png"},
       disk + "/summary.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fillFirst) fillDisk(disk + "/filler");
    ToolRun run;
    run.args = c.args;
    const ToolResult result = runTool(REPLAY_TOOL, run);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::vector<std::string> lines = linesOf(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0],
              "target-tracker-replay: cannot write '" + c.named + "': No space left on device");
    EXPECT_EQ(readFile(avi), "video of an earlier run");
    EXPECT_EQ(readFile(csv), "rows of an earlier run\n");
    Names expected{"out.avi", "out.csv"};
    if (c.fillFirst) expected = {"filler", "out.avi", "out.csv"};
    EXPECT_EQ(namesIn(disk), expected);
    std::filesystem::remove(disk + "/filler");
  }
}

// Each output stands alone: the video that fills its disk is dropped, and the CSV and the
// summary picture elsewhere are whole; the run still exits 1.
TEST_F(ReplayFullDisk, AVideoThatDoesNotFitCostsNoOtherOutput) {
  const std::string avi = disk + "/out.avi";
  ToolRun run;
  run.args = {clip,         "--csv", dir / "rows.csv", "--summary-image", dir / "summary.png",
              "--annotate", avi};
  const ToolResult result = runTool(REPLAY_TOOL, run);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err,
            "target-tracker-replay: cannot write '" + avi + "': No space left on device\n");
  EXPECT_EQ(readFile(dir / "rows.csv"), oracleCsv(clip, TargetTracker::STAGE_MOTION));
  EXPECT_EQ(readFile(dir / "summary.png").substr(0, 4), "\x89PNG");
  EXPECT_TRUE(namesIn(disk).empty());
}

}  // namespace
