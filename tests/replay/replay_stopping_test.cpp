// Ending a run early: SIGINT, SIGTERM and the other signals that end a process, on a long file
// with both outputs, and --max-frames. An interrupted run's outputs are complete files of the
// frames done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tests/support/test_video.h"
#include "tracker/target_tracker.h"

namespace {

using test_support::framesIn;

using Names = std::vector<std::string>;

constexpr int kLoops = 4;  // the sample four times over: 3180 frames, far more than a test waits

// The size of the temporary CSV beside the outputs, 0 while there is none.
uintmax_t pendingCsvSize(const ScratchDir& dir) {
  for (const std::string& name : dir.names()) {
    if (name.rfind(".target-tracker-replay-", 0) == 0 && name.size() > 8 &&
        name.substr(name.size() - 8) == ".partial") {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(dir / name, ec);
      return ec ? 0 : size;
    }
  }
  return 0;
}

class ReplayStoppingTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop " +
                                std::to_string(kLoops - 1) + " -i '" + TARGET_TRACKER_SAMPLE_VIDEO +
                                "' -c copy '" + longVideo + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  ScratchDir dir;
  const std::string longVideo = dir / "long.avi";
};

TEST_F(ReplayStoppingTest, ASignalEndsTheRunWithCompleteOutputsOfTheFramesDone) {
  const struct {
    int signal;
    const char* name;
    int exitCode;
  } cases[] = {
      {SIGINT, "SIGINT", 130},   {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129},
      {SIGQUIT, "SIGQUIT", 131}, {SIGUSR1, "SIGUSR1", 138}, {SIGUSR2, "SIGUSR2", 140},
      {SIGALRM, "SIGALRM", 142},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run;
    run.args = {longVideo, "--csv", dir / "rows.csv", "--annotate", dir / "marked.avi"};
    ToolProcess tool(REPLAY_TOOL, run);
    ASSERT_TRUE(tool.started());
    // The first block of rows has reached the temporary file: the run is well under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pendingCsvSize(dir) == 0 && tool.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tool.running()) << "the run ended before the signal";
    tool.sendSignal(c.signal);
    const ToolResult result = tool.wait();
    ASSERT_EQ(result.exitCode, c.exitCode) << result.err;

    const std::string csv = readFile(dir / "rows.csv");
    const int rows = static_cast<int>(linesOf(csv).size()) - 1;
    ASSERT_GT(rows, 0);
    EXPECT_LT(rows, 795 * kLoops);
    EXPECT_EQ(csv, oracleCsv(longVideo, TargetTracker::STAGE_MOTION, rows));
    EXPECT_EQ(framesIn(dir / "marked.avi"), rows);
    const std::vector<std::string> lines = linesOf(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "frames: " + std::to_string(rows));
    EXPECT_EQ(lines.back(), std::string("interrupted by ") + c.name + ": the outputs hold the " +
                                std::to_string(rows) + " frames done");
    EXPECT_EQ(dir.names(), (Names{"long.avi", "marked.avi", "rows.csv"}));
    std::filesystem::remove(dir / "rows.csv");
    std::filesystem::remove(dir / "marked.avi");
  }
}

// A second signal may end the run before its outputs are finished; then none of them takes
// its name, and no temporary file stays.
TEST_F(ReplayStoppingTest, ASecondSignalEndsAtOnceAndLeavesNoDebris) {
  writeFile(dir / "rows.csv", "rows of an earlier run\n");
  ToolRun run;
  run.args = {longVideo, "--csv", dir / "rows.csv", "--annotate", dir / "marked.avi"};
  ToolProcess tool(REPLAY_TOOL, run);
  ASSERT_TRUE(tool.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pendingCsvSize(dir) == 0 && tool.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(tool.running());
  tool.sendSignal(SIGTERM);
  tool.sendSignal(SIGTERM);
  const ToolResult result = tool.wait();
  if (result.signal == SIGTERM) {
    // Nearly always before anything was renamed; at worst between the renames, when the CSV
    // already had its new, complete content.
    const std::string csv = readFile(dir / "rows.csv");
    if (csv != "rows of an earlier run\n") {
      EXPECT_EQ(csv.rfind("frame,status,", 0), 0u);
      EXPECT_EQ(csv.back(), '\n');
    }
    for (const std::string& name : dir.names()) {
      EXPECT_TRUE(name == "long.avi" || name == "rows.csv" || name == "marked.avi") << name;
    }
  } else {
    // The first signal was seen and the outputs finished before the second came.
    EXPECT_EQ(result.exitCode, 143) << result.err;
    EXPECT_EQ(dir.names(), (Names{"long.avi", "marked.avi", "rows.csv"}));
  }
}

// A signal that comes once every frame is done, while the outputs are being finished, still
// says that the run was stopped. The summary picture goes to a FIFO, whose opening waits for a
// reader: the test holds the tool there.
TEST_F(ReplayStoppingTest, ASignalWhileTheOutputsAreFinishedStillEndsWith128PlusIt) {
  const std::string clip = dir / "clip.avi", fifo = dir / "summary.png";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 20, 10));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolRun run;
  run.args = {clip, "--csv", "-", "--summary-image", fifo};
  ToolProcess tool(REPLAY_TOOL, run);
  ASSERT_TRUE(tool.started());
  // The header and a row per frame: every frame is done.
  ASSERT_EQ(linesOf(tool.readLines(21, 60)).size(), 21u);
  // The tool waits in the opening of the FIFO, as the kernel says (by the name of its function
  // for that, which differs between versions).
  const std::string wchan = "/proc/" + std::to_string(tool.pid()) + "/wchan";
  const auto waitsForReader = [&wchan] {
    const std::string where = readFile(wchan);
    return where == "fifo_open" || where == "wait_for_partner";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waitsForReader() && tool.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waitsForReader()) << "the tool does not wait for the FIFO's reader: "
                                << readFile(wchan);
  tool.sendSignal(SIGINT);
  // Reading the FIFO lets the tool finish.
  const std::string png = readFile(fifo);
  const ToolResult result = tool.wait();
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  EXPECT_EQ(result.out, oracleCsv(clip, TargetTracker::STAGE_MOTION));
  EXPECT_EQ(linesOf(result.err).back(),
            "interrupted by SIGINT: the outputs hold the 20 frames done");
}

