// The command line of target-tracker-replay.
#ifndef TARGET_TRACKER_TOOLS_REPLAY_OPTIONS_H_
#define TARGET_TRACKER_TOOLS_REPLAY_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tracker/target_tracker.h"

// How long a source may stay silent, opening or between frames, unless --timeout says.
constexpr int kDefaultTimeoutSeconds = 30;
// The largest --timeout, a day.
constexpr int kMaxTimeoutSeconds = 86400;
// The tracking cycle's threads unless --threads says otherwise: one gives the most frames per
// CPU second at every measured frame size (docs/performance-notes.md).
constexpr int kDefaultReplayThreads = 1;
// The most --threads takes.
constexpr int kMaxReplayThreads = 1024;

// What one replay run is asked to do.
struct ReplayOptions {
  std::string video;                             // a file or a network URL, unless camera >= 0
  int camera = -1;                               // camera device number, or -1 for VIDEO
  int32_t stages = TargetTracker::STAGE_MOTION;  // the tracker's enabled stages
  std::string csvPath;                           // empty: no CSV; "-": standard output
  std::string annotatePath;                      // empty: no annotated video
  std::string summaryImagePath;                  // empty: no summary picture
  int64_t maxFrames = 0;                         // stop after this many frames; 0: no limit
  int resizeWidth = 0, resizeHeight = 0;         // scale every frame to this size; 0: don't
  int timeoutSeconds = kDefaultTimeoutSeconds;   // give up on a source silent for this long
  bool verbose = false;                          // let OpenCV and FFmpeg log too
  std::string eventsDir;                         // empty: no events recorded
  double eventGapSeconds = 2;                    // without a target this long ends an event
  double preRollSeconds = 2;                     // a clip's frames before its event's start
  std::string serveAddress;                      // empty: no live view; else an IP literal
  int servePort = 0;                             // 0: a free port
  std::string serveTokenPath;                    // the file of the live view's secret
  std::string onEventProgram;                    // run at each event's start and end
  int threads = kDefaultReplayThreads;           // the cycle's threads; 0: OpenCV's choice
};

enum class CommandLineKind { kRun, kHelp, kVersion, kBadArguments };

struct ParsedCommandLine {
  CommandLineKind kind = CommandLineKind::kBadArguments;
  ReplayOptions options;  // meaningful for kRun only
  std::string error;      // one line saying what is wrong, for kBadArguments only
};

// The largest side --resize takes.
constexpr int kMaxResizeSide = 16384;

// The bounds of --event-gap and --pre-roll.
constexpr double kMaxEventGapSeconds = 3600;
constexpr double kMaxPreRollSeconds = 60;

// Parses the arguments after the program name, by the options of replay_option_table.h.
// "--help" anywhere asks for the usage and wins over everything else, then "--version".
// Otherwise exactly one source, VIDEO or --camera N, and at most one of each option that takes
// a value, its value in the next argument (neither empty nor starting with "--") or after '='
// in the same one ("--csv=FILE", not empty); a flag takes none. Each value as its option's
// reader takes it: --stages motion|motion,match, --csv FILE|-, --annotate OUT.avi,
// --summary-image FILE.png, --max-frames N (from 1), --resize WxH (sides from 1 to
// kMaxResizeSide; with --annotate also a frame that annotatedVideoFits), --timeout SECONDS
// (from 1 to kMaxTimeoutSeconds), --threads N (from 0 to kMaxReplayThreads), the flag
// --verbose. The outputs must be different files (devices such as /dev/null aside, which take
// any number of writers), and none may be VIDEO. --events DIR, with --event-gap SECONDS (0 to
// kMaxEventGapSeconds) and --pre-roll SECONDS (0 to kMaxPreRollSeconds) that need it; SECONDS
// a decimal number such as 2 or 0.5. --serve ADDR:PORT (an IPv4 literal or a bracketed IPv6
// one, PORT 0 to 65535) and --serve-token FILE, which a non-loopback ADDR needs. --on-event
// PROGRAM, which needs --events. Of several options that lack the one they need, the first in
// the table is told.
ParsedCommandLine parseReplayCommandLine(const std::vector<std::string>& args);

// The usage text made from the option table, several lines, ending in a line feed.
std::string replayUsage();

// "target-tracker-replay X.Y.Z" and a line feed, X.Y.Z the project's version.
std::string replayVersionLine();

#endif  // TARGET_TRACKER_TOOLS_REPLAY_OPTIONS_H_
