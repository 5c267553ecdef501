#include "tools/replay_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/annotated_video.h"
#include "tools/live_server.h"
#include "tools/video_source.h"
#include "tracker/version.h"

namespace {

ParsedCommandLine badArguments(std::string error) {
  ParsedCommandLine parsed;
  parsed.kind = CommandLineKind::kBadArguments;
  parsed.error = std::move(error);
  return parsed;
}

bool parseStages(const std::string& value, int32_t* stages) {
  if (value == "motion") {
    *stages = TargetTracker::STAGE_MOTION;
  } else if (value == "motion,match") {
    *stages = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
  } else {
    return false;
  }
  return true;
}

// A decimal number of digits only (no sign, no spaces) from `low` to `high`.
bool parseWhole(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return *value >= low && *value <= high;
}

// Seconds as digits with at most one decimal point ("2", "0.5"), from 0 to `high`.
bool parseSeconds(const std::string& text, double high, double* value) {
  if (text.empty() || text.size() > 12 || text.front() == '.' || text.back() == '.' ||
      std::count(text.begin(), text.end(), '.') > 1 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  *value = std::strtod(text.c_str(), nullptr);
  return *value <= high;
}

// ADDR:PORT, ADDR an IPv4 literal or an IPv6 one in brackets.
bool parseServe(const std::string& text, std::string* address, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int64_t number;
  if (!parseWhole(text.substr(colon + 1), 0, 65535, &number)) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  // An IP literal: a name could lead anywhere its resolver says.
  if (!isIpAddress(host)) return false;
  *address = host;
  *port = static_cast<int>(number);
  return true;
}

bool parseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find('x');
  int64_t w, h;
  if (x == std::string::npos || !parseWhole(text.substr(0, x), 1, kMaxResizeSide, &w) ||
      !parseWhole(text.substr(x + 1), 1, kMaxResizeSide, &h)) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// Whether `name` is a character device, such as /dev/null: writing it twice loses nothing.
bool isCharacterDevice(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Whether two output names reach the same file, also through different spellings.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const auto resolve = [&ec](const std::string& name) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
  };
  const std::filesystem::path pa = resolve(a), pb = resolve(b);
  if (ec) {
    return std::filesystem::path(a).lexically_normal() ==
           std::filesystem::path(b).lexically_normal();
  }
  return pa == pb;
}

bool takesValue(const std::string& arg) {
  static const char* const kWithValue[] = {
      "--stages",   "--csv",    "--annotate",    "--summary-image", "--max-frames",
      "--resize",   "--camera", "--timeout",     "--events",        "--event-gap",
      "--pre-roll", "--serve",  "--serve-token", "--on-event",      "--threads"};
  return std::find(std::begin(kWithValue), std::end(kWithValue), arg) != std::end(kWithValue);
}

}  // namespace

