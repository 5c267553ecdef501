// The texts the replay tool writes: CSV rows, the progress line, the closing summary, and the
// frame rate it gives the annotated video.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tools/annotated_video.h"
#include "tools/csv_rows.h"
#include "tools/progress_bar.h"
#include "tools/replay_summary.h"
#include "tracker/target_tracker.h"

namespace {

// Calls the functions that make the replay tool's texts directly, with hand-made values, and
// compares what they return with literal strings, so spacing, rounding and line order are all
// pinned. No process runs and no video is read. The row, progress and frame rate tests loop over
// tables of cases, while the summary tests fill a ReplayTally and compare the whole text, or split
// it with linesOfText when only some lines matter. The split takes off the newlines, and a closing
// newline adds no empty entry, so back() is the last printed line.
std::vector<std::string> linesOfText(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CsvRows, HeaderNamesTheColumnsInOrder) {
  EXPECT_EQ(csvHeader(), "frame,status,x,y,width,height,match_level,time_ms\n");
}

struct RowCase {
  // 64 bits wide, because one case uses frame 5000000000, which a 32-bit count cannot hold.
  int64_t frame;
  int32_t status;
  cv::Rect rect;
  int32_t matchLevel;
  // NaN stands for a frame without a time. Otherwise trailing zeros go and long fractions are
  // rounded: 100.0 gives 100 and 333.6666666 gives 333.667.
  double timeMs;
  const char* row;
};

TEST(CsvRows, RowHoldsFrameStatusTargetRectAndMatchLevel) {
  const RowCase cases[] = {
      {0, 0, cv::Rect(0, 0, 0, 0), 0, 0.0, "0,0,0,0,0,0,0,0\n"},
      {1, TargetTracker::STATUS_DETECTED, cv::Rect(624, 231, 70, 105), 0, 100.0,
       "1,1,624,231,70,105,0,100\n"},
      {794, TargetTracker::STATUS_MATCHED, cv::Rect(12, 34, 56, 78), 219, 79400.0,
       "794,2,12,34,56,78,219,79400\n"},
      // A rejected search leaves 999 with status 0; the rectangle may start off the frame.
      {10, 0, cv::Rect(-4, -2, 0, 0), 999, 333.6666666, "10,0,-4,-2,0,0,999,333.667\n"},
      {5000000000LL, 3, cv::Rect(1, 2, 3, 4), -1, -40.5, "5000000000,3,1,2,3,4,-1,-40.5\n"},
      // A source without times leaves the column empty.
      {2, 0, cv::Rect(0, 0, 0, 0), 0, std::numeric_limits<double>::quiet_NaN(), "2,0,0,0,0,0,0,\n"},
  };
  for (const RowCase& c : cases) {
    // A new tracker per case, so that no field is carried over from the row before.
    TargetTracker tracker;
    tracker.status = c.status;
    tracker.targetRect = c.rect;
    tracker.lastRect = cv::Rect(7, 7, 7, 7);  // must not be what the row reports
    tracker.matchLevel = c.matchLevel;
    EXPECT_EQ(csvRow(c.frame, tracker, c.timeMs), c.row);
  }
}

struct ProgressCase {
  int64_t done, total;
  double seconds;
  const char* line;
};

TEST(ProgressLine, ShowsBarCountRateAndTimeLeftWhenTheTotalIsKnown) {
  // The bar has 24 cells and rounds down: 399 of 400 is 23.94 cells, drawn as 23, so it is full
  // only at the end. The time left is the remaining frames over the rate so far, rounded up: 300
  // frames at 50 fps are 0:06, and the last 0.02 s still show as 0:01. With no frame done there is
  // no rate, hence the question mark.
  const ProgressCase cases[] = {
      {0, 795, 0.0, "[------------------------] 0/795 frames, 0.0 fps, ? left"},
      {100, 400, 2.0, "[######------------------] 100/400 frames, 50.0 fps, 0:06 left"},
      {399, 400, 7.98, "[#######################-] 399/400 frames, 50.0 fps, 0:01 left"},
      {400, 400, 8.0, "[########################] 400/400 frames, 50.0 fps, 0:00 left"},
      {1, 100000, 1.0, "[------------------------] 1/100000 frames, 1.0 fps, 27:46:39 left"},
      {30, 600, 10.0, "[#-----------------------] 30/600 frames, 3.0 fps, 3:10 left"},
      // No total, or a total that the video outgrew: count, rate and time elapsed.
      {120, 0, 4.0, "120 frames, 30.0 fps, 0:04 elapsed"},
      {120, -1, 4.0, "120 frames, 30.0 fps, 0:04 elapsed"},
      {801, 795, 3.0, "801 frames, 267.0 fps, 0:03 elapsed"},
      {0, 0, 0.0, "0 frames, 0.0 fps, 0:00 elapsed"},
      {90000, 0, 3600.5, "90000 frames, 25.0 fps, 1:00:01 elapsed"},
  };
  for (const ProgressCase& c : cases) {
    EXPECT_EQ(progressLine(c.done, c.total, c.seconds), c.line)
        << c.done << "/" << c.total << " in " << c.seconds << " s";
  }
}

TEST(ReplaySummary, CountsEachStatusAndAveragesTheTrackerTime) {
  ReplayTally tally;
  using std::chrono::microseconds;
  // Eight cycles of 1500 us and one of 2500 us make 14500 us, over 9 cycles 1.611 ms. Nine frames
  // in 300 ms are 30.0 fps, and 4567 us of CPU time over 9 frames is 0.507 ms.
  for (int32_t status : {0, 1, 1, 2, 2, 2, 0, 1}) tally.addCycle(status, microseconds(1500));
  tally.addCycle(1, microseconds(2500));
  tally.wallTime = std::chrono::milliseconds(300);
  tally.cpuTime = std::chrono::microseconds(4567);
  EXPECT_EQ(replaySummary(tally),
            "frames: 9\n"
            "status 0 (no target): 2 cycles\n"
            "status 1 (detected): 4 cycles\n"
            "status 2 (matched): 3 cycles\n"
            "mean tracker time per cycle: 1.611 ms\n"
            "mean frame rate: 30.0 fps (0.507 ms CPU per frame)\n");
  tally.interruptedBy = "SIGINT";
  EXPECT_EQ(linesOfText(replaySummary(tally)).back(),
            "interrupted by SIGINT: the outputs hold the 9 frames done");
  // Cleared first, so that the last line can only come from endedEarly.
  tally.interruptedBy = nullptr;
  tally.endedEarly = true;
  EXPECT_EQ(linesOfText(replaySummary(tally)).back(),
            "the source ended early: the outputs hold the 9 frames done");
}

TEST(ReplaySummary, ListsStatusesThatNeverHappenedAndOnesThatShouldNot) {
  ReplayTally tally;
  // A status above 2 gets a line only once it has happened, while 0 to 2 are listed even at zero.
  // The wall time stays unset here, and the rate must then read 0.0.
  tally.addCycle(3, std::chrono::milliseconds(4));
  EXPECT_EQ(replaySummary(tally),
            "frames: 1\n"
            "status 0 (no target): 0 cycles\n"
            "status 1 (detected): 0 cycles\n"
            "status 2 (matched): 0 cycles\n"
            "status 3: 1 cycles\n"
            "mean tracker time per cycle: 4.000 ms\n"
            "mean frame rate: 0.0 fps (0.000 ms CPU per frame)\n");
  // With no cycles at all, the means must print as zero and not as the result of a division by
  // zero.
  EXPECT_EQ(replaySummary(ReplayTally()),
            "frames: 0\n"
            "status 0 (no target): 0 cycles\n"
            "status 1 (detected): 0 cycles\n"
            "status 2 (matched): 0 cycles\n"
            "mean tracker time per cycle: 0.000 ms\n"
            "mean frame rate: 0.0 fps (0.000 ms CPU per frame)\n");
}

// A camera's drops get a line of their own, after the rates and before how the run ended.
TEST(ReplaySummary, SaysHowManyFramesTheCameraDroppedWhenItDroppedAny) {
  ReplayTally tally;
  for (int i = 0; i < 4; ++i) tally.addCycle(0, std::chrono::milliseconds(1));
  tally.dropped = 17;
  tally.interruptedBy = "SIGTERM";
  const std::vector<std::string> lines = linesOfText(replaySummary(tally));
  // Frames, three statuses, tracker time, rate, drops and ending make eight lines. The assertion
  // also guards the indexes below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5].rfind("mean frame rate: ", 0), 0u);
  EXPECT_EQ(lines[6], "17 frames dropped: tracking fell behind the camera");
  EXPECT_EQ(lines[7], "interrupted by SIGTERM: the outputs hold the 4 frames done");
}

// A rate outside 1 to 1000 is no rate: an MPEG-TS reports its 90 kHz clock.
TEST(AnnotatedFrameRate, KeepsTheSourceRateAndFallsBackTo25WhenThereIsNoneOrNonePlausible) {
  // Both limits belong to the accepted range: 1.0 and 1000.0 are kept, 0.5 and 1000.5 become 25.
  const struct {
    double reported, written;
  } cases[] = {
      {10.0, 10.0},
      {29.97, 29.97},
      {1.0, 1.0},
      {1000.0, 1000.0},
      {0.5, 25.0},
      {1000.5, 25.0},
      {90000.0, 25.0},
      {0.0, 25.0},
      {-1.0, 25.0},
      {std::numeric_limits<double>::quiet_NaN(), 25.0},
      {std::numeric_limits<double>::infinity(), 25.0},
  };
  for (const auto& c : cases) EXPECT_EQ(annotatedFrameRate(c.reported), c.written) << c.reported;
}

}  // namespace
