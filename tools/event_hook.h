// The program that --on-event runs at each event's start and end.
#ifndef TARGET_TRACKER_TOOLS_EVENT_HOOK_H_
#define TARGET_TRACKER_TOOLS_EVENT_HOOK_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/event_recorder.h"

// Runs of the program at once; an event that finds them all going is skipped.
constexpr int kMaxHookRuns = 4;
// A run still going after this long is ended: SIGTERM to its process group, SIGKILL 2 s later.
constexpr int kHookTimeoutSeconds = 10;
// Lines of one run's output passed on; the rest is read and dropped, and counted.
constexpr int kHookOutputLines = 100;
// Bytes of one line passed on; a longer one is cut.
constexpr size_t kHookLineBytes = 1000;

// The environment variables a run gets besides the tool's own: TARGET_TRACKER_EVENT (start or
// end), TARGET_TRACKER_EVENT_NAME, _FRAME and _TIME_MS (the start's, or the end's), _X, _Y,
// _WIDTH and _HEIGHT (the target's rectangle at the start, the union of its rectangles at the
// end), _CLIP and _PICTURE (the paths of EVENT.avi and EVENT.jpg, which exist from the end on).
// Each "NAME=value".
std::vector<std::string> hookEnvironment(const EventChange& change);

// Each run is the program alone, with no shell and no arguments, standard input /dev/null, no
// descriptor of the tool but its output pipe, in a process group of its own. Its standard output
// and error come to `log` (the tool's standard error) line by line, each after
// "target-tracker-replay: on-event: "; a failure (an exit status other than 0, a signal, the
// timeout, a program that does not start) is told there in one line and is never fatal.
//
// Thread safety: notify() and finish() are called by one thread; the runs are watched on
// threads of their own, and their lines are written to `log` whole.
class EventHook {
 public:
  EventHook(const std::string& program, std::FILE* log);
  ~EventHook();  // finish()
  EventHook(const EventHook&) = delete;
  EventHook& operator=(const EventHook&) = delete;

  // Whether `program` names a file that this process may execute; if not, *error says why in
  // one line.
  static bool canRun(const std::string& program, std::string* error);

  // Starts a run for `change` unless it is kNone; returns at once, without waiting for the
  // program. With kMaxHookRuns runs going it skips this one and tells so.
  void notify(const EventChange& change);
  // Waits for the runs going, each within its timeout.
  void finish();

  // Runs skipped so far, and runs that failed.
  int64_t skipped() const;
  int64_t failed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

#endif  // TARGET_TRACKER_TOOLS_EVENT_HOOK_H_