ParsedCommandLine parseReplayCommandLine(const std::vector<std::string>& args) {
  for (const char* word : {"--help", "--version"}) {
    if (std::find(args.begin(), args.end(), word) != args.end()) {
      ParsedCommandLine parsed;
      parsed.kind = word[2] == 'h' ? CommandLineKind::kHelp : CommandLineKind::kVersion;
      return parsed;
    }
  }

  ReplayOptions options;
  bool haveVideo = false;
  std::vector<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takesValue(arg)) {
      // A value that looks like an option is a forgotten value, not a file name.
      if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
        return badArguments(arg + " needs a value");
      }
      if (std::find(seen.begin(), seen.end(), arg) != seen.end()) {
        return badArguments(arg + " given twice");
      }
      seen.push_back(arg);
      const std::string& value = args[++i];
      int64_t number = 0;
      if (arg == "--stages") {
        if (!parseStages(value, &options.stages)) {
          return badArguments("--stages takes motion or motion,match, not '" + value + "'");
        }
      } else if (arg == "--csv") {
        options.csvPath = value;
      } else if (arg == "--max-frames") {
        if (!parseWhole(value, 1, INT64_MAX, &number)) {
          return badArguments("--max-frames takes a whole number from 1, not '" + value + "'");
        }
        options.maxFrames = number;
      } else if (arg == "--resize") {
        if (!parseSize(value, &options.resizeWidth, &options.resizeHeight)) {
          return badArguments("--resize takes WIDTHxHEIGHT such as 640x480, each from 1 to " +
                              std::to_string(kMaxResizeSide) + ", not '" + value + "'");
        }
      } else if (arg == "--timeout") {
        if (!parseWhole(value, 1, kMaxTimeoutSeconds, &number)) {
          return badArguments("--timeout takes whole seconds from 1 to " +
                              std::to_string(kMaxTimeoutSeconds) + ", not '" + value + "'");
        }
        options.timeoutSeconds = static_cast<int>(number);
      } else if (arg == "--threads") {
        if (!parseWhole(value, 0, kMaxReplayThreads, &number)) {
          return badArguments("--threads takes a whole number from 0 (OpenCV's choice) to " +
                              std::to_string(kMaxReplayThreads) + ", not '" + value + "'");
        }
        options.threads = static_cast<int>(number);
      } else if (arg == "--camera") {
        if (!parseWhole(value, 0, 9999, &number)) {
          return badArguments("--camera takes a device number such as 0, not '" + value + "'");
        }
        options.camera = static_cast<int>(number);
      } else if (arg == "--serve") {
        if (!parseServe(value, &options.serveAddress, &options.servePort)) {
          return badArguments(
              "--serve takes ADDR:PORT, ADDR an IP address such as 127.0.0.1 or [::1], PORT "
              "from 0 to 65535, not '" +
              value + "'");
        }
      } else if (arg == "--on-event") {
        options.onEventProgram = value;
      } else if (arg == "--serve-token") {
        options.serveTokenPath = value;
      } else if (arg == "--events") {
        options.eventsDir = value;
      } else if (arg == "--event-gap" || arg == "--pre-roll") {
        const bool gap = arg == "--event-gap";
        const double high = gap ? kMaxEventGapSeconds : kMaxPreRollSeconds;
        if (!parseSeconds(value, high, gap ? &options.eventGapSeconds : &options.preRollSeconds)) {
          return badArguments(arg + " takes seconds from 0 to " + std::to_string(int(high)) +
                              " such as 2 or 0.5, not '" + value + "'");
        }
      } else {
        // The video and the picture are files; standard output carries only the CSV.
        if (value == "-") return badArguments(arg + " needs a file name, not -");
        (arg == "--annotate" ? options.annotatePath : options.summaryImagePath) = value;
      }
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return badArguments("unknown option '" + arg + "'");
    } else {
      if (arg.empty()) return badArguments("VIDEO is an empty name");
      if (haveVideo)
        return badArguments("more than one VIDEO: '" + hideCredentials(options.video) + "' and '" +
                            hideCredentials(arg) + "'");
      options.video = arg;
      haveVideo = true;
    }
  }
  if (haveVideo && options.camera >= 0) return badArguments("VIDEO and --camera given; give one");
  if (!haveVideo && options.camera < 0) return badArguments("no VIDEO given (nor --camera N)");
  // Found now rather than at the first frame, after the source was opened.
  if (!options.annotatePath.empty() && options.resizeWidth > 0 &&
      !annotatedVideoFits(cv::Size(options.resizeWidth, options.resizeHeight))) {
    return badArguments("--resize " + std::to_string(options.resizeWidth) + "x" +
                        std::to_string(options.resizeHeight) +
                        " is too large for --annotate: its MJPG frames hold at most " +
                        std::to_string(kMaxAnnotatedPixels) + " pixels");
  }

  if (!options.onEventProgram.empty() && options.eventsDir.empty()) {
    return badArguments("--on-event needs --events DIR");
  }
  if (!options.serveTokenPath.empty() && options.serveAddress.empty()) {
    return badArguments("--serve-token needs --serve ADDR:PORT");
  }
  if (!options.serveAddress.empty() && options.serveTokenPath.empty() &&
      !isLocalOnlyAddress(options.serveAddress)) {
    return badArguments("--serve on " + options.serveAddress +
                        " needs --serve-token FILE (only 127.0.0.1 and [::1] serve without)");
  }
  for (const char* needsEvents : {"--event-gap", "--pre-roll"}) {
    if (options.eventsDir.empty() &&
        std::find(seen.begin(), seen.end(), needsEvents) != seen.end()) {
      return badArguments(std::string(needsEvents) + " needs --events DIR");
    }
  }

  const struct {
    const char* option;
    std::string path;
  } outputs[] = {
      {"--csv", options.csvPath == "-" ? std::string() : options.csvPath},
      {"--annotate", options.annotatePath},
      {"--summary-image", options.summaryImagePath},
      {"--events", options.eventsDir.empty() ? std::string() : options.eventsDir + "/events.csv"}};
  for (size_t a = 0; a < std::size(outputs); ++a) {
    if (outputs[a].path.empty()) continue;
    for (size_t b = a + 1; b < std::size(outputs); ++b) {
      if (!outputs[b].path.empty() && sameFile(outputs[a].path, outputs[b].path) &&
          !isCharacterDevice(outputs[a].path)) {
        return badArguments(std::string(outputs[a].option) + " and " + outputs[b].option +
                            " name the same file");
      }
    }
    // Replacing the video being read would lose it, most likely by a slip of the keyboard.
    if (haveVideo && sameFile(outputs[a].path, options.video)) {
      return badArguments(std::string(outputs[a].option) + " names VIDEO itself");
    }
  }

  ParsedCommandLine parsed;
  parsed.kind = CommandLineKind::kRun;
  parsed.options = options;
  return parsed;
}

