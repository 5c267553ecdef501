// BgrToYuvj420: swscale's bytes (the writer's call) at every even size, for noise, saturated
// colours, gradients and the sample's frames, wherever the rows lie, with either loop.
#include "tools/bgr_to_yuvj420.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tests/support/test_images.h"
#include "tests/support/test_video.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using test_support::noiseImage;

// Runs of the eight corners of the colour cube, a few pixels each: the largest steps and the
// values at both ends of every range.
cv::Mat saturated(cv::Size size) {
  cv::Mat frame(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const int corner = (x / 3 + y / 2 * 5) % 8;
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(corner & 1 ? 255 : 0, corner & 2 ? 255 : 0, corner & 4 ? 255 : 0);
    }
  }
  return frame;
}

cv::Mat gradient(cv::Size size) {
  cv::Mat frame(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255);
    }
  }
  return frame;
}

// The three planes packed, as swscale's one call gives them over rows aligned to 32 bytes.
std::string swscales(const cv::Mat& frame) {
  const int step = (frame.cols * 3 + 31) / 32 * 32;
  cv::Mat block(frame.rows + 2, step, CV_8UC1, cv::Scalar(0));
  cv::Mat rows = block(cv::Rect(0, 0, frame.cols * 3, frame.rows)).reshape(3);
  frame.copyTo(rows);
  SwsContext* context =
      sws_getContext(frame.cols, frame.rows, AV_PIX_FMT_BGR24, frame.cols, frame.rows,
                     AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  std::string out(size_t(frame.cols) * frame.rows * 3 / 2, '\0');
  // swscale's SIMD code writes a little past a plane's row: each plane has room for it.
  std::vector<uint8_t> y(size_t(frame.cols + 64) * frame.rows), u(y.size()), v(y.size());
  uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  const int strides[3] = {frame.cols + 64, frame.cols + 64, frame.cols + 64};
  const uint8_t* data[1] = {rows.data};
  const int steps[1] = {step};
  sws_scale(context, data, steps, 0, frame.rows, planes, strides);
  sws_freeContext(context);
  size_t at = 0;
  for (int p = 0; p < 3; ++p) {
    const int width = p == 0 ? frame.cols : frame.cols / 2;
    const int height = p == 0 ? frame.rows : frame.rows / 2;
    for (int r = 0; r < height; ++r, at += width) {
      out.replace(at, width, reinterpret_cast<const char*>(planes[p] + size_t(r) * strides[p]),
                  width);
    }
  }
  return out;
}

std::string ours(const cv::Mat& frame, bool portable) {
  BgrToYuvj420 conversion(frame.size());
  if (portable) conversion.usePortableLoop();
  const size_t luma = size_t(frame.cols) * frame.rows;
  std::string out(luma * 3 / 2, '\0');
  uint8_t* base = reinterpret_cast<uint8_t*>(&out[0]);
  const int half = frame.cols / 2;
  const Yuv420Planes planes{base, frame.cols, base + luma, half, base + luma + luma / 4, half};
  conversion.convert(frame, planes);
  return out;
}

// Where the first difference is, for the message.
std::string firstDifference(const std::string& got, const std::string& want, cv::Size size) {
  const size_t luma = size_t(size.area());
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    const char* plane = i < luma ? "Y" : i < luma * 5 / 4 ? "U" : "V";
    const size_t at = i < luma ? i : (i - luma) % (luma / 4);
    const int width = i < luma ? size.width : size.width / 2;
    return std::string(plane) + " row " + std::to_string(at / width) + " column " +
           std::to_string(at % width) + ": " + std::to_string(uint8_t(got[i])) + " not " +
           std::to_string(uint8_t(want[i]));
  }
  return "none";
}

void expectSwscales(const cv::Mat& frame) {
  const std::string want = swscales(frame);
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable loop" : "chosen loop");
    const std::string got = ours(frame, portable);
    EXPECT_TRUE(got == want) << frame.cols << "x" << frame.rows << ", first difference at "
                             << firstDifference(got, want, frame.size());
  }
}

TEST(BgrToYuvj420, GivesSwscalesBytesAtEveryEvenSizeUpTo64) {
  for (int height = 2; height <= 64; height += 2) {
    for (int width = 2; width <= 64; width += 2) {
      const cv::Size size(width, height);
      expectSwscales(noiseImage(size, uint64_t(width) * 100 + height));
      if (HasFailure()) return;  // one size's message says enough
    }
  }
}

TEST(BgrToYuvj420, GivesSwscalesBytesForSaturatedColoursAndGradients) {
  for (const cv::Size size :
       {cv::Size(2, 2), cv::Size(6, 10), cv::Size(34, 18), cv::Size(64, 64), cv::Size(318, 34)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    expectSwscales(saturated(size));
    expectSwscales(gradient(size));
  }
}

TEST(BgrToYuvj420, GivesSwscalesBytesForWideTallAndLargeFrames) {
  for (const cv::Size size :
       {cv::Size(2, 480), cv::Size(2, 1082), cv::Size(1920, 2), cv::Size(3840, 2),
        cv::Size(3840, 38), cv::Size(1920, 1080), cv::Size(766, 578)}) {
    expectSwscales(noiseImage(size, size.area()));
  }
}

TEST(BgrToYuvj420, GivesSwscalesBytesForTheSamplesFrames) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames(cv::Size(), 3);
  ASSERT_FALSE(frames.empty());
  for (const cv::Mat& frame : frames) expectSwscales(frame);
  for (const cv::Mat& frame : test_support::sampleFrames(cv::Size(1920, 1080), 1)) {
    expectSwscales(frame);
  }
}

// A view into a larger image, its rows starting at every offset from an alignment, gives the
// bytes of the same pixels packed.
TEST(BgrToYuvj420, ReadsRowsWhereverTheyLie) {
  const cv::Size size(70, 22);
  const cv::Mat frame = noiseImage(size, 5);
  const std::string want = swscales(frame);
  for (int left = 0; left < 6; ++left) {
    cv::Mat wide(size.height + 3, size.width + 9, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat view = wide(cv::Rect(left, 2, size.width, size.height));
    frame.copyTo(view);
    for (const bool portable : {false, true}) {
      EXPECT_TRUE(ours(view, portable) == want) << "left " << left;
    }
  }
}

}  // namespace
