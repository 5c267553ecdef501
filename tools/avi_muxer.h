// An AVI of MJPEG packets, written by libavformat's muxer as OpenCV 4.6's FFmpeg video writer
// sets it up, so that the same packets give the writer's file byte for byte.
#ifndef TARGET_TRACKER_TOOLS_AVI_MUXER_H_
#define TARGET_TRACKER_TOOLS_AVI_MUXER_H_

#include <cstdint>
#include <string>

#include "tools/mjpeg_encoder.h"

struct AVFormatContext;
struct AVPacket;

// Each operation returns false and sets *why (a reason, without the path) when it fails; after
// a failure the object must only be destroyed, which closes the file as it is.
//
// Thread safety: one thread at a time uses an object.
class AviMuxer {
 public:
  AviMuxer() = default;
  ~AviMuxer();
  AviMuxer(const AviMuxer&) = delete;
  AviMuxer& operator=(const AviMuxer&) = delete;

  // Opens `path` (any file name: the format is not taken from it) and writes the header of one
  // video stream, `stream`.
  bool open(const std::string& path, const MjpegStream& stream, std::string* why);
  // Appends `packet` as the file's frame number `index`, whatever number it had when coded.
  bool add(const AVPacket& packet, int64_t index, std::string* why);
  // Writes the index and the header's final sizes, and closes the file.
  bool finish(std::string* why);

 private:
  bool failed(int code, std::string* why);

  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
  int codecTimeBaseNum_ = 1, codecTimeBaseDen_ = 1;
  bool headerWritten_ = false;
};

#endif  // TARGET_TRACKER_TOOLS_AVI_MUXER_H_
