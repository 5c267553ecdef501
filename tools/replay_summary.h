// What a replay counts while it runs, and the summary it closes with.
#ifndef TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_
#define TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct ReplayTally {
  int64_t cycles = 0;                       // one per frame read
  std::map<int32_t, int64_t> statusCounts;  // status after the cycle -> cycles that ended so
  std::chrono::nanoseconds trackerTime{0};  // spent inside the tracking cycle only

  void addCycle(int32_t status, std::chrono::nanoseconds time);
};

// Lines for standard error: the frame count, the cycles ending with status 0, 1 (detected)
// and 2 (matched), always, then any other status that occurred, and the mean tracker time per
// cycle in milliseconds (0 without cycles).
std::string replaySummary(const ReplayTally& tally);

#endif  // TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_
