// MjpegEncoder: a fixed-quality encoder codes the frames it is given in whatever order of the
// video's they come, as the ordered encoder's threads hand them out, each to the bytes it has
// alone.
#include "tools/mjpeg_encoder.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "tests/support/test_video.h"

namespace {

TEST(MjpegEncoder, AFixedQualityEncoderCodesFramesInAnyOrderToTheirOwnBytes) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames({}, 3);
  ASSERT_EQ(frames.size(), 3u);
  // The quality the ordered encoder codes at past its lead-in.
  MjpegEncoder rateControlled;
  std::string why;
  ASSERT_TRUE(
      rateControlled.open(frames[0].size(), 25, MjpegEncoder::Mode::kRateControlled, 0, &why))
      << why;
  const int quality = rateControlled.floorQuality();
  const auto codedAlone = [&](const cv::Mat& frame) {
    MjpegEncoder encoder;
    std::string why;
    EXPECT_TRUE(encoder.open(frame.size(), 25, MjpegEncoder::Mode::kFixedQuality, quality, &why))
        << why;
    const MjpegPacket packet = encoder.encode(frame);
    return packet != nullptr ? packetBytes(*packet) : std::string();
  };
  MjpegEncoder encoder;
  ASSERT_TRUE(encoder.open(frames[0].size(), 25, MjpegEncoder::Mode::kFixedQuality, quality, &why))
      << why;
  // The order a thread of the pool may meet them in: a later frame of the video, then an
  // earlier one that was still being converted.
  for (const int i : {2, 0, 1}) {
    SCOPED_TRACE(i);
    const MjpegPacket packet = encoder.encode(frames[i]);
    ASSERT_NE(packet, nullptr);
    EXPECT_TRUE(packetBytes(*packet) == codedAlone(frames[i]));
  }
}

}  // namespace
