/*
 * Turns option values typed as text into fields of a ReplayOptions, and keeps the table that ties
 * each option's name to its reader, help rows and man page paragraph. A caller finds an entry with
 * findReplayOption and hands the value to the entry's reader, which passes numbers, sizes and
 * addresses through a strict parser and returns either "" or a full error sentence. The entries of
 * --help and --version have a null reader, so it has to be tested before it is called. An entry's
 * needed option is only data here: no reader checks it. A reader may already have changed its
 * field when it refuses a value, so the options count only after an empty return.
 */
#include "tools/replay_option_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tools/live_server.h"

namespace {

// A decimal number of digits only (no sign, no spaces) from `low` to `high`.
bool parseWhole(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  // The length limit keeps the conversion below from overflowing: the largest text of 18 digits,
  // 999999999999999999, is under the int64_t maximum of about 9.22e18. It counts leading zeros
  // too, so 19 characters are refused even when the number is small.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Here `value` is still untouched. Signs, spaces, hex prefixes and trailing text all end here,
    // so strtoll never sees input that it would skip over or stop in.
    return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  // Both ends are included. The number is stored before it is compared, so after false `value` may
  // hold one that is out of range; callers may use it only after true. With the range 1 to 9999,
  // "0042" gives 42 (base 10, never octal) and passes, while "0" stores 0 and fails.
  return *value >= low && *value <= high;
}

// Seconds as digits with at most one decimal point ("2", "0.5"), from 0 to `high`.
bool parseSeconds(const std::string& text, double high, double* value) {
  // The empty test has to come first, as front() and back() need a character. A digit is required
  // on both sides of the point: "0.5" and "2" pass, ".5", "2." and "1.2.3" do not. With digits and
  // a point alone let through, strtod cannot meet a sign, an exponent, "inf" or "nan".
  if (text.empty() || text.size() > 12 || text.front() == '.' || text.back() == '.' ||
      std::count(text.begin(), text.end(), '.') > 1 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    // Refused on its form: `value` keeps what it held before.
    return false;
  }
  *value = std::strtod(text.c_str(), nullptr);
  // No lower bound is tested because a text without a sign cannot be negative. As in parseWhole,
  // the number is already stored when this returns false.
  return *value <= high;
}

// ADDR:PORT, ADDR an IPv4 literal or an IPv6 one in brackets.
bool parseServe(const std::string& text, std::string* address, int* port) {
  // The last colon is the one before the port, since an IPv6 address holds colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080". Searching from the front would cut inside the
  // brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int64_t number;
  if (!parseWhole(text.substr(colon + 1), 0, 65535, &number)) return false;
  // More than two characters means that something stands between the brackets, so "[]" does not
  // enter this branch.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // The brackets belong to the command line's notation only; the address is checked and stored
    // without them, "[::1]" as "::1".
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is ambiguous: "::1" would split at its last colon into host
    // ":" and port 1. The colon left in the host gives it away.
    return false;
  }
  // An IP literal: a name could lead anywhere its resolver says.
  if (!isIpAddress(host)) return false;
  *address = host;
  *port = static_cast<int>(number);
  // Both results are set only after the last check, so a refused text leaves the address and the
  // port as they were.
  return true;
}

// WIDTHxHEIGHT with a small 'x', each side a whole number from 1 to kMaxResizeSide. "640x480" is
// cut at index 3 into "640" and "480".
bool parseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find('x');
  int64_t w, h;
  // The npos test must stay first: npos + 1 wraps to 0, and the second substr would then take the
  // whole text as the height. A second 'x' needs no test of its own, because in "640x480x2" the
  // height part is "480x2", which parseWhole refuses.
  if (x == std::string::npos || !parseWhole(text.substr(0, x), 1, kMaxResizeSide, &w) ||
      !parseWhole(text.substr(x + 1), 1, kMaxResizeSide, &h)) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  // Width and height go through locals, so they change together or not at all.
  return true;
}

