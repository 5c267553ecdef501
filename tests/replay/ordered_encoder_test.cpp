// OrderedEncoder: the packets come back in frame order with their tags, and frames are coded
// alone once the rate control has sat at its floor for 25 frames in a row.
#include "tools/ordered_encoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "tests/support/test_video.h"

namespace {

struct Taken {
  std::mutex mutex;
  std::vector<int64_t> indices;
  std::vector<double> tags;
  std::vector<std::string> bytes;
};

// Codes `frames` on 8 threads, given away or copied; what the sink took, in the order it took it.
void codeAll(const std::vector<cv::Mat>& frames, Taken* taken, bool* pastLeadIn,
             bool given = false) {
  OrderedEncoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.start(
      frames[0].size(), 25, 8,
      [taken](int64_t index, double tag, const MjpegPacket& packet, std::string*) {
        std::lock_guard<std::mutex> lock(taken->mutex);
        taken->indices.push_back(index);
        taken->tags.push_back(tag);
        taken->bytes.push_back(packetBytes(*packet));
        return true;
      },
      &error))
      << error;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(given ? encoder.give(frames[i], 40.0 * i, &error)
                      : encoder.submit(frames[i], 40.0 * i, &error))
        << error;
  }
  ASSERT_TRUE(encoder.finish(&error)) << error;
  EXPECT_EQ(encoder.delivered(), static_cast<int64_t>(frames.size()));
  *pastLeadIn = encoder.pastLeadIn();
}

TEST(OrderedEncoder, CodesACamerasFramesAloneAfterTheLeadInAndKeepsTheirOrder) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames({}, 120);
  ASSERT_EQ(frames.size(), 120u);
  Taken taken;
  bool pastLeadIn = false;
  codeAll(frames, &taken, &pastLeadIn);
  EXPECT_TRUE(pastLeadIn);
  ASSERT_EQ(taken.indices.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(taken.indices[i], static_cast<int64_t>(i));
    EXPECT_EQ(taken.tags[i], 40.0 * i);
  }
  // Frames coded alone are the rate control's own: the same frame gives the same bytes.
  std::vector<cv::Mat> twice = {frames[100], frames[100]};
  twice.insert(twice.begin(), frames.begin(), frames.begin() + 40);
  Taken again;
  codeAll(twice, &again, &pastLeadIn);
  EXPECT_TRUE(again.bytes[40] == taken.bytes[100]);
  EXPECT_TRUE(again.bytes[41] == taken.bytes[100]);
}

// A frame given away is coded where it lies (one whose rows are not aligned for that through a
// copy), to the bytes of a copy, and the encoder holds none once the sink took them all: the
// frame source reads only into buffers that nobody else holds.
TEST(OrderedEncoder, FramesGivenAwayComeOutAsCopiesDoAndAreLetGo) {
  std::vector<cv::Mat> frames = test_support::sampleFrames({}, 80);
  ASSERT_EQ(frames.size(), 80u);
  // Every third frame in a buffer whose rows start off the alignment.
  for (size_t i = 0; i < frames.size(); i += 3) {
    cv::Mat wide(frames[i].rows, frames[i].cols + 1, CV_8UC3);
    cv::Mat shifted = wide(cv::Rect(1, 0, frames[i].cols, frames[i].rows));
    frames[i].copyTo(shifted);
    frames[i] = shifted;
  }
  Taken copied, given;
  bool pastLeadIn = false;
  codeAll(frames, &copied, &pastLeadIn);
  codeAll(frames, &given, &pastLeadIn, true);
  EXPECT_TRUE(pastLeadIn);
  EXPECT_TRUE(given.bytes == copied.bytes);
  for (const cv::Mat& frame : frames) EXPECT_EQ(frame.u->refcount, 1);
}

// The sample's first 3 frames come out above the floor: the lead-in lasts to frame 27.
TEST(OrderedEncoder, TheLeadInLastsUntil25FramesInARowAtTheFloor) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames({}, 28);
  ASSERT_EQ(frames.size(), 28u);
  for (const size_t count : {27u, 28u}) {
    SCOPED_TRACE(count);
    Taken taken;
    bool pastLeadIn = false;
    codeAll(std::vector<cv::Mat>(frames.begin(), frames.begin() + count), &taken, &pastLeadIn);
    EXPECT_EQ(pastLeadIn, count == 28u);
  }
}

// An error raised on an encoder's thread (the sink out of memory, as a writer's pre-roll can
// be) fails the encoder as a refusal does, rather than ending the process from that thread.
TEST(OrderedEncoder, AnErrorRaisedOnItsThreadsFailsTheEncoder) {
  for (const int failing : {3, 40}) {  // in the lead-in and past it
    SCOPED_TRACE(failing);
    OrderedEncoder encoder;
    std::string error;
    ASSERT_TRUE(encoder.start(
        cv::Size(64, 48), 25, 4,
        [failing](int64_t index, double, const MjpegPacket&, std::string*) -> bool {
          if (index == failing) throw std::bad_alloc();
          return true;
        },
        &error))
        << error;
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 80, 120));
    bool refused = false;
    for (int i = 0; i < 60 && !refused; ++i) refused = !encoder.submit(frame, 40.0 * i, &error);
    if (!refused) refused = !encoder.finish(&error);
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("frame " + std::to_string(failing)), std::string::npos) << error;
    EXPECT_LE(encoder.delivered(), failing + 1);
    EXPECT_EQ(encoder.pastLeadIn(), failing == 40);
  }
}

}  // namespace
