// target-tracker-replay: runs the live program's tracking cycle over every frame of a video
// file, a network stream or a camera, without a window or key waits, and writes what the
// tracker saw as CSV rows and, if asked, as the annotated video and a summary picture.
//
// Exit status 0 when done, 1 when the source cannot be read or ended early or an output cannot
// be written (one line on standard error says which; the outputs that could be written are
// kept), 2 for bad arguments (with the usage), 128 + the signal's number when a stop signal
// (stop_signal.h) ended the run (its outputs are complete).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/frame_annotation.h"
#include "tools/annotated_video.h"
#include "tools/annotated_writer.h"
#include "tools/csv_output.h"
#include "tools/event_hook.h"
#include "tools/event_recorder.h"
#include "tools/ffmpeg_log.h"
#include "tools/frame_source.h"
#include "tools/live_server.h"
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
                             : "'" + hideCredentials(options.video) + "'";
}

// Where the frames of a file reached, to tell a file whose decoder stopped early from one
// whose frame count is only an estimate, or counts frames that the file leaves empty (an AVI
// may repeat a frame by an empty chunk). The last frames of a decoder's queue often come
// without a time; they are counted on from the latest time at the pace seen so far.
class FileReach {
 public:
  void add(int64_t frame, double timeMs) {
    if (!std::isfinite(timeMs)) return;
    if (first_ < 0) {
      first_ = frame;
      firstMs_ = timeMs;
    }
    if (latest_ < 0 || timeMs > latestMs_) {
      latest_ = frame;
      latestMs_ = timeMs;
    }
  }
  // The source time (ms) at the end of `frames` frames; `fps` paces them when no two times
  // were seen.
  double endMs(int64_t frames, double fps) const {
    if (latest_ < 0) return 0;
    const double step = latest_ > first_ ? (latestMs_ - firstMs_) / (latest_ - first_) : 1000 / fps;
    return latestMs_ + (frames - latest_) * step;
  }

 private:
  int64_t first_ = -1, latest_ = -1;
  double firstMs_ = 0, latestMs_ = 0;
};

// A file ends early when its decoder gives fewer frames than the file's frame count and they
// end more than this before the length the count and the frame rate give.
constexpr double kFileEndSlackMs = 1000;