std::string replayUsage() {
  return "usage: target-tracker-replay VIDEO [--stages motion|motion,match] [--csv FILE|-]\n"
         "                             [--annotate OUT.avi] [--summary-image FILE.png]\n"
         "                             [--max-frames N] [--resize WxH] [--timeout SECONDS]\n"
         "                             [--threads N] [--verbose]\n"
         "                             [--events DIR [--event-gap SECONDS] [--pre-roll SECONDS]]\n"
         "                             [--serve ADDR:PORT [--serve-token FILE]]\n"
         "                             [--on-event PROGRAM]\n"
         "       target-tracker-replay --camera N [options as above]\n"
         "       target-tracker-replay --help | --version\n"
         "\n"
         "Runs the tracker of target-tracker over every frame of VIDEO, without a window.\n"
         "VIDEO is a file or a network URL (http, https, rtsp, rtsps, rtmp, rtmps, rtmpt,\n"
         "rtmpts, rtp, srt, tcp, tls, udp, mmsh, mmst, ftp), read with FFmpeg.\n"
         "  --camera N             read camera device N (/dev/videoN, V4L2) instead of VIDEO\n"
         "  --stages motion        the motion stage alone (the default)\n"
         "  --stages motion,match  the template stage too, in frames where motion fails\n"
         "  --csv FILE|-           one row per frame, written as its cycle ends:\n"
         "                         frame,status,x,y,width,height,match_level,time_ms\n"
         "                         (time_ms: the frame's time in the source; for a camera the\n"
         "                         time since the first frame; - writes to standard output)\n"
         "  --annotate OUT.avi     the frames with the program's marks, as an MJPG AVI at the\n"
         "                         source's frame rate (25 when the source has none, or one\n"
         "                         outside 1 to 1000); frames\n"
         "                         of odd sides or under 8x2 are padded at the right and\n"
         "                         bottom to even sides, at least 8x2\n"
         "  --summary-image FILE.png\n"
         "                         the first frame with the target's path (green: motion\n"
         "                         stage, magenta: template stage) and a timeline strip under\n"
         "                         it (red: no target)\n"
         "  --max-frames N         stop after N frames\n"
         "  --resize WxH           scale each frame to WxH (cv::INTER_AREA) before the cycle;\n"
         "                         all outputs are then in the scaled frame's pixels. The\n"
         "                         stages are tuned for frames around 640x480: use\n"
         "                         --resize 640x480 for HD and larger sources\n"
         "  --timeout SECONDS      give up on a source that sends nothing for this long,\n"
         "                         opening or between frames (default 30)\n"
         "  --threads N            the tracking cycle's threads (default 1, the most frames\n"
         "                         per CPU second; 0: OpenCV's choice, one per core); the\n"
         "                         rows are the same at any number\n"
         "  --events DIR           a clip, a picture and a row of DIR/events.csv for each event\n"
         "                         (DIR is made if missing). An event starts at a frame that\n"
         "                         holds a target after frames without one, and ends once\n"
         "                         --event-gap seconds pass without one, or with the run.\n"
         "                         DIR/events.csv: event,start_frame,end_frame,start_time_ms,\n"
         "                         end_time_ms,frames_motion,frames_template,x,y,width,height\n"
         "                         (the union of the target's rectangles); rows of earlier\n"
         "                         runs stay. DIR/EVENT.avi: the annotated frames from\n"
         "                         --pre-roll seconds before the start to the end, as\n"
         "                         --annotate writes them; DIR/EVENT.jpg: the annotated frame\n"
         "                         of the largest rectangle. EVENT is YYYYMMDD-HHMMSS-NNNNNN,\n"
         "                         the start in UTC and the event's number in DIR\n"
         "  --event-gap SECONDS    without a target this long ends an event (default 2)\n"
         "  --pre-roll SECONDS     a clip's time before its event's start (default 2); held\n"
         "                         as JPEG in at most 48 MiB, so a large picture gets less\n"
         "  --on-event PROGRAM     run PROGRAM (no shell, no arguments) at each event's start\n"
         "                         and end, with the variables TARGET_TRACKER_EVENT=start|end,\n"
         "                         TARGET_TRACKER_EVENT_NAME, _FRAME, _TIME_MS, _X, _Y, _WIDTH,\n"
         "                         _HEIGHT, _CLIP, _PICTURE; needs --events. At most 4 at once\n"
         "                         (more are skipped), each ended after 10 s; its output comes\n"
         "                         to standard error after \"on-event: \", and a failure is told\n"
         "                         there and never ends the run\n"
         "  --serve ADDR:PORT      a live view over HTTP on that address only (an IP address;\n"
         "                         [::1] for IPv6; PORT 0 takes a free one), its URL printed\n"
         "                         on standard error: / the page, /stream.mjpg the annotated\n"
         "                         video (at most the source's frame rate), /snapshot.jpg the\n"
         "                         latest picture, /status.json the status, /events a\n"
         "                         Server-Sent Event per frame (the CSV row's fields) and per\n"
         "                         event start and end, /event/EVENT.jpg and .avi the files of\n"
         "                         --events. GET and HEAD only (405 otherwise), other paths\n"
         "                         404, a Host other than ADDR or localhost 403, more than 64\n"
         "                         viewers of /stream.mjpg and /events 503\n"
         "  --serve-token FILE     the secret that ADDR needs unless it is 127.0.0.1 or [::1]:\n"
         "                         one line of 16 to 4096 characters, sent as \"Authorization:\n"
         "                         Bearer SECRET\" or once as /?token=SECRET, which sets a\n"
         "                         cookie; otherwise 401\n"
         "  --verbose              let OpenCV and FFmpeg print their own messages too\n"
         "  --help                 this text\n"
         "  --version              the version line\n"
         "Outputs are written as .target-tracker-replay-XXXXXX.partial in their folder and\n"
         "take their names only when complete; a symbolic link is written through (the file\n"
         "it names is replaced or created), a device or FIFO is written in place. Progress\n"
         "(on a terminal) and a summary go to standard error. SIGINT, SIGTERM, SIGHUP,\n"
         "SIGQUIT, SIGUSR1, SIGUSR2 or SIGALRM ends the run after the current frame (at once\n"
         "while the source keeps it waiting), with complete outputs of the frames done; a\n"
         "second one ends it at once, with none. A source that ends early (an HTTP body\n"
         "shorter than its length, a read timed out, a file that stops more than a second\n"
         "before its length) also keeps the outputs of the frames done, and exits 1.\n"
         "Credentials in a URL are never printed (http://user:***@host/).\n"
         "Exit status: 0 done, 1 source unreadable, ended early or an output unwritable\n"
         "(each output that could be written is kept), 2 bad arguments, 128 + the signal's\n"
         "number when a signal stopped the run: 130 SIGINT, 143 SIGTERM, 129 SIGHUP.\n";
}

std::string replayVersionLine() {
  return std::string("target-tracker-replay ") + TARGET_TRACKER_VERSION + "\n";
}
