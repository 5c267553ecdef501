#include "tools/replay_summary.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "tracker/target_tracker.h"

void ReplayTally::addCycle(int32_t status, std::chrono::nanoseconds time) {
  ++cycles;
  ++statusCounts[status];
  trackerTime += time;
}

std::string replaySummary(const ReplayTally& tally) {
  std::map<int32_t, int64_t> counts = tally.statusCounts;
  // The three outcomes a cycle can have are listed even when they never happened.
  counts.emplace(0, 0);
  counts.emplace(TargetTracker::STATUS_DETECTED, 0);
  counts.emplace(TargetTracker::STATUS_MATCHED, 0);

  std::string text;
  char line[128];
  std::snprintf(line, sizeof line, "frames: %" PRId64 "\n", tally.cycles);
  text += line;
  for (const auto& [status, count] : counts) {
    const char* meaning = status == 0                                ? " (no target)"
                          : status == TargetTracker::STATUS_DETECTED ? " (detected)"
                          : status == TargetTracker::STATUS_MATCHED  ? " (matched)"
                                                                     : "";
    std::snprintf(line, sizeof line, "status %" PRId32 "%s: %" PRId64 " cycles\n", status, meaning,
                  count);
    text += line;
  }
  const double meanMs =
      tally.cycles > 0
          ? std::chrono::duration<double, std::milli>(tally.trackerTime).count() / tally.cycles
          : 0.0;
  std::snprintf(line, sizeof line, "mean tracker time per cycle: %.3f ms\n", meanMs);
  text += line;
  const double seconds = std::chrono::duration<double>(tally.wallTime).count();
  const double cpuMs = std::chrono::duration<double, std::milli>(tally.cpuTime).count();
  std::snprintf(line, sizeof line, "mean frame rate: %.1f fps (%.3f ms CPU per frame)\n",
                seconds > 0 ? tally.cycles / seconds : 0.0,
                tally.cycles > 0 ? cpuMs / tally.cycles : 0.0);
  text += line;
  if (tally.dropped > 0) {
    std::snprintf(line, sizeof line,
                  "%" PRId64 " frames dropped: tracking fell behind the camera\n", tally.dropped);
    text += line;
  }
  if (tally.endedEarly) {
    std::snprintf(line, sizeof line,
                  "the source ended early: the outputs hold the %" PRId64 " frames done\n",
                  tally.cycles);
    text += line;
  }
  if (tally.interruptedBy != nullptr) {
    std::snprintf(line, sizeof line,
                  "interrupted by %s: the outputs hold the %" PRId64 " frames done\n",
                  tally.interruptedBy, tally.cycles);
    text += line;
  }
  return text;
}

std::chrono::nanoseconds processCpuTime() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
