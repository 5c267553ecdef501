// target-tracker-replay: runs the live program's tracking cycle over every frame of a video
// file, without a window or key waits, and writes what the tracker saw as CSV rows and, if
// asked, as the annotated video.
//
// Exit status 0 when done, 1 when the video cannot be read or an output cannot be written
// (one line on standard error says which), 2 for bad arguments (with the usage).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "app/frame_annotation.h"
#include "tools/annotated_video.h"
#include "tools/csv_output.h"
#include "tools/progress_bar.h"
#include "tools/replay_options.h"
#include "tools/replay_summary.h"
#include "tools/video_source.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

const char kProgram[] = "target-tracker-replay";
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return kExitFailed;
}

int64_t frameCount(const cv::VideoCapture& capture) {
  const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
  return std::isfinite(count) && count > 0 ? static_cast<int64_t>(count) : 0;
}

int replay(const ReplayOptions& options) {
  std::string error;
  cv::VideoCapture capture;
  if (!openVideo(options.video, &capture, &error)) return fail(error);

  const bool csvWanted = !options.csvPath.empty();
  const bool annotateWanted = !options.annotatePath.empty();
  CsvOutput csv;
  if (csvWanted && !csv.open(options.csvPath, &error)) return fail(error);
  AnnotatedVideo annotated;
  if (annotateWanted &&
      !annotated.create(options.annotatePath, annotatedFrameRate(capture.get(cv::CAP_PROP_FPS)),
                        &error)) {
    return fail(error);
  }

  TargetTracker tracker(options.stages);
  cv::Mat image;
  ReplayTally tally;
  ProgressBar progress(stderr, isatty(STDERR_FILENO) == 1, frameCount(capture));
  for (int64_t frame = 0;; ++frame) {
    capture.read(image);
    if (image.data == nullptr) break;

    const auto start = std::chrono::steady_clock::now();
    target_tracker::runTrackingCycle(tracker, image);
    tally.addCycle(tracker.status, std::chrono::steady_clock::now() - start);

    // The video first: its writer opens at the first frame, and a failure there should find
    // no CSV row on standard output yet.
    if (annotateWanted) {
      annotateFrame(image, tracker);
      if (!annotated.write(image, &error)) {
        progress.finish();
        return fail(error);
      }
    }
    if (csvWanted && !csv.writeRow(frame, tracker, &error)) {
      progress.finish();
      return fail(error);
    }
    progress.update(frame + 1);
  }
  progress.finish();

  if (tally.cycles == 0) return fail("cannot read any frame from '" + options.video + "'");
  // Everything is written before anything takes its name: a failed write leaves none named.
  if (csvWanted && !csv.finish(&error)) return fail(error);
  if (annotateWanted && !annotated.finish(&error)) return fail(error);
  if (csvWanted && !csv.commit(&error)) return fail(error);
  if (annotateWanted && !annotated.commit(&error)) return fail(error);
  std::fputs(replaySummary(tally).c_str(), stderr);
  return kExitDone;
}

// OpenCV's messages span several lines; the failure is told in one.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// OpenCV logs every backend it tries, and FFmpeg every failed connection, in lines of their
// own; the tool speaks for itself unless --verbose asks for theirs too.
void setLibraryLogs(bool verbose) {
  if (verbose) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);
    // OpenCV then hands FFmpeg's lines to its own printer, which writes to standard output.
    unsetenv("OPENCV_FFMPEG_LOGLEVEL");
    unsetenv("OPENCV_FFMPEG_DEBUG");
  } else {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Read once, when OpenCV first uses FFmpeg: -8 is AV_LOG_QUIET.
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ParsedCommandLine command =
      parseReplayCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (command.kind == CommandLineKind::kHelp) {
    std::fputs(replayUsage().c_str(), stdout);
    return kExitDone;
  }
  if (command.kind == CommandLineKind::kVersion) {
    std::fputs(replayVersionLine().c_str(), stdout);
    return kExitDone;
  }
  if (command.kind == CommandLineKind::kBadArguments) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, command.error.c_str(), replayUsage().c_str());
    return kExitUsage;
  }
  setLibraryLogs(command.options.verbose);
  // A reader that goes away (`| head`) makes the next write fail, which drops the unfinished
  // outputs on the way out, instead of killing the process with them left behind.
  signal(SIGPIPE, SIG_IGN);

  try {
    return replay(command.options);
  } catch (const cv::Exception& e) {
    // Caught only so that the unfinished outputs are removed on the way out.
    return fail(oneLine(e.what()));
  }
}