int replay(const ReplayOptions& options) {
  const auto runStart = std::chrono::steady_clock::now();
  std::string error;
  const bool fromCamera = options.camera >= 0;
  // A camera drops its oldest waiting frame rather than fall behind; --resize scales on the
  // source's threads, off the run's, and the frame-only part of the cycle is done there too.
  // The annotation draws on a copy of the frame of its own: the record owns the one it adopts.
  FrameSource::Settings sourceSettings;
  sourceSettings.live = fromCamera;
  sourceSettings.scaleTo = cv::Size(options.resizeWidth, options.resizeHeight);
  sourceSettings.prepare = true;
  sourceSettings.stages = options.stages;
  sourceSettings.keepImage =
      !options.annotatePath.empty() || !options.eventsDir.empty() || !options.serveAddress.empty();
  FrameSource source(sourceSettings);
  bool opened = false;
  const std::string video = options.video;
  const int camera = options.camera, timeoutSeconds = options.timeoutSeconds;
  const bool heard = source.open(
      [video, camera, timeoutSeconds](cv::VideoCapture* capture, std::string* why) {
        return camera >= 0 ? openCamera(camera, capture, why)
                           : openVideo(video, timeoutSeconds, capture, why);
      },
      &opened, &error);
  if (!heard) {
    fail(std::string("interrupted by ") + stopSignalName(stopSignal()) + " before the first frame");
    return 128 + stopSignal();
  }
  if (!opened) return fail(error);
  cv::VideoCapture& capture = source.capture();
  const double sourceFps = capture.get(cv::CAP_PROP_FPS);
  // The rate every written video and the live view keep to: the source's when plausible.
  const double outputFps = annotatedFrameRate(sourceFps);
  const int64_t declaredFrames = frameCount(capture);

  bool csvWanted = !options.csvPath.empty();
  const bool summaryWanted = !options.summaryImagePath.empty();
  CsvOutput csv;
  if (csvWanted && !csv.open(options.csvPath, &error)) return fail(error);
  // The video and the picture are dropped on their own when they fail; the run goes on.
  std::optional<AnnotatedWriter> annotated;
  if (!options.annotatePath.empty()) {
    annotated.emplace();
    if (!annotated->create(options.annotatePath, outputFps, &error)) {
      return fail(error);
    }
  }
  std::optional<SummaryImage> summary;
  if (summaryWanted) {
    summary.emplace();
    if (!summary->create(options.summaryImagePath, &error)) return fail(error);
  }
  std::vector<std::string> failures;
  // The events too are dropped on their own when they fail.
  std::optional<EventRecorder> events;
  EventChange change;
  if (!options.eventsDir.empty()) {
    events.emplace();
    // The clips are made of the video's packets when there is a video.
    if (!events->open(
            {options.eventsDir, options.eventGapSeconds, options.preRollSeconds, outputFps},
            annotated ? &*annotated : nullptr, &error)) {
      return fail(error);
    }
  }
  const bool hookWanted = !options.onEventProgram.empty();
  EventHook hook(options.onEventProgram, stderr);
  if (hookWanted && !EventHook::canRun(options.onEventProgram, &error)) return fail(error);
  const bool serveWanted = !options.serveAddress.empty();
  LiveServer server;
  if (serveWanted) {
    LiveServer::Settings settings;
    settings.address = options.serveAddress;
    settings.port = options.servePort;
    settings.fps = outputFps;
    if (events) settings.events = events->events();
    if (!options.serveTokenPath.empty() &&
        !readServeToken(options.serveTokenPath, &settings.token, &error)) {
      return fail(error);
    }
    if (!server.start(settings, &error)) return fail(error);
    std::fprintf(stderr, "%s: serving %s\n", kProgram, server.url().c_str());
  }

  // A count made from an implausible frame rate is no estimate at all.
  int64_t total = fromCamera || plausibleFrameRate(sourceFps) ? declaredFrames : 0;
  if (options.maxFrames > 0 && (total == 0 || options.maxFrames < total)) {
    total = fromCamera || total > 0 ? options.maxFrames : 0;
  }
  // OpenCV's 0 would mean no threads; the tool's 0 is OpenCV's own default (negative).
  cv::setNumThreads(options.threads > 0 ? options.threads : -1);
  TargetTracker tracker(options.stages);
  FrameSource::Frame got;
  ReplayTally tally;
  ProgressBar progress(stderr, isatty(STDERR_FILENO) == 1, total);
  std::chrono::steady_clock::time_point firstFrameAt;
  const auto timeout = std::chrono::seconds(options.timeoutSeconds);
  bool sourceEnded = false, readTimedOut = false;
  FileReach reach;
  int64_t lastFrame = -1;
  for (int64_t done = 0; stopSignal() == 0; ++done) {
    if (options.maxFrames > 0 && done == options.maxFrames) break;
    if (!source.read(&got)) break;  // a stop signal while the source kept the reader waiting
    // A read bounded by the timeout ended it: what came after was cut off.
    if (got.took >= timeout) readTimedOut = true;
    if (got.atEnd()) {
      sourceEnded = true;
      break;
    }
    // The source's number: a camera's frames dropped while tracking fell behind leave a gap.
    const int64_t frame = got.index;
    tally.dropped += frame - lastFrame - 1;
    lastFrame = frame;
    // A camera's own clock starts anywhere; its frames are timed from the first one.
    double timeMs;
    if (fromCamera) {
      if (done == 0) firstFrameAt = got.readAt;
      timeMs = std::chrono::duration<double, std::milli>(got.readAt - firstFrameAt).count();
    } else {
      timeMs = got.posMs;
      reach.add(frame, timeMs);
    }
    const auto start = std::chrono::steady_clock::now();
    target_tracker::runTrackingCycle(tracker, std::move(got.prepared));
    tally.addCycle(tracker.status, std::chrono::steady_clock::now() - start);
    // The record's frame is only read; `seen`, the source's copy (scaled already with
    // --resize), is there when something draws on it.
    if (summary) summary->addFrame(tracker.frame, tracker);
    cv::Mat& seen = got.image;

    if (annotated || events || serveWanted) annotateFrame(seen, tracker);
    // The events write the frame for the video too (one coding for both), and leave the
    // video alone when they fail.
    const bool videoWritten = events.has_value();
    // Either way the frame is given away: nothing draws on it again, and the source reads
    // only into buffers that nobody else holds.
    if (events && !events->giveFrame(frame, timeMs, seen, tracker, &change, &error)) {
      failures.push_back(error);
      events.reset();
      change = EventChange();
      // The shared writer's failure was the video's too, and is told once.
      if (annotated && annotated->failed()) annotated.reset();
    }
    if (annotated && !videoWritten && !annotated->give(seen, timeMs, &error)) {
      failures.push_back(error);
      annotated.reset();
    }
    if (csvWanted && !csv.writeRow(frame, tracker, timeMs, &error)) {
      progress.finish();
      return fail(error);
    }
    if (serveWanted) {
      server.publishFrame(seen, frame, timeMs, tracker);
      server.publishEvent(change);
    }
    if (hookWanted) hook.notify(change);
    progress.update(done + 1);
  }
  progress.finish();

  // Why the source ended before its end, or empty.
  std::string endedEarly;
  if (sourceEnded) {
    const FfmpegNotes notes = ffmpegNotes();
    if (notes.bodyCutShort) {
      endedEarly = "the server ended the body after " + std::to_string(notes.bodyReceived) +
                   " of its " + std::to_string(notes.bodyLength) + " bytes";
    } else if (readTimedOut) {
      endedEarly = "nothing came for " + std::to_string(options.timeoutSeconds) + " s (--timeout)";
    } else if (!fromCamera && !isNetworkUrl(options.video) && tally.cycles < declaredFrames &&
               sourceFps > 0 && std::isfinite(sourceFps)) {
      const double lengthMs = 1000.0 * declaredFrames / sourceFps;
      if (reach.endMs(tally.cycles, outputFps) < lengthMs - kFileEndSlackMs) {
        endedEarly = "the decoder stopped after " + std::to_string(tally.cycles) + " of its " +
                     std::to_string(declaredFrames) + " frames (cut short or damaged)";
      }
    }
  }

  if (tally.cycles == 0) {
    const int stoppedBy = stopSignal();
    if (stoppedBy != 0) {
      fail(std::string("interrupted by ") + stopSignalName(stoppedBy) + " before the first frame");
      return 128 + stoppedBy;
    }
    return fail("cannot read any frame from " + sourceName(options) +
                (readTimedOut ? ": nothing came for " + std::to_string(options.timeoutSeconds) +
                                    " s (--timeout)"
                              : ""));
  }
  if (events && !events->finish(&change, &error)) {
    failures.push_back(error);
    events.reset();
  }
  if (serveWanted) server.publishEvent(change);
  if (hookWanted) hook.notify(change);
  // Everything is written before anything takes its name; each output that fails is dropped
  // alone, and the others are kept.
  if (csvWanted && !csv.finish(&error)) {
    failures.push_back(error);
    csvWanted = false;
  }
  // The events are done with the video's writer: it may go.
  events.reset();
  if (annotated && !annotated->finish(&error)) {
    failures.push_back(error);
    annotated.reset();
  }
  if (summary && !summary->finish(&error)) {
    failures.push_back(error);
    summary.reset();
  }
  if (csvWanted && !csv.commit(&error)) failures.push_back(error);
  if (annotated && !annotated->commit(&error)) failures.push_back(error);
  if (summary && !summary->commit(&error)) failures.push_back(error);
  // The last event's program has its say before the summary.
  if (hookWanted) hook.finish();
  // Read again: a signal during the finishing still says that the run was stopped.
  const int stoppedBy = stopSignal();
  if (!failures.empty()) {
    if (!endedEarly.empty()) fail(sourceName(options) + " ended early: " + endedEarly);
    for (const std::string& line : failures) fail(line);
    return kExitFailed;
  }
  tally.wallTime = std::chrono::steady_clock::now() - runStart;
  tally.cpuTime = processCpuTime();
  if (stoppedBy != 0) tally.interruptedBy = stopSignalName(stoppedBy);
  tally.endedEarly = !endedEarly.empty();
  std::fputs(replaySummary(tally).c_str(), stderr);
  if (stoppedBy != 0) return 128 + stoppedBy;
  if (!endedEarly.empty()) return fail(sourceName(options) + " ended early: " + endedEarly);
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
  cv::utils::logging::setLogLevel(verbose ? cv::utils::logging::LOG_LEVEL_WARNING
                                          : cv::utils::logging::LOG_LEVEL_SILENT);
  // With either variable set, OpenCV hands FFmpeg's lines to its own printer, which writes to
  // standard output, where the CSV may go. Unset, it leaves FFmpeg's log to the tool, which
  // reads what FFmpeg says about the source and prints its errors only when asked.
  unsetenv("OPENCV_FFMPEG_LOGLEVEL");
  unsetenv("OPENCV_FFMPEG_DEBUG");
  takeOverFfmpegLog(verbose);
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

  int status;
  try {
    status = replay(command.options);
  } catch (const cv::Exception& e) {
    // Caught only so that the unfinished outputs are removed on the way out.
    status = fail(hideCredentials(oneLine(e.what())));
  } catch (const std::bad_alloc&) {
    // The same for memory that the library's own structures could not get.
    status = fail("out of memory");
  }
  // A source that a signal left waiting inside FFmpeg: exit() would tear down what its reader
  // still uses. The outputs are done and standard output is flushed already.
  if (readerStuck()) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
