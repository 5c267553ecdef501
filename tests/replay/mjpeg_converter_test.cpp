// MjpegConverter: the writer's swscale conversion in one call, byte for byte, whatever the rows'
// layout, and never a read past the frame's last pixel; with our conversion and with swscale.
#include "tools/mjpeg_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "tests/support/test_images.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

using test_support::noiseImage;

// The picture's three planes, packed.
std::string planes(const AVFrame& picture) {
  std::string bytes;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? picture.width : picture.width / 2;
    const int height = plane == 0 ? picture.height : (picture.height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      bytes.append(reinterpret_cast<const char*>(picture.data[plane] + y * picture.linesize[plane]),
                   width);
    }
  }
  return bytes;
}

// What the writer gets: one swscale call over rows aligned and padded as encoderFrame's.
std::string writersPicture(const cv::Mat& frame) {
  cv::Mat rows = encoderFrame(frame.size());
  frame.copyTo(rows);
  SwsContext* context =
      sws_getContext(frame.cols, frame.rows, AV_PIX_FMT_BGR24, frame.cols, frame.rows,
                     AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  MjpegPicture picture = makeMjpegPicture(frame.size());
  const uint8_t* data[1] = {rows.data};
  const int steps[1] = {static_cast<int>(rows.step[0])};
  sws_scale(context, data, steps, 0, frame.rows, picture->data, picture->linesize);
  sws_freeContext(context);
  return planes(*picture);
}

std::string converted(const cv::Mat& frame, bool swscale) {
  MjpegConverter converter;
  if (swscale) converter.useSwscaleOnly();
  std::string why;
  EXPECT_TRUE(converter.open(frame.size(), &why)) << why;
  MjpegPicture picture = makeMjpegPicture(frame.size());
  EXPECT_TRUE(converter.convert(frame, picture.get()));
  // A second frame through the same converter comes out as the first did.
  EXPECT_TRUE(converter.convert(frame, picture.get()));
  return planes(*picture);
}

TEST(MjpegConverter, GivesTheWritersPictureForEveryLayoutOfTheRows) {
  const cv::Size sizes[] = {{8, 2}, {10, 6}, {32, 4}, {64, 64}, {638, 480}, {768, 576}};
  for (const cv::Size size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const cv::Mat frame = noiseImage(size, size.area());
    const std::string expected = writersPicture(frame);
    // Rows as the converter reads them in place, packed rows of any width, rows that start
    // off the alignment.
    cv::Mat aligned = encoderFrame(size);
    frame.copyTo(aligned);
    const cv::Mat packed = frame.clone();
    cv::Mat wide(size.height, size.width + 3, CV_8UC3, cv::Scalar(7, 8, 9));
    const cv::Mat shifted = wide(cv::Rect(1, 0, size.width, size.height));
    frame.copyTo(shifted);
    for (const bool swscale : {false, true}) {
      SCOPED_TRACE(swscale ? "swscale" : "ours where it applies");
      EXPECT_TRUE(converted(aligned, swscale) == expected);
      EXPECT_TRUE(converted(packed, swscale) == expected);
      EXPECT_TRUE(converted(shifted, swscale) == expected);
    }
  }
}

#if defined(__x86_64__)
// The probe of a process finds our conversion equal to the swscale it runs, on every x86-64
// with AVX2.
TEST(MjpegConverter, RunsOurConversionOnX86_64WithAvx2) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: swscale converts";
  MjpegConverter converter;
  std::string why;
  ASSERT_TRUE(converter.open(cv::Size(64, 48), &why)) << why;
  EXPECT_TRUE(converter.TEST_usesOwnConversion());
}
#endif

// A size with no pixels is refused, as swscale refuses it, rather than divided by.
TEST(MjpegConverter, RefusesAnEmptySize) {
  MjpegConverter converter;
  std::string why;
  EXPECT_FALSE(converter.open(cv::Size(0, 0), &why));
}

// swscale reads up to 32 bytes past a row: a frame that ends where the memory ends (here at a
// page that may not be read) is converted without a read past it.
TEST(MjpegConverter, ReadsNothingPastTheFramesLastPixel) {
  for (const cv::Size size : {cv::Size(32, 4), cv::Size(768, 576)}) {
    SCOPED_TRACE(size.width);
    // Rows a multiple of 32 bytes long: read in place.
    const test_support::FrameBeforeUnreadablePage guarded(size, size_t(size.width) * 3);
    ASSERT_TRUE(guarded.ok());
    const cv::Mat frame = guarded.frame();
    noiseImage(size, 3).copyTo(frame);
    EXPECT_TRUE(converted(frame, false) == writersPicture(frame));
    EXPECT_TRUE(converted(frame, true) == writersPicture(frame));
  }
}

}  // namespace
