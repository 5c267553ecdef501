// BGR frames converted to the MJPEG encoder's input as OpenCV 4.6's FFmpeg writer converts
// them.
#ifndef TARGET_TRACKER_TOOLS_MJPEG_CONVERTER_H_
#define TARGET_TRACKER_TOOLS_MJPEG_CONVERTER_H_

#include <memory>
#include <opencv2/core.hpp>
#include <string>

class BgrToYuvj420;
struct AVFrame;
struct SwsContext;

// The encoder's picture: YUVJ420P, its planes packed in one block with no row padding, as the
// writer's picture is.
struct AVFrameFree {
  void operator()(AVFrame* frame) const;
};
using MjpegPicture = std::unique_ptr<AVFrame, AVFrameFree>;
// A picture of `size` (even sides); nullptr when out of memory.
MjpegPicture makeMjpegPicture(cv::Size size);
// The bytes of a picture's pixels at `size`.
size_t mjpegPictureBytes(cv::Size size);

// A frame of `size` (8UC3) whose rows the converter reads in place, with no copy.
cv::Mat encoderFrame(cv::Size size);

// swscale's BGR24 -> YUVJ420P, bicubic, as the writer sets it up: the bytes of one whole-frame
// call. Our own conversion (bgr_to_yuvj420.h) makes them, several times faster, in place from
// rows of any layout, where it gives the bytes of the swscale this process runs (checked once a
// process on a probe frame; never on a CPU other than x86-64, whose swscale runs other code) and
// the CPU has AVX2 (its portable loop alone is slower than swscale). Elsewhere swscale does it. The
// writer hands swscale rows aligned to 32 bytes; rows that are not go through an aligned copy, so
// that they take the same road through swscale. swscale's SIMD code reads up to 32 bytes past a
// row's end, so the last rows always go through a padded copy too: nothing past the frame's last
// pixel is read, wherever its pixels lie.
//
// Thread safety: one thread at a time uses an object; distinct objects may run at once.
class MjpegConverter {
 public:
  MjpegConverter();
  ~MjpegConverter();
  MjpegConverter(const MjpegConverter&) = delete;
  MjpegConverter& operator=(const MjpegConverter&) = delete;

  // For frames of `size` (even sides). On failure returns false and sets *why.
  bool open(cv::Size size, std::string* why);
  // Converts `frame` (8UC3, BGR, of the opened size) into `picture` (one of makeMjpegPicture's
  // at that size, made writable first if shared). False on failure.
  bool convert(const cv::Mat& frame, AVFrame* picture);

  // swscale, even where our conversion gives its bytes (tests and the benchmark compare them);
  // called before open.
  void useSwscaleOnly() { swscaleOnly_ = true; }
  // Whether the opened converter runs our conversion.
  bool TEST_usesOwnConversion() const { return own_ != nullptr; }

 private:
  bool swscaleOnly_ = false;
  std::unique_ptr<BgrToYuvj420> own_;  // our conversion, where it gives swscale's bytes
  SwsContext* context_ = nullptr;
  cv::Size size_;
  int tailRows_ = 0;  // the last rows, converted from tail_
  cv::Mat tail_;
  cv::Mat aligned_;  // the frame, when its rows are not aligned as swscale's SIMD code wants
};

#endif  // TARGET_TRACKER_TOOLS_MJPEG_CONVERTER_H_
