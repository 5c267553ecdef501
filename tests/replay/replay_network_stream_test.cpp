// target-tracker-replay on a live network stream, served on 127.0.0.1 by Debian's ffmpeg at
// the clip's own pace: rows reach a pipe while the stream still plays, and they are the rows
// of the same frames read from the file. Streams that end early, stall, or keep the tool
// waiting when a signal comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_http_server.h"
#include "local_port.h"
#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"

namespace {

constexpr int kFrames = 80;  // 8 s at the sample's 10 fps

TEST(ReplayNetworkStream, RowsArriveWhileTheStreamPlaysAndEqualThoseOfTheFile) {
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  const std::string cut = "ffmpeg -nostdin -loglevel error -y -i '" +
                          std::string(TARGET_TRACKER_SAMPLE_VIDEO) + "' -frames:v " +
                          std::to_string(kFrames) + " -c copy '" + clip + "'";
  ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
  const int port = freeLocalPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.mkv";

  ToolRun serve;
  serve.args = {"-nostdin", "-loglevel", "error",    "-re",     "-i", clip, "-c",
                "copy",     "-f",        "matroska", "-listen", "1",  url};
  ToolProcess server("/usr/bin/ffmpeg", serve);
  ASSERT_TRUE(server.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listensOn(port) && server.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(listensOn(port)) << "ffmpeg does not listen on " << url;

  ToolRun run;
  run.args = {url, "--csv", "-"};
  ToolProcess tool(REPLAY_TOOL, run);
  ASSERT_TRUE(tool.started());
  // The header and five rows (or a few more, as one read brings them), well before the
  // stream's end.
  const std::string early = tool.readLines(6, 60);
  ASSERT_GE(linesOf(early).size(), 6u) << early;
  ASSERT_LT(linesOf(early).size(), static_cast<size_t>(kFrames / 2)) << early;
  EXPECT_TRUE(server.running()) << "the stream ended before the first rows came";
  EXPECT_TRUE(tool.running());

  const ToolResult result = tool.wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, oracleCsv(clip, TargetTracker::STAGE_MOTION));
  EXPECT_EQ(linesOf(result.out).size(), static_cast<size_t>(kFrames + 1));
}

}  // namespace

// Streams that end before their end: the rows of the frames done are kept, the summary and
// one line say that the source ended early, and the run exits 1.
namespace {

const std::string kSample = TARGET_TRACKER_SAMPLE_VIDEO;
constexpr size_t kStallAfter = 3000000;  // bytes of the sample before a server stalls

// The sample served whole in its Content-Length, of which only `sent` bytes come; then the
// connection closes, or stays open without another byte.
LocalHttpServer::Reply partOfTheSample(size_t sent, bool holdOpen) {
  const std::string video = readFile(kSample);
  LocalHttpServer::Reply reply;
  reply.head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-msvideo\r\nContent-Length: " +
               std::to_string(video.size());
  reply.body = video.substr(0, sent);
  reply.holdOpen = holdOpen;
  return reply;
}

std::string lastLine(const std::string& text) {
  const std::vector<std::string> lines = linesOf(text);
  return lines.empty() ? "" : lines.back();
}

TEST(ReplayStreamEndingEarly, ABodyShorterThanItsLengthOrAReadThatTimesOutFailsAndKeepsTheRows) {
  const size_t cut = 3500000;
  const struct {
    const char* what;
    bool holdOpen;
    std::string why;
    const char* resize;  // or nullptr: the read's time and its end pass the scalers too
    cv::Size size;
  } cases[] = {
      {"the server closes the connection",
       false,
       "the server ended the body after 3500000 of its " +
           std::to_string(std::filesystem::file_size(kSample)) + " bytes",
       nullptr,
       {}},
      {"the server stalls", true, "nothing came for 1 s (--timeout)", nullptr, {}},
      {"the server stalls", true, "nothing came for 1 s (--timeout)", "320x240", {320, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.resize ? ", --resize" : ""));
    ScratchDir dir;
    // The frames that the bytes which came hold, as the same bytes in a file give them.
    writeFile(dir / "cut.avi", readFile(kSample).substr(0, cut));
    const std::string expected =
        oracleCsv(dir / "cut.avi", TargetTracker::STAGE_MOTION, -1, c.size);
    const int rows = static_cast<int>(linesOf(expected).size()) - 1;
    ASSERT_GT(rows, 0);

    LocalHttpServer server([&](const std::string&) { return partOfTheSample(cut, c.holdOpen); });
    ASSERT_GT(server.port(), 0);
    ToolRun run;
    run.args = {server.url("/vtest.avi"), "--csv", dir / "rows.csv", "--timeout", "1"};
    if (c.resize != nullptr) run.args.insert(run.args.end(), {"--resize", c.resize});
    ToolProcess tool(REPLAY_TOOL, run);
    ASSERT_TRUE(tool.started());
    const std::optional<ToolResult> result = tool.waitFor(std::chrono::seconds(120));
    ASSERT_TRUE(result) << "the tool did not end within 120 s";
    EXPECT_EQ(result->exitCode, 1) << result->err;
    EXPECT_EQ(readFile(dir / "rows.csv"), expected);
    EXPECT_EQ(lastLine(result->err),
              "target-tracker-replay: '" + server.url("/vtest.avi") + "' ended early: " + c.why);
    const std::vector<std::string> lines = linesOf(result->err);
    ASSERT_GE(lines.size(), 2u) << result->err;
    EXPECT_EQ(lines[0], "frames: " + std::to_string(rows));
    EXPECT_EQ(lines[lines.size() - 2], "the source ended early: the outputs hold the " +
                                           std::to_string(rows) + " frames done");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"cut.avi", "rows.csv"}));
  }
}