// Like the other readers, it has the signature of ReplayOption::read, so the table can hold it as
// a plain function pointer.
std::string readCamera(const std::string& value, ReplayOptions* options) {
  int64_t number;
  if (!parseWhole(value, 0, 9999, &number)) {
    return "--camera takes a device number such as 0, not '" + value + "'";
  }
  // The cast loses nothing, as parseWhole has held the number to 9999 at most.
  options->camera = static_cast<int>(number);
  return "";
}

// Compares the whole value with the two accepted spellings, so "match" alone, "match,motion" or a
// space after the comma is refused. A further choice also needs its place in the entry's value
// name, help rows and man page text.
std::string readStages(const std::string& value, ReplayOptions* options) {
  if (value == "motion") {
    options->stages = TargetTracker::STAGE_MOTION;
  } else if (value == "motion,match") {
    // The stages are bit flags joined into one mask.
    options->stages = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
  } else {
    // Reached before any assignment, so a refused value leaves the stages as they were.
    return "--stages takes motion or motion,match, not '" + value + "'";
  }
  return "";
}

// A path or a program, taken as it stands.
template <std::string ReplayOptions::*kField>
std::string readText(const std::string& value, ReplayOptions* options) {
  // The field is a template argument, so each use in the table is a function of its own that fits
  // the reader pointer without carrying any data. No value is refused: an empty one is stored too,
  // and "-" is kept as typed for the code that opens the output.
  options->*kField = value;
  return "";
}

// The video and the picture are files; standard output carries only the CSV.
template <std::string ReplayOptions::*kField, const char* kOption>
std::string readFileName(const std::string& value, ReplayOptions* options) {
  // Only the exact text "-" is refused; a name that merely begins with a dash passes, and so does
  // an empty one.
  if (value == "-") return std::string(kOption) + " needs a file name, not -";
  options->*kField = value;
  return "";
}
// Named arrays, because a string literal cannot be a template argument, while an array with static
// storage can. readFileName puts the text into its error message, so each has to match the name in
// its table entry.
constexpr char kAnnotate[] = "--annotate";
constexpr char kSummaryImage[] = "--summary-image";

// Parses straight into the field, with no local and no cast, as maxFrames is itself an int64_t.
// After a refused "0" the field therefore holds 0.
std::string readMaxFrames(const std::string& value, ReplayOptions* options) {
  // INT64_MAX means no limit beyond parseWhole's own of 18 digits.
  if (!parseWhole(value, 1, INT64_MAX, &options->maxFrames)) {
    return "--max-frames takes a whole number from 1, not '" + value + "'";
  }
  return "";
}

std::string readResize(const std::string& value, ReplayOptions* options) {
  // On a refusal neither side is changed, since parseSize sets both only at its end.
  if (!parseSize(value, &options->resizeWidth, &options->resizeHeight)) {
    return "--resize takes WIDTHxHEIGHT such as 640x480, each from 1 to " +
           std::to_string(kMaxResizeSide) + ", not '" + value + "'";
  }
  return "";
}

// Whole seconds only: "0.5" is refused, unlike for the options read through parseSeconds. 0 is out
// of range as well, so it cannot serve as a way to turn the timeout off.
std::string readTimeout(const std::string& value, ReplayOptions* options) {
  int64_t number;
  if (!parseWhole(value, 1, kMaxTimeoutSeconds, &number)) {
    // The limit in the message comes from the constant used in the check, so the two cannot drift
    // apart. The man page text in the table spells the range out and has to be changed by hand.
    return "--timeout takes whole seconds from 1 to " + std::to_string(kMaxTimeoutSeconds) +
           ", not '" + value + "'";
  }
  options->timeoutSeconds = static_cast<int>(number);
  return "";
}

std::string readThreads(const std::string& value, ReplayOptions* options) {
  int64_t number;
  // 0 is let through as a value with a meaning of its own, leaving the number to OpenCV; it does
  // not mean no threads.
  if (!parseWhole(value, 0, kMaxReplayThreads, &number)) {
    return "--threads takes a whole number from 0 (OpenCV's choice) to " +
           std::to_string(kMaxReplayThreads) + ", not '" + value + "'";
  }
  options->threads = static_cast<int>(number);
  return "";
}

