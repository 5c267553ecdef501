// The template stage's frame side made on a thread of its own: the same bytes as made on the
// caller's thread, frame after frame; an error raised by finish() with the thread working on
// afterwards; and the object destroyed while a preparation runs.
#include "tracker/internal/template_frame_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>

#include "tests/support/image_equality.h"
#include "tests/support/test_images.h"

namespace {

using target_tracker::kLittleCols;
using target_tracker::kLittleRows;
using target_tracker::kPaddedCols;
using target_tracker::TemplateFrame;
using target_tracker::TemplateFrameThread;

using test_support::noiseImage;

bool sameFrameSide(const TemplateFrame& a, const TemplateFrame& b) {
  if (!a.holdsFrame() || !b.holdsFrame() || !a.transformed() || !b.transformed()) return false;
  if (!test_support::sameBytes(a.littleImage(), b.littleImage()) || a.energy() != b.energy())
    return false;
  for (int c = 0; c < 3; ++c)
    if (std::memcmp(a.spectrum(c), b.spectrum(c), sizeof(float) * kPaddedCols * kLittleRows))
      return false;
  return std::memcmp(a.pixelEnergy(), b.pixelEnergy(),
                     sizeof(int32_t) * kLittleCols * kLittleRows) == 0;
}

TEST(TemplateFrameThread, MakesWhatTheCallersThreadMakesFrameAfterFrame) {
  TemplateFrameThread thread;
  TemplateFrame onThread, here;
  for (int i = 0; i < 6; ++i) {
    const cv::Mat frame = noiseImage(i % 2 ? cv::Size(768, 576) : cv::Size(640, 480), i);
    thread.start(frame, onThread);
    here.prepare(frame);
    thread.finish();
    EXPECT_TRUE(sameFrameSide(onThread, here)) << "frame " << i;
  }
}

TEST(TemplateFrameThread, AnErrorComesOutOfFinishAndTheThreadGoesOn) {
  TemplateFrameThread thread;
  TemplateFrame side;
  const cv::Mat none;  // cv::resize refuses an empty image
  thread.start(none, side);
  EXPECT_THROW(thread.finish(), cv::Exception);
  EXPECT_FALSE(side.holdsFrame());
  const cv::Mat frame = noiseImage({768, 576}, 7);
  thread.start(frame, side);
  thread.finish();
  TemplateFrame here;
  here.prepare(frame);
  EXPECT_TRUE(sameFrameSide(side, here));
}

TEST(TemplateFrameThread, DestroyedWhileAPreparationRunsItWaitsForIt) {
  const cv::Mat frame = noiseImage({3840, 2160}, 8);
  TemplateFrame side;
  {
    TemplateFrameThread thread;
    thread.start(frame, side);
  }
  TemplateFrame here;
  here.prepare(frame);
  EXPECT_TRUE(sameFrameSide(side, here));
}

}  // namespace
