// What a replay counts while it runs, and the summary it closes with.
#ifndef TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_
#define TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct ReplayTally {
  int64_t cycles = 0;                       // one per frame read
  int64_t dropped = 0;                      // a camera's frames left out: tracking fell behind
  std::map<int32_t, int64_t> statusCounts;  // status after the cycle -> cycles that ended so
  std::chrono::nanoseconds trackerTime{0};  // spent inside the tracking cycle only
  std::chrono::nanoseconds wallTime{0};     // the whole run: reading, the cycles, the outputs
  std::chrono::nanoseconds cpuTime{0};      // the process's CPU time, all threads, user + system
  const char* interruptedBy = nullptr;      // the signal's name when a signal stopped the run
  bool endedEarly = false;                  // the source ended before its end

  void addCycle(int32_t status, std::chrono::nanoseconds time);
};

// Lines for standard error: the frame count, the cycles ending with status 0, 1 (detected)
// and 2 (matched), always, then any other status that occurred, the mean tracker time per
// cycle in milliseconds, the mean frame rate of the whole run and beside it the mean CPU time
// per frame in milliseconds (0 without cycles or time), the frames a camera dropped when there
// were any, for a source that ended early a line saying so and how many frames the outputs
// hold, and the same for an interrupted run.
std::string replaySummary(const ReplayTally& tally);

// The CPU time this process has used so far, all its threads, user and system.
std::chrono::nanoseconds processCpuTime();

#endif  // TARGET_TRACKER_TOOLS_REPLAY_SUMMARY_H_
