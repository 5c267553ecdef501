#include "tools/replay_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tools/annotated_video.h"
#include "tools/live_server.h"
#include "tools/replay_option_table.h"
#include "tools/video_source.h"
#include "tracker/version.h"

namespace {

ParsedCommandLine badArguments(std::string error) {
  ParsedCommandLine parsed;
  parsed.kind = CommandLineKind::kBadArguments;
  parsed.error = std::move(error);
  return parsed;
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

// "--serve ADDR:PORT": how an option is named in a message that asks for it.
std::string withValueName(const ReplayOption& option) {
  return option.valueName ? std::string(option.name) + " " + option.valueName : option.name;
}

}  // namespace

ParsedCommandLine parseReplayCommandLine(const std::vector<std::string>& args) {
  for (const ReplayOptionRole role : {ReplayOptionRole::kHelp, ReplayOptionRole::kVersion}) {
    for (const ReplayOption& option : replayOptionTable()) {
      if (option.role == role && std::find(args.begin(), args.end(), option.name) != args.end()) {
        ParsedCommandLine parsed;
        parsed.kind =
            role == ReplayOptionRole::kHelp ? CommandLineKind::kHelp : CommandLineKind::kVersion;
        return parsed;
      }
    }
  }

  ReplayOptions options;
  bool haveVideo = false;
  std::vector<const ReplayOption*> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (arg.empty()) return badArguments("VIDEO is an empty name");
      if (haveVideo)
        return badArguments("more than one VIDEO: '" + hideCredentials(options.video) + "' and '" +
                            hideCredentials(arg) + "'");
      options.video = arg;
      haveVideo = true;
      continue;
    }
    // "--csv=FILE" as well as "--csv FILE"; only the first '=' splits, the value may hold more.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const ReplayOption* option = findReplayOption(arg.substr(0, equals));
    if (!option) return badArguments("unknown option '" + arg + "'");
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      if (!option->valueName) {
        return badArguments(std::string(option->name) + " takes no value, not '" + value + "'");
      }
      if (value.empty()) return badArguments(std::string(option->name) + " needs a value");
    } else if (option->valueName) {
      // A value that looks like an option is a forgotten value, not a file name; after '='
      // it is meant as it stands.
      if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
        return badArguments(arg + " needs a value");
      }
      value = args[++i];
    }
    // A flag said twice says the same; a value given twice is a slip, one of them lost.
    if (std::find(seen.begin(), seen.end(), option) != seen.end()) {
      if (option->valueName) return badArguments(std::string(option->name) + " given twice");
    } else {
      seen.push_back(option);
    }
    const std::string error = option->read(value, &options);
    if (!error.empty()) return badArguments(error);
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

  for (const ReplayOption& option : replayOptionTable()) {
    if (!option.needs || std::find(seen.begin(), seen.end(), &option) == seen.end()) continue;
    const ReplayOption* needed = findReplayOption(option.needs);
    if (std::find(seen.begin(), seen.end(), needed) == seen.end()) {
      return badArguments(std::string(option.name) + " needs " + withValueName(*needed));
    }
  }
  if (!options.serveAddress.empty() && options.serveTokenPath.empty() &&
      !isLocalOnlyAddress(options.serveAddress)) {
    return badArguments("--serve on " + options.serveAddress +
                        " needs --serve-token FILE (only 127.0.0.1 and [::1] serve without)");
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

namespace {

// The synopsis is wrapped to this width, as wide as the widest rows of the option list.
constexpr size_t kUsageWidth = 86;

// "[--events DIR [--event-gap SECONDS]": the parts of `option`'s bracket in the synopsis,
// with those of the options that need it inside, so that the layout can break between them.
void addSynopsisParts(const ReplayOption& option, std::vector<std::string>* parts) {
  parts->push_back("[" + withValueName(option));
  for (const ReplayOption& other : replayOptionTable()) {
    if (other.needs && option.name == std::string(other.needs)) addSynopsisParts(other, parts);
  }
  parts->back() += "]";
}

// The first line and those under it, each option of a run in brackets, wrapped to kUsageWidth.
// An option that others need starts a line, and its bracket continues one column further in.
std::string synopsis() {
  const std::string lead = "usage: target-tracker-replay VIDEO";
  const std::string indent(lead.size() - std::string("VIDEO").size(), ' ');
  std::string text = lead;
  size_t column = lead.size();
  for (const ReplayOption& option : replayOptionTable()) {
    if (option.role != ReplayOptionRole::kRun || option.needs) continue;
    std::vector<std::string> parts;
    addSynopsisParts(option, &parts);
    bool first = true;
    for (const std::string& part : parts) {
      const bool fresh = first && parts.size() > 1;
      if (fresh || column + 1 + part.size() > kUsageWidth) {
        const std::string margin = first ? indent : indent + " ";
        text += "\n" + margin + part;
        column = margin.size() + part.size();
      } else {
        text += " " + part;
        column += 1 + part.size();
      }
      first = false;
    }
  }
  text += "\n";
  for (const ReplayOption& option : replayOptionTable()) {
    if (option.role == ReplayOptionRole::kSource) {
      text += "       target-tracker-replay " + withValueName(option) + " [options as above]\n";
    }
  }
  std::string answers;
  for (const ReplayOption& option : replayOptionTable()) {
    if (option.role == ReplayOptionRole::kHelp || option.role == ReplayOptionRole::kVersion) {
      answers += (answers.empty() ? "" : " | ") + std::string(option.name);
    }
  }
  return text + "       target-tracker-replay " + answers + "\n";
}

// The rows of the option list: the option in a column of its own, its text beside it.
std::string optionRows() {
  constexpr size_t kTextColumn = 25;
  const std::string margin(kTextColumn, ' ');
  std::string text;
  for (const ReplayOption& option : replayOptionTable()) {
    for (const ReplayHelpRow& row : option.help) {
      std::string term = "  " + std::string(option.name);
      if (row.value || option.valueName)
        term += " " + std::string(row.value ? row.value : option.valueName);
      text += term;
      if (term.size() + 2 > kTextColumn) {
        text += "\n" + margin;
      } else {
        text += std::string(kTextColumn - term.size(), ' ');
      }
      for (const char* c = row.text; *c; ++c) {
        text += *c;
        if (*c == '\n') text += margin;
      }
      text += "\n";
    }
  }
  return text;
}

}  // namespace

std::string replayUsage() {
  return synopsis() +
         "\n"
         "Runs the tracker of target-tracker over every frame of VIDEO, without a window.\n"
         "VIDEO is a file or a network URL (http, https, rtsp, rtsps, rtmp, rtmps, rtmpt,\n"
         "rtmpts, rtp, srt, tcp, tls, udp, mmsh, mmst, ftp), read with FFmpeg.\n" +
         optionRows() +
         "An option's value: the next argument, or after = (--csv FILE, --csv=FILE).\n"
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
