// Which names the replay tool hands to FFmpeg as network URLs.
#include "tools/video_source.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsNetworkUrl, TakesOnlyTheNetworkProtocolsOfFfmpegFollowedByTwoSlashes) {
  const struct {
    const char* name;
    bool url;
  } cases[] = {
      {"http://127.0.0.1:8080/live.mkv", true},
      {"HTTPS://example.invalid/v.avi", true},
      {"rtsp://cam.local/stream1", true},
      {"rtmp://host/app/key", true},
      {"udp://@:1234", true},
      {"srt://host:9000", true},
      {"tcp://127.0.0.1:5000", true},
      {"file:///tmp/v.avi", false},  // a file is named as a file
      {"pipe://0", false},
      {"gopher://host/v.avi", false},
      {"concat:a.avi|b.avi", false},
      {"http:/host/v.avi", false},
      {"://host", false},
      {"1http://host", false},
      {"videos/http://x.avi", false},
      {"v.avi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNetworkUrl(c.name), c.url) << c.name;
}

}  // namespace