// The value is left unnamed because a flag has none; the parameter is there to fit the reader
// pointer. It cannot fail.
std::string readVerbose(const std::string&, ReplayOptions* options) {
  options->verbose = true;
  return "";
}

// Builds the error sentence shared by the two options that take seconds; `option` is the name as
// typed.
std::string secondsError(const char* option, double high, const std::string& value) {
  // int() drops a fraction and keeps to_string from printing a double with six decimals, as in
  // "60.000000". The message is exact only while the limits are whole numbers.
  return std::string(option) + " takes seconds from 0 to " + std::to_string(int(high)) +
         " such as 2 or 0.5, not '" + value + "'";
}

std::string readEventGap(const std::string& value, ReplayOptions* options) {
  // The number goes straight into the field, so one above the limit is stored even though an error
  // is returned. 0 is accepted.
  if (!parseSeconds(value, kMaxEventGapSeconds, &options->eventGapSeconds)) {
    return secondsError("--event-gap", kMaxEventGapSeconds, value);
  }
  return "";
}

// Works as readEventGap does, with a limit of its own. That --events must be given too is stated
// in the table entry and not tested here.
std::string readPreRoll(const std::string& value, ReplayOptions* options) {
  if (!parseSeconds(value, kMaxPreRollSeconds, &options->preRollSeconds)) {
    return secondsError("--pre-roll", kMaxPreRollSeconds, value);
  }
  return "";
}

std::string readServe(const std::string& value, ReplayOptions* options) {
  // Checks the form of the address and the port's range only; nothing is opened or bound.
  // "[::1]:0" stores "::1" and 0, while "localhost:80" is refused, being a name and not an IP
  // address.
  if (!parseServe(value, &options->serveAddress, &options->servePort)) {
    return "--serve takes ADDR:PORT, ADDR an IP address such as 127.0.0.1 or [::1], PORT from 0 "
           "to 65535, not '" +
           value + "'";
  }
  return "";
}

using Role = ReplayOptionRole;

