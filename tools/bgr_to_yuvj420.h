// BGR24 frames converted to YUVJ420P with the bytes that swscale's x86 code gives for the MJPEG
// encoder's input (bicubic, as OpenCV 4.6's FFmpeg writer sets it up), several times faster.
#ifndef TARGET_TRACKER_TOOLS_BGR_TO_YUVJ420_H_
#define TARGET_TRACKER_TOOLS_BGR_TO_YUVJ420_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// Where the three planes go; each row of a plane `step` bytes after the one above it.
struct Yuv420Planes {
  uint8_t* y;
  int yStep;
  uint8_t* u;
  int uStep;
  uint8_t* v;
  int vStep;
};

// The conversion swscale 5.1 makes from BGR24 to full-range 4:2:0 on x86: each pixel's luma in
// 15 bits taken to full range and rounded to 8 bits; the chroma of each pair of pixels in a
// row, taken to full range, then halved in height by swscale's bicubic filter (its own integer
// coefficients, the edge rows folded in), with the x86 filter's arithmetic (16-bit products
// shifted as pmulhw does) for every chroma row but the last, which swscale's C code writes.
// That x86 arithmetic is why this is not swscale's C code and differs from it in the chroma:
// the bytes are those of swscale's x86 build only, so the caller checks them against the
// swscale it runs with and keeps swscale where they differ (tools/mjpeg_converter.cpp).
//
// It reads the frame's pixels only, wherever its rows lie (a view into a larger image, rows of
// any alignment): never a byte past a row's last pixel. An AVX2 loop runs where the CPU has
// AVX2, a portable one elsewhere; both give the same bytes.
//
// Thread safety: one thread at a time uses an object; distinct objects may run at once.
class BgrToYuvj420 {
 public:
  // For frames of `size`: even sides, at least 2x2.
  explicit BgrToYuvj420(cv::Size size);

  // Converts `frame` (8UC3, BGR, of the object's size) into `planes` (the size's luma rows,
  // half as many chroma rows of half the width).
  void convert(const cv::Mat& frame, const Yuv420Planes& planes);

  // Whether convert runs the AVX2 loop.
  bool usesAvx2() const { return avx2_; }
  // The portable loop even where the CPU has AVX2 (tests and the benchmark compare them).
  void usePortableLoop() { avx2_ = false; }

 private:
  void writeChromaRow(int row, const Yuv420Planes& planes);

  cv::Size size_;
  bool avx2_ = false;
  int taps_ = 0;                       // rows the vertical chroma filter takes
  std::vector<int> firstRow_;          // per chroma row: the first source row it takes
  std::vector<int16_t> coefficients_;  // per chroma row, taps_ of them, summing to 4096
  std::vector<int16_t> chromaRows_;    // a ring of the rows' U and V in 15 bits
  int chromaWidth_ = 0;
};

#endif  // TARGET_TRACKER_TOOLS_BGR_TO_YUVJ420_H_