// The CSV's end of a FIFO, with the pipe made as small as the kernel allows, so that a reader
// that holds back stops the tool's writes within a few rows.
class SlowReader {
 public:
  explicit SlowReader(const std::string& fifo)
      : fd_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~SlowReader() {
    if (fd_ >= 0) close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // Reads until `lines` lines came (bounded by 60 s), `chunk` bytes at a time.
  bool readLines(size_t lines, size_t chunk = 4096) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (linesOf(text).size() < lines && std::chrono::steady_clock::now() < deadline) {
      readSome(chunk, 20);
    }
    return linesOf(text).size() >= lines;
  }
  // Reads what is left, slowly, until the writer has gone and the pipe is empty.
  void readToTheEnd(ToolProcess& tool, size_t chunk) {
    while (readSome(chunk, 5) || tool.running()) {
    }
  }

  std::string text;

 private:
  // One read of up to `chunk` bytes after waiting up to `ms` for them; false at the end.
  bool readSome(size_t chunk, int ms) {
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, ms);
    std::string buffer(chunk, '\0');
    const ssize_t n = read(fd_, buffer.data(), chunk);
    if (n > 0) text.append(buffer, 0, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  }

  const int fd_;
};

// What the kernel says the tool's run thread waits in.
std::string waitChannel(pid_t pid) {
  return readFile("/proc/" + std::to_string(pid) + "/wchan");
}

// A CSV reader slower than the run holds the run's thread in its writes, while the reader and
// the scalers fill their queues behind it. Read to the end, the rows are all there; a signal
// while frames wait in the queues ends the run with the rows of the frames done, no more.
TEST_F(ReplayStoppingTest, ASlowCsvReaderGetsEveryRowAndASignalWhileFramesWaitEndsTheRun) {
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 150, 10));
  const struct {
    const char* resize;  // or nullptr
    cv::Size size;
    bool signal;
  } cases[] = {{nullptr, {}, false},
               {"320x240", {320, 240}, false},
               {nullptr, {}, true},
               {"320x240", {320, 240}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal ? "a signal" : "to the end") + ", --resize " +
                 (c.resize ? c.resize : "none"));
    const std::string fifo = dir / "rows.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SlowReader reader(fifo);
    ASSERT_TRUE(reader.opened());
    ToolRun run;
    run.args = {c.signal ? longVideo : clip, "--csv", fifo};
    if (c.resize != nullptr) run.args.insert(run.args.end(), {"--resize", c.resize});
    ToolProcess tool(REPLAY_TOOL, run);
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(reader.readLines(6));
    if (!c.signal) {
      reader.readToTheEnd(tool, 64);
      const ToolResult result = tool.wait();
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(reader.text, oracleCsv(clip, TargetTracker::STAGE_MOTION, -1, c.size));
    } else {
      // The run's thread waits in a write to the full pipe.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto inWrite = [&] {
        const std::string where = waitChannel(tool.pid());
        // By the name of the kernel's function for that, which differs between versions.
        const auto endsWith = [&](const std::string& end) {
          return where.size() >= end.size() &&
                 where.compare(where.size() - end.size(), end.size(), end) == 0;
        };
        return endsWith("pipe_write") || endsWith("pipe_wait");
      };
      while (!inWrite() && tool.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(inWrite()) << waitChannel(tool.pid());
      tool.sendSignal(SIGINT);
      reader.readToTheEnd(tool, 4096);
      const ToolResult result = tool.wait();
      EXPECT_EQ(result.exitCode, 130) << result.err;
      const int rows = static_cast<int>(linesOf(reader.text).size()) - 1;
      EXPECT_LT(rows, 795 * kLoops);
      EXPECT_EQ(reader.text, oracleCsv(longVideo, TargetTracker::STAGE_MOTION, rows, c.size));
      EXPECT_EQ(linesOf(result.err).back(), "interrupted by SIGINT: the outputs hold the " +
                                                std::to_string(rows) + " frames done");
    }
    std::filesystem::remove(fifo);
  }
}

TEST_F(ReplayStoppingTest, MaxFramesStopsAfterThatManyFramesAndExitsZero) {
  for (int frames : {1, 37}) {
    ToolRun run;
    run.args = {longVideo, "--max-frames", std::to_string(frames), "--csv",
                "-",       "--annotate",   dir / "marked.avi"};
    const ToolResult result = runTool(REPLAY_TOOL, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, oracleCsv(longVideo, TargetTracker::STAGE_MOTION, frames));
    EXPECT_EQ(framesIn(dir / "marked.avi"), frames);
    EXPECT_EQ(linesOf(result.err)[0], "frames: " + std::to_string(frames));
  }
}

}  // namespace
