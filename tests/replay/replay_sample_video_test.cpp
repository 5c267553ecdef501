// The replay tool over the whole sample video gives, row for row, the CSV of the plain-call
// cycle, with the motion stage alone and with the template stage as well.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"

namespace {

struct StageCase {
  const char* stages;
  int32_t bits;
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << "--stages " << c.stages;
}

class ReplaySampleVideoTest : public testing::TestWithParam<StageCase> {};

TEST_P(ReplaySampleVideoTest, CsvEqualsThePlainCallCycle) {
  ScratchDir dir;
  ToolRun run;
  run.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--stages", GetParam().stages, "--csv",
              dir / "rows.csv"};
  const ToolResult result = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const std::string expected = oracleCsv(TARGET_TRACKER_SAMPLE_VIDEO, GetParam().bits);
  // Both outcomes of each stage occur, so that the comparison covers them.
  std::map<int32_t, int64_t> counts = statusCounts(expected);
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[TargetTracker::STATUS_DETECTED], 0);
  if (GetParam().bits & TargetTracker::STAGE_MATCH) {
    EXPECT_GT(counts[TargetTracker::STATUS_MATCHED], 0);
  }
  EXPECT_EQ(readFile(dir / "rows.csv"), expected);
}

INSTANTIATE_TEST_SUITE_P(Stages, ReplaySampleVideoTest,
                         testing::Values(StageCase{"motion", TargetTracker::STAGE_MOTION},
                                         StageCase{"motion,match", TargetTracker::STAGE_MOTION |
                                                                       TargetTracker::STAGE_MATCH}),
                         [](const testing::TestParamInfo<StageCase>& info) {
                           return info.param.bits == TargetTracker::STAGE_MOTION ? "Motion"
                                                                                 : "MotionAndMatch";
                         });

}  // namespace