// Each entry: name, value name, role, the option it needs, reader, --help rows (their text
// from the 25th column on, one string per row), man page paragraph in roff.
std::vector<ReplayOption> makeTable() {
  // clang-format off
  return {
      {"--camera", "N", Role::kSource, nullptr, readCamera,
       {{nullptr, "read camera device N (/dev/videoN, V4L2) instead of VIDEO"}},
       R"(reads camera device
.I N
(V4L2, e.g. 0 for
.IR /dev/video0 )
instead of
.IR VIDEO .
A camera that does not exist ends the run with one line naming it, exit
status 1.
)"},
      {"--stages", "motion|motion,match", Role::kRun, nullptr, readStages,
       {{"motion", "the motion stage alone (the default)"},
        {"motion,match", "the template stage too, in frames where motion fails"}},
       R"(the stages that the tracker runs:
.B motion
(the default, as in the live program) is the motion stage alone;
.B motion,match
also runs the template stage in frames where motion fails.
)"},
      {"--csv", "FILE|-", Role::kRun, nullptr, readText<&ReplayOptions::csvPath>,
       {{nullptr,
         "one row per frame, written as its cycle ends:\n"
         "frame,status,x,y,width,height,match_level,time_ms\n"
         "(time_ms: the frame's time in the source; for a camera the\n"
         "time since the first frame; - writes to standard output)"}},
       R"(writes one header line and one row per frame (see
.BR "CSV COLUMNS" ).
.B \-\-csv \-
writes them to standard output, which then carries nothing else.
Each row is written as soon as its frame is done, and flushed at once when
the output is standard output, a pipe or a terminal.
)"},
      {"--annotate", "OUT.avi", Role::kRun, nullptr,
       readFileName<&ReplayOptions::annotatePath, kAnnotate>,
       {{nullptr,
         "the frames with the program's marks, as an MJPG AVI at the\n"
         "source's frame rate (25 when the source has none, or one\n"
         "outside 1 to 1000); frames of odd sides or under 8x2\n"
         "are padded at the right and bottom to even sides, at\n"
         "least 8x2"}},
       R"(writes every frame with the live program's marks (the target rectangle,
"Target Lost", "Match Cfdlevl:N") as an MJPG AVI at the source's frame rate
(25 when the source reports none, or one outside 1 to 1000 frames a second,
as an MPEG\-TS reports its 90 kHz clock; the progress bar then shows no
total either).
The frames are coded on up to 8 threads, one a core the process may run on
and as many as 512 MiB allow at 8 bytes a pixel each (8 up to 3840x2160);
an encoder holds about 8 bytes a pixel on a camera's pictures and up to 17
on noise. Besides, at most 128 MiB of frames (one at least) wait for them.
)"},
      {"--summary-image", "FILE.png", Role::kRun, nullptr,
       readFileName<&ReplayOptions::summaryImagePath, kSummaryImage>,
       {{nullptr,
         "the first frame with the target's path (green: motion\n"
         "stage, magenta: template stage) and a timeline strip under\n"
         "it (red: no target)"}},
       R"(writes one picture of the run: the first frame with the target's path drawn
over it (the rectangle centres joined in the order of the frames, one colour
for the motion stage and another for the template stage, stretches without a
target left out), above a thin timeline with one column per frame coloured
by its status.
It has the width of the frames.
)"},
      {"--max-frames", "N", Role::kRun, nullptr, readMaxFrames,
       {{nullptr, "stop after N frames"}},
       R"(stops after
.I N
frames (exit status 0).
)"},
      {"--resize", "WxH", Role::kRun, nullptr, readResize,
       {{nullptr,
         "scale each frame to WxH (cv::INTER_AREA) before the cycle;\n"
         "all outputs are then in the scaled frame's pixels. The\n"
         "stages are tuned for frames around 640x480: use\n"
         "--resize 640x480 for HD and larger sources"}},
       R"(scales every frame to
.I W
by
.I H
pixels (OpenCV's
.BR INTER_AREA )
before its cycle.
The CSV, the annotated video and the summary picture are then in the pixels
of the scaled frame.
The stages' fixed sizes suit frames of about 640x480;
.B \-\-resize 640x480
is the choice for HD and larger sources.
With
.BR \-\-annotate ,
a size of more than 264000000 pixels (after padding to even sides) is refused
(exit status 2): FFmpeg's MJPG writer opens for no larger frame.
)"},
      {"--timeout", "SECONDS", Role::kRun, nullptr, readTimeout,
       {{nullptr,
         "give up on a source that sends nothing for this long,\n"
         "opening or between frames (default 30)"}},
       R"(gives up on a source that sends nothing for
.I SECONDS
(1 to 86400, default 30), while it opens or between frames: OpenCV's open and
read timeouts and FFmpeg's
.BR rw_timeout .
A source silent from the start fails (exit status 1); one that falls silent
later has ended early (see
.BR "EARLY ENDS" ).
)"},
      {"--threads", "N", Role::kRun, nullptr, readThreads,
       {{nullptr,
         "the tracking cycle's threads (default 1, the most frames\n"
         "per CPU second; 0: OpenCV's choice, one per core); the\n"
         "rows are the same at any number"}},
       R"(runs the tracking cycle on
.I N
threads (OpenCV's
.BR cv::setNumThreads );
.B 0
leaves the number to OpenCV (one per core).
The default, 1, gives the most frames per CPU second at 768x576, 1920x1080 and
3840x2160 on a 15-core machine: the frame-only work is prepared on the read
side's threads and decoding sets the pace, so more threads only cost CPU time.
The rows are the same at any number of threads.
)"},
      {"--verbose", nullptr, Role::kRun, nullptr, readVerbose,
       {{nullptr, "let OpenCV and FFmpeg print their own messages too"}},
       R"(lets FFmpeg's own log lines through to standard error; without it the tool
alone speaks there.
)"},
      {"--events", "DIR", Role::kRun, nullptr, readText<&ReplayOptions::eventsDir>,
       {{nullptr,
         "a clip, a picture and a row of DIR/events.csv for each event\n"
         "(DIR is made if missing). An event starts at a frame that\n"
         "holds a target after frames without one, and ends once\n"
         "--event-gap seconds pass without one, or with the run.\n"
         "DIR/events.csv: event,start_frame,end_frame,start_time_ms,\n"
         "end_time_ms,frames_motion,frames_template,x,y,width,height\n"
         "(the union of the target's rectangles); rows of earlier\n"
         "runs stay. DIR/EVENT.avi: the annotated frames from\n"
         "--pre-roll seconds before the start to the end, as\n"
         "--annotate writes them; DIR/EVENT.jpg: the annotated frame\n"
         "of the largest rectangle. EVENT is YYYYMMDD-HHMMSS-NNNNNN,\n"
         "the start in UTC and the event's number in DIR"}},
       R"(keeps a clip, a picture and a row of
.I DIR/events.csv
for each event (the folder is made if it is missing; rows of earlier runs in
it stay, and later events add to them).
An event starts at a frame that holds a target (status 1 or 2) after frames
without one, and ends at the first frame
.B \-\-event\-gap
seconds or more after the last frame that held one, or with the run, also one
stopped by a signal.
.I DIR/EVENT.avi
holds the annotated frames from
.B \-\-pre\-roll
seconds before the start to the end, as an MJPG AVI at the source's frame
rate; from the start on they are the frames that
.B \-\-annotate
writes, and the pre\-roll's frames went once more through the JPEG in which
they were held.
.I DIR/EVENT.jpg
is the annotated frame in which the target's rectangle was largest.
.I EVENT
is
.IR YYYYMMDD\-HHMMSS\-NNNNNN :
the start in UTC and the event's number in the folder, so names sort by time.
Each file takes its name complete, like every output.
)"},
      {"--event-gap", "SECONDS", Role::kRun, "--events", readEventGap,
       {{nullptr, "without a target this long ends an event (default 2)"}},
       R"(how long without a target ends an event (default 2; 0 to 3600; a decimal
number such as 0.5).
)"},
      {"--pre-roll", "SECONDS", Role::kRun, "--events", readPreRoll,
       {{nullptr,
         "a clip's time before its event's start (default 2); held\n"
         "as JPEG in at most 48 MiB, so a large picture gets less"}},
       R"(how much of the time before an event's start its clip holds (default 2; 0 to
60).
The frames are held as the annotated video's own JPEG in at most 48 MiB,
whatever their size: about 640 frames of 768x576 video, 8 of 4K noise; when
the bytes run out the oldest go first, and a large picture gets a shorter
pre\-roll.
)"},
      {"--on-event", "PROGRAM", Role::kRun, "--events",
       readText<&ReplayOptions::onEventProgram>,
       {{nullptr,
         "run PROGRAM (no shell, no arguments) at each event's start\n"
         "and end, with the variables TARGET_TRACKER_EVENT=start|end,\n"
         "TARGET_TRACKER_EVENT_NAME, _FRAME, _TIME_MS, _X, _Y, _WIDTH,\n"
         "_HEIGHT, _CLIP, _PICTURE; needs --events. At most 4 at once\n"
         "(more are skipped), each ended after 10 s; its output comes\n"
         "to standard error after \"on-event: \", and a failure is told\n"
         "there and never ends the run"}},
       R"(runs
.I PROGRAM
at each event's start and end (needs
.BR \-\-events ),
with no shell and no arguments, standard input
.IR /dev/null ,
no descriptor of the tool but its output, in a process group of its own, and
the tool's environment with
.B TARGET_TRACKER_EVENT
set to
.B start
or
.BR end ,
and
.BR TARGET_TRACKER_EVENT_NAME ,
.B _FRAME
and
.B _TIME_MS
(of the start, or of the end),
.BR _X ,
.BR _Y ,
.B _WIDTH
and
.B _HEIGHT
(the rectangle at the start; at the end the union of the event's rectangles),
.B _CLIP
and
.B _PICTURE
(the paths of the event's files, which exist from the end on).
The tool never waits for it: at most 4 run at once and an event that finds 4
going is skipped and counted; each is ended after 10 s (SIGTERM to its group,
SIGKILL 2 s later).
Its output comes to standard error line by line after
.RB \(dq on\-event: \(dq,
at most 100 lines a run of at most 1000 bytes each; a failure (exit status,
signal, timeout, a program that does not start) is told in one line and never
ends the run.
)"},
      {"--serve", "ADDR:PORT", Role::kRun, nullptr, readServe,
       {{nullptr,
         "a live view over HTTP on that address only (an IP address;\n"
         "[::1] for IPv6; PORT 0 takes a free one), its URL printed\n"
         "on standard error: / the page, /stream.mjpg the annotated\n"
         "video (at most the source's frame rate), /snapshot.jpg the\n"
         "latest picture, /status.json the status, /events a\n"
         "Server-Sent Event per frame (the CSV row's fields) and per\n"
         "event start and end, /event/EVENT.jpg and .avi the files of\n"
         "--events. GET and HEAD only (405 otherwise), other paths\n"
         "404, a Host other than ADDR or localhost 403, more than 64\n"
         "viewers of /stream.mjpg and /events 503"}},
       R"(serves a live view over HTTP on that address and no other:
.I ADDR
an IPv4 address, or an IPv6 one in brackets
.RB ( [::1] );
.I PORT
0 takes a free one.
The URL is printed on standard error at the start.
See
.BR "LIVE VIEW" .
)"},
      {"--serve-token", "FILE", Role::kRun, "--serve",
       readText<&ReplayOptions::serveTokenPath>,
       {{nullptr,
         "the secret that ADDR needs unless it is 127.0.0.1 or [::1]:\n"
         "one line of 16 to 4096 characters, sent as \"Authorization:\n"
         "Bearer SECRET\" or once as /?token=SECRET, which sets a\n"
         "cookie; otherwise 401"}},
       R"(the secret that an
.I ADDR
other than 127.0.0.1 and ::1 needs (the run is refused without it): one line
of 16 to 4096 visible ASCII characters other than
.BR ; ,
.BR , ,
.B \(dq
and
.BR \e .
It is read from the file, never from the command line, and never printed.
)"},
      {"--help", nullptr, Role::kHelp, nullptr, nullptr,
       {{nullptr, "this text"}},
       R"(prints the usage on standard output and exits 0; it wins over every other
argument.
)"},
      {"--version", nullptr, Role::kVersion, nullptr, nullptr,
       {{nullptr, "the version line"}},
       R"(prints
.B target\-tracker\-replay
and the version number on standard output and exits 0.
)"},
  };
  // clang-format on
}

}  // namespace

// The language runs the initialisation of a local static once, even when several threads make the
// first call together, and it does not depend on the order in which other globals are set up.
const std::vector<ReplayOption>& replayOptionTable() {
  // Const and never resized after this, so references and pointers to its entries stay good until
  // the statics are destroyed at exit.
  static const std::vector<ReplayOption> table = makeTable();
  return table;
}

// Goes through the table from the front; with so few entries no index is needed. Names have to
// match whole: "--event" does not find "--events", and "--csv=out.csv" finds nothing, so the
// caller has to split off a value first.
const ReplayOption* findReplayOption(const std::string& name) {
  const std::vector<ReplayOption>& table = replayOptionTable();
  const auto found = std::find_if(table.begin(), table.end(), [&name](const ReplayOption& option) {
    // One side is a std::string, so this compares characters and not pointers.
    return name == option.name;
  });
  // The pointer leads into the static table: the caller must not free it, and it stays valid
  // between calls.
  return found == table.end() ? nullptr : &*found;
}
