#include "tools/replay_options.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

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

}  // namespace

ParsedCommandLine parseReplayCommandLine(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    ParsedCommandLine parsed;
    parsed.kind = CommandLineKind::kHelp;
    return parsed;
  }
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    ParsedCommandLine parsed;
    parsed.kind = CommandLineKind::kVersion;
    return parsed;
  }

  ReplayOptions options;
  bool haveVideo = false, haveStages = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--stages" || arg == "--csv" || arg == "--annotate") {
      // A value that looks like an option is a forgotten value, not a file name.
      if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
        return badArguments(arg + " needs a value");
      }
      const std::string& value = args[++i];
      if (arg == "--stages") {
        if (haveStages) return badArguments("--stages given twice");
        if (!parseStages(value, &options.stages)) {
          return badArguments("--stages takes motion or motion,match, not '" + value + "'");
        }
        haveStages = true;
      } else if (arg == "--csv") {
        if (!options.csvPath.empty()) return badArguments("--csv given twice");
        options.csvPath = value;
      } else {
        if (!options.annotatePath.empty()) return badArguments("--annotate given twice");
        // The video is a file; standard output carries only the CSV.
        if (value == "-") return badArguments("--annotate needs a file name, not -");
        options.annotatePath = value;
      }
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return badArguments("unknown option '" + arg + "'");
    } else {
      if (arg.empty()) return badArguments("VIDEO is an empty name");
      if (haveVideo)
        return badArguments("more than one VIDEO: '" + options.video + "' and '" + arg + "'");
      options.video = arg;
      haveVideo = true;
    }
  }
  if (!haveVideo) return badArguments("no VIDEO given");
  const bool csvFile = !options.csvPath.empty() && options.csvPath != "-";
  if (csvFile && !options.annotatePath.empty() && sameFile(options.csvPath, options.annotatePath)) {
    return badArguments("--csv and --annotate name the same file");
  }
  // Replacing the video being read would lose it, most likely by a slip of the keyboard.
  if (csvFile && sameFile(options.csvPath, options.video)) {
    return badArguments("--csv names VIDEO itself");
  }
  if (!options.annotatePath.empty() && sameFile(options.annotatePath, options.video)) {
    return badArguments("--annotate names VIDEO itself");
  }

  ParsedCommandLine parsed;
  parsed.kind = CommandLineKind::kRun;
  parsed.options = options;
  return parsed;
}

std::string replayUsage() {
  return "usage: target-tracker-replay VIDEO [--stages motion|motion,match] [--csv FILE|-]\n"
         "                             [--annotate OUT.avi]\n"
         "       target-tracker-replay --help | --version\n"
         "\n"
         "Runs the tracker of target-tracker over every frame of VIDEO, without a window.\n"
         "  --stages motion        the motion stage alone (the default)\n"
         "  --stages motion,match  the template stage too, in frames where motion fails\n"
         "  --csv FILE|-           one row per frame: frame,status,x,y,width,height,match_level\n"
         "                         (- writes it to standard output)\n"
         "  --annotate OUT.avi     the frames with the program's marks, as an MJPG AVI at the\n"
         "                         source's frame rate (25 when the source has none)\n"
         "  --help                 this text\n"
         "  --version              the version line\n"
         "Progress (on a terminal) and a summary go to standard error.\n"
         "Exit status: 0 done, 1 video unreadable or output unwritable, 2 bad arguments.\n";
}

std::string replayVersionLine() {
  return std::string("target-tracker-replay ") + TARGET_TRACKER_VERSION + "\n";
}
