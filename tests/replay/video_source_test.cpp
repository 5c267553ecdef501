// Which names the replay tool hands to FFmpeg as network URLs, how it shows them, and the
// options it gives FFmpeg.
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

// A password shows nowhere: not in a URL alone, nor in a line that holds one or several.
TEST(HideCredentials, HidesThePasswordOrAUserPartWithoutOne) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://alice:s3cr3tPW@127.0.0.1:18009/cam.avi", "http://alice:***@127.0.0.1:18009/cam.avi"},
      {"rtsp://alice:p@ss@cam.local/stream1", "rtsp://alice:***@cam.local/stream1"},
      {"rtsp://alice:pw@cam.local", "rtsp://alice:***@cam.local"},
      {"http://token123@host/v.avi", "http://***@host/v.avi"},
      {"http://alice:@host/", "http://alice:***@host/"},
      {"http://host/v.avi?mail=a@b", "http://host/v.avi?mail=a@b"},
      {"http://host/a@b.avi", "http://host/a@b.avi"},
      {"http://127.0.0.1:8080/live.mkv", "http://127.0.0.1:8080/live.mkv"},
      {"Opening 'http://u:pw@h/x' for reading, then tcp://v:pw2@h:1",
       "Opening 'http://u:***@h/x' for reading, then tcp://v:***@h:1"},
      {"no URL at all, only a@b", "no URL at all, only a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hideCredentials(c.text), c.shown) << c.text;
}

// FFmpeg's read timeout in microseconds, with OpenCV's default when the user gives no options
// and after the user's options otherwise, which then win.
TEST(FfmpegCaptureOptions, AddsTheReadTimeoutToOpenCvsDefaultOrTheUsersOwn) {
  EXPECT_EQ(ffmpegCaptureOptions(nullptr, 30), "rtsp_flags;prefer_tcp|rw_timeout;30000000");
  EXPECT_EQ(ffmpegCaptureOptions("", 1), "rtsp_flags;prefer_tcp|rw_timeout;1000000");
  EXPECT_EQ(ffmpegCaptureOptions("rtsp_transport;udp", 86400),
            "rw_timeout;86400000000|rtsp_transport;udp");
}

}  // namespace
