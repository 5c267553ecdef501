// target-tracker-replay: runs the live program's tracking cycle over every frame of a video
// file, a network stream or a camera, without a window or key waits, and writes what the
// tracker saw as CSV rows and, if asked, as the annotated video and a summary picture.
//
// Exit status 0 when done, 1 when the source cannot be read or an output cannot be written
// (one line on standard error says which), 2 for bad arguments (with the usage), 128 + the
// signal's number when SIGINT or SIGTERM stopped the run (its outputs are complete).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "app/frame_annotation.h"
#include "tools/annotated_video.h"
#include "tools/csv_output.h"
#include "tools/progress_bar.h"
#include "tools/replay_options.h"
#include "tools/replay_summary.h"
#include "tools/stop_signal.h"
#include "tools/summary_image.h"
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

std::string sourceName(const ReplayOptions& options) {
  return options.camera >= 0 ? "camera " + std::to_string(options.camera)
                             : "'" + options.video + "'";
}

int replay(const ReplayOptions& options) {
  const auto runStart = std::chrono::steady_clock::now();
  std::string error;
  cv::VideoCapture capture;
  const bool fromCamera = options.camera >= 0;
  if (fromCamera ? !openCamera(options.camera, &capture, &error)
                 : !openVideo(options.video, &capture, &error)) {
    return fail(error);
  }

  const bool csvWanted = !options.csvPath.empty();
  const bool annotateWanted = !options.annotatePath.empty();
  const bool summaryWanted = !options.summaryImagePath.empty();
  CsvOutput csv;
  if (csvWanted && !csv.open(options.csvPath, &error)) return fail(error);
  AnnotatedVideo annotated;
  if (annotateWanted &&
      !annotated.create(options.annotatePath, annotatedFrameRate(capture.get(cv::CAP_PROP_FPS)),
                        &error)) {
    return fail(error);
  }
  SummaryImage summary;
  if (summaryWanted && !summary.create(options.summaryImagePath, &error)) return fail(error);

  const bool resize = options.resizeWidth > 0;
  const cv::Size resizeTo(options.resizeWidth, options.resizeHeight);
  int64_t total = frameCount(capture);
  if (options.maxFrames > 0 && (total == 0 || options.maxFrames < total)) {
    total = fromCamera || total > 0 ? options.maxFrames : 0;
  }
  TargetTracker tracker(options.stages);
  cv::Mat image, scaled;
  ReplayTally tally;
  ProgressBar progress(stderr, isatty(STDERR_FILENO) == 1, total);
  std::chrono::steady_clock::time_point firstFrameAt;
  for (int64_t frame = 0; stopSignal() == 0; ++frame) {
    if (options.maxFrames > 0 && frame == options.maxFrames) break;
    capture.read(image);
    if (image.data == nullptr) break;
    // A camera's own clock starts anywhere; its frames are timed from the first one.
    double timeMs;
    if (fromCamera) {
      const auto now = std::chrono::steady_clock::now();
      if (frame == 0) firstFrameAt = now;
      timeMs = std::chrono::duration<double, std::milli>(now - firstFrameAt).count();
    } else {
      timeMs = capture.get(cv::CAP_PROP_POS_MSEC);
    }
    if (resize) cv::resize(image, scaled, resizeTo, 0, 0, cv::INTER_AREA);
    cv::Mat& seen = resize ? scaled : image;

    const auto start = std::chrono::steady_clock::now();
    target_tracker::runTrackingCycle(tracker, seen);
    tally.addCycle(tracker.status, std::chrono::steady_clock::now() - start);
    if (summaryWanted) summary.addFrame(seen, tracker);

    // The video first: its writer opens at the first frame, and a failure there should find
    // no CSV row on standard output yet.
    if (annotateWanted) {
      annotateFrame(seen, tracker);
      if (!annotated.write(seen, &error)) {
        progress.finish();
        return fail(error);
      }
    }
    if (csvWanted && !csv.writeRow(frame, tracker, timeMs, &error)) {
      progress.finish();
      return fail(error);
    }
    progress.update(frame + 1);
  }
  progress.finish();

  const int stoppedBy = stopSignal();
  if (tally.cycles == 0) {
    if (stoppedBy != 0) {
      fail(std::string("interrupted by ") + stopSignalName(stoppedBy) + " before the first frame");
      return 128 + stoppedBy;
    }
    return fail("cannot read any frame from " + sourceName(options));
  }
  // Everything is written before anything takes its name: a failed write leaves none named.
  if (csvWanted && !csv.finish(&error)) return fail(error);
  if (annotateWanted && !annotated.finish(&error)) return fail(error);
  if (summaryWanted && !summary.finish(&error)) return fail(error);
  if (csvWanted && !csv.commit(&error)) return fail(error);
  if (annotateWanted && !annotated.commit(&error)) return fail(error);
  if (summaryWanted && !summary.commit(&error)) return fail(error);
  tally.wallTime = std::chrono::steady_clock::now() - runStart;
  if (stoppedBy != 0) tally.interruptedBy = stopSignalName(stoppedBy);
  std::fputs(replaySummary(tally).c_str(), stderr);
  return stoppedBy != 0 ? 128 + stoppedBy : kExitDone;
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
    // With either variable set, OpenCV hands FFmpeg's lines to its own printer, which writes
    // to standard output, where the CSV may go; unset, FFmpeg writes its errors to standard
    // error itself.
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
  if (command.kind == CommandLineKind::kHelp || command.kind == CommandLineKind::kVersion) {
    const std::string text =
        command.kind == CommandLineKind::kHelp ? replayUsage() : replayVersionLine();
    // Checked like any output: `--help > /dev/full` must not report success.
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      return fail(std::string("cannot write standard output: ") + std::strerror(errno));
    }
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
  installStopHandlers();

  try {
    return replay(command.options);
  } catch (const cv::Exception& e) {
    // Caught only so that the unfinished outputs are removed on the way out.
    return fail(oneLine(e.what()));
  }
}
