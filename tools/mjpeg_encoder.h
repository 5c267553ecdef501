// libavcodec's MJPEG encoder with the settings of OpenCV 4.6's FFmpeg video writer, one frame
// at a time.
#ifndef TARGET_TRACKER_TOOLS_MJPEG_ENCODER_H_
#define TARGET_TRACKER_TOOLS_MJPEG_ENCODER_H_

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "tools/mjpeg_converter.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

// One frame's JPEG as the encoder gave it (a reference on libavcodec's buffer, so copies of the
// pointer share the bytes). Its pts is the frame's number in the video.
using MjpegPacket = std::shared_ptr<const AVPacket>;

// The bytes of a packet.
std::string packetBytes(const AVPacket& packet);

// What a muxer needs of an encoder's stream: its parameters and time base, copied, so that
// any thread may read them while the encoder works.
struct MjpegStream {
  std::shared_ptr<const AVCodecParameters> parameters;
  int timeBaseNum = 1, timeBaseDen = 1;
};

// What cv::VideoWriter(path, CAP_FFMPEG, MJPG, fps, size) sets up: the frame converted to
// YUVJ420P by swscale (bicubic, MjpegConverter), coded with qmin 3, a bit rate of 3 bits a pixel at
// `fps` and the writer's rate control. In kFixedQuality every frame is coded alone at `quality` (in
// libavcodec's lambda units) with no rate control: a frame that the writer's rate control
// codes at that quality comes out in the same bytes, whatever came before it.
//
// Thread safety: one thread at a time uses an object; distinct objects may run at once.
class MjpegEncoder {
 public:
  enum class Mode { kRateControlled, kFixedQuality };

  MjpegEncoder() = default;
  ~MjpegEncoder();
  MjpegEncoder(const MjpegEncoder&) = delete;
  MjpegEncoder& operator=(const MjpegEncoder&) = delete;

  // Opens the encoder for frames of `size` (even sides, at least 8x2) at `fps` frames a second.
  // On failure returns false and sets *why.
  bool open(cv::Size size, double fps, Mode mode, int quality, std::string* why);
  // Codes `frame` (8UC3, BGR, of the opened size); nullptr on failure. Frames may come in any
  // order of the video's: each is a picture of its own, timed by the muxer.
  MjpegPacket encode(const cv::Mat& frame);
  // Codes `picture`, a frame converted by an MjpegConverter; the encoder keeps no reference to
  // it. nullptr on failure.
  MjpegPacket encode(AVFrame* picture);

  // The lowest quality the rate control codes a frame at: the writer's floor, which it keeps
  // to on all but the busiest pictures.
  int floorQuality() const;
  // The quality `packet` was coded at, or -1 when the encoder did not say.
  static int packetQuality(const AVPacket& packet);

  // The stream as the AVI muxer needs it; empty parameters before open().
  MjpegStream stream() const;

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  Mode mode_ = Mode::kRateControlled;
  int quality_ = 0;
  // libavcodec refuses a time that does not follow the last one it coded, so its times are
  // the encoder's own count, whatever frames of the video it is given.
  int64_t coded_ = 0;
  // For encode(frame), made at its first call.
  std::unique_ptr<MjpegConverter> converter_;
  MjpegPicture picture_;
};

#endif  // TARGET_TRACKER_TOOLS_MJPEG_ENCODER_H_
