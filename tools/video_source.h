// Where a replay reads its frames: a video file, a network stream or a camera.
#ifndef TARGET_TRACKER_TOOLS_VIDEO_SOURCE_H_
#define TARGET_TRACKER_TOOLS_VIDEO_SOURCE_H_

#include <opencv2/videoio.hpp>
#include <string>

// Whether `video` is a URL of a network protocol that FFmpeg reads: http, https, rtsp, rtsps,
// rtmp, rtmps, rtmpt, rtmpts, rtp, srt, tcp, tls, udp, mmsh, mmst or ftp, followed by "://".
// The scheme is matched without regard to case.
bool isNetworkUrl(const std::string& video);

// The network schemes of isNetworkUrl, comma-separated, for messages and the usage.
std::string networkSchemes();

// `text` with the password of every URL in it replaced by "***" ("http://alice:***@host/"),
// or the whole user part when it has no password, which may then be a token itself.
std::string hideCredentials(const std::string& text);

// The value for OPENCV_FFMPEG_CAPTURE_OPTIONS that gives FFmpeg a read timeout
// (rw_timeout) of `timeoutSeconds`: before the user's own options `userOptions`, which win;
// with none, with OpenCV's own default (RTSP over TCP where the server offers it).
std::string ffmpegCaptureOptions(const char* userOptions, int timeoutSeconds);

// Opens a file (any name of an existing file that is no folder) or a network URL with
// OpenCV's FFmpeg backend only, so that no other backend ever reads the name as something to
// run, such as a GStreamer pipeline. Opening, and every read after it, gives up after
// `timeoutSeconds` without data. On failure returns false and sets *error to one line naming
// the source (its credentials hidden) and the cause as well as it can be found: no such file,
// a folder, permission denied, not a video; for a URL an unknown host, a refused connection,
// the server's HTTP status as FFmpeg met it, no answer within the timeout.
bool openVideo(const std::string& video, int timeoutSeconds, cv::VideoCapture* capture,
               std::string* error);

// Opens camera device `index` (/dev/video<index>) with the V4L2 backend. On failure returns
// false and sets *error to one line naming the camera.
bool openCamera(int index, cv::VideoCapture* capture, std::string* error);

#endif  // TARGET_TRACKER_TOOLS_VIDEO_SOURCE_H_