// A signal while the source keeps the tool waiting (the server never answers, or stalls after
// part of the video) ends the run at once, not when the timeout of an hour runs out; with
// --resize too, whose scalers wait for the reader meanwhile.
TEST(ReplayStreamEndingEarly, ASignalWhileTheSourceKeepsTheToolWaitingEndsTheRun) {
  const struct {
    const char* what;
    bool answer;  // part of the sample, or nothing at all
    int signal;
    int exitCode;
    const char* name;
    const char* resize;  // or nullptr
    cv::Size size;
  } cases[] = {
      {"no answer to the request", false, SIGTERM, 143, "SIGTERM", nullptr, {}},
      {"no answer to the request", false, SIGINT, 130, "SIGINT", nullptr, {}},
      {"a stall after part of the video", true, SIGINT, 130, "SIGINT", nullptr, {}},
      {"a stall after part of the video", true, SIGHUP, 129, "SIGHUP", nullptr, {}},
      {"no answer to the request", false, SIGINT, 130, "SIGINT", "320x240", {320, 240}},
      {"a stall after part of the video", true, SIGTERM, 143, "SIGTERM", "320x240", {320, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.name + (c.resize ? ", --resize" : ""));
    ScratchDir dir;
    LocalHttpServer server([&](const std::string&) {
      if (c.answer) return partOfTheSample(kStallAfter, true);
      LocalHttpServer::Reply silence;
      silence.holdOpen = true;
      return silence;
    });
    ASSERT_GT(server.port(), 0);
    ToolRun run;
    run.args = {server.url("/vtest.avi"), "--csv",     "-",   "--annotate",
                dir / "marked.avi",       "--timeout", "3600"};
    if (c.resize != nullptr) run.args.insert(run.args.end(), {"--resize", c.resize});
    ToolProcess tool(REPLAY_TOOL, run);
    ASSERT_TRUE(tool.started());
    // The request came, and everything the server had to give went out.
    ASSERT_TRUE(server.waitForReplies(1, std::chrono::seconds(60)));
    if (c.answer) {
      // The rows of all the frames that came but the last, whose end the tool still awaits.
      writeFile(dir / "cut.avi", readFile(kSample).substr(0, kStallAfter));
      const size_t rows =
          linesOf(oracleCsv(dir / "cut.avi", TargetTracker::STAGE_MOTION, -1, c.size)).size();
      std::filesystem::remove(dir / "cut.avi");
      const std::string early = tool.readLines(rows - 1, 60);
      ASSERT_EQ(linesOf(early).size(), rows - 1) << "the tool did not get to the stall";
    }
    ASSERT_TRUE(tool.running());
    tool.sendSignal(c.signal);
    // Far less than the hour the tool would otherwise wait.
    const std::optional<ToolResult> result = tool.waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(result) << "the signal did not end the run within 60 s";
    EXPECT_EQ(result->exitCode, c.exitCode) << result->err;
    if (c.answer) {
      const std::string& csv = result->out;
      const int rows = static_cast<int>(linesOf(csv).size()) - 1;
      EXPECT_GT(rows, 0);
      EXPECT_EQ(csv, oracleCsv(kSample, TargetTracker::STAGE_MOTION, rows, c.size));
      EXPECT_EQ(lastLine(result->err), std::string("interrupted by ") + c.name +
                                           ": the outputs hold the " + std::to_string(rows) +
                                           " frames done");
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"marked.avi"}));
    } else {
      EXPECT_EQ(result->err, std::string("target-tracker-replay: interrupted by ") + c.name +
                                 " before the first frame\n");
      EXPECT_TRUE(dir.names().empty());
    }
  }
}

}  // namespace
