// target-tracker-replay on a live network stream, served on 127.0.0.1 by Debian's ffmpeg at
// the clip's own pace: rows reach a pipe while the stream still plays, and they are the rows
// of the same frames read from the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
