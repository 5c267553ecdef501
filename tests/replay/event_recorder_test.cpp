// EventRecorder on made-up cycles: where events start and end, what their rows hold, the
// clip's frames with the pre-roll, the pre-roll's memory bound at 4K, and a folder reused.
#include "tools/event_recorder.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tests/support/test_video.h"

namespace {

using test_support::framesIn;

constexpr double kFrameMs = 100;

struct Expected {
  int64_t firstClipFrame, startFrame, endFrame, framesMotion, framesTemplate;
  cv::Rect rect;
};

// The target that record() gives frame i.
cv::Rect targetOf(int i) {
  return cv::Rect(i, 2 * i, i + 1, i + 1);
}

// Runs `statuses` (one character a frame: '0' none, '1' motion, '2' template) through a
// recorder with a 0.3 s gap and a 0.2 s pre-roll, frames 100 ms apart; the target of frame i is
// at (i, 2i) and i + 1 wide and high.
std::vector<EventRecord> record(const ScratchDir& dir, const std::string& statuses,
                                std::vector<EventChange::Kind>* kinds) {
  EventRecorder recorder;
  std::string error;
  EXPECT_TRUE(recorder.open({dir.path(), 0.3, 0.2, 10}, &error)) << error;
  TargetTracker tracker;
  cv::Mat frame(48, 64, CV_8UC3);
  EventChange change;
  for (size_t i = 0; i < statuses.size(); ++i) {
    tracker.status = statuses[i] - '0';
    const int n = static_cast<int>(i);
    tracker.targetRect = tracker.status ? targetOf(n) : cv::Rect();
    frame.setTo(cv::Scalar::all(n * 5));
    EXPECT_TRUE(recorder.addFrame(n, n * kFrameMs, frame, tracker, &change, &error)) << error;
    if (change.kind != EventChange::kNone) kinds->push_back(change.kind);
  }
  EXPECT_TRUE(recorder.finish(&change, &error)) << error;
  if (change.kind != EventChange::kNone) kinds->push_back(change.kind);
  return recorder.events();
}

TEST(EventRecorderTest, EventsStartAfterNoTargetAndEndAfterTheGap) {
  using K = EventChange::Kind;
  const struct {
    const char* statuses;
    std::vector<Expected> events;
  } cases[] = {
      {"0000000", {}},
      // Two frames without a target are under the gap; the third reaches it and ends it.
      {"0011001100000", {{0, 2, 10, 4, 0, targetOf(2) | targetOf(7)}}},
      // The frame that ends an event may lead the next one's clip.
      {"011000110000",
       {{0, 1, 5, 2, 0, targetOf(1) | targetOf(2)}, {5, 6, 10, 2, 0, targetOf(6) | targetOf(7)}}},
      // Held from the first frame, and still at the end: the run's end closes it.
      {"1212", {{0, 0, 3, 2, 2, targetOf(0) | targetOf(3)}}},
      {"00001", {{2, 4, 4, 1, 0, targetOf(4)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    ScratchDir dir;
    std::vector<K> kinds;
    const std::vector<EventRecord> events = record(dir, c.statuses, &kinds);
    ASSERT_EQ(events.size(), c.events.size());
    ASSERT_EQ(kinds.size(), 2 * c.events.size());
    std::string expectedCsv = eventsCsvHeader();
    for (size_t e = 0; e < events.size(); ++e) {
      SCOPED_TRACE(e);
      EXPECT_EQ(kinds[2 * e], K::kStart);
      EXPECT_EQ(kinds[2 * e + 1], K::kEnd);
      const EventRecord& got = events[e];
      const Expected& want = c.events[e];
      EXPECT_EQ(got.startFrame, want.startFrame);
      EXPECT_EQ(got.endFrame, want.endFrame);
      EXPECT_EQ(got.startMs, want.startFrame * kFrameMs);
      EXPECT_EQ(got.endMs, want.endFrame * kFrameMs);
      EXPECT_EQ(got.framesMotion, want.framesMotion);
      EXPECT_EQ(got.framesTemplate, want.framesTemplate);
      EXPECT_EQ(got.rect, want.rect);
      EXPECT_EQ(got.name.size(), 22u);
      EXPECT_EQ(got.name.substr(16), "00000" + std::to_string(e + 1));
      // The pre-roll: the frames up to 0.2 s before the start that were there.
      EXPECT_EQ(framesIn(got.clipPath), want.endFrame - want.firstClipFrame + 1);
      EXPECT_FALSE(cv::imread(got.picturePath).empty());
      expectedCsv += eventsCsvRow(got);
    }
    if (!events.empty()) {
      EXPECT_EQ(readFile(dir / "events.csv"), expectedCsv);
    }
    for (const std::string& name : dir.names()) {
      EXPECT_EQ(name.find(".partial"), std::string::npos);
    }
  }
}

TEST(EventRecorderTest, ThePictureIsTheFrameOfTheLargestRectangle) {
  ScratchDir dir;
  std::vector<EventChange::Kind> kinds;
  // Frame i is filled with grey 5i: frame 5 has the largest rectangle of the held frames.
  const std::vector<EventRecord> events = record(dir, "0111110", &kinds);
  ASSERT_EQ(events.size(), 1u);
  const cv::Mat picture = cv::imread(events[0].picturePath);
  ASSERT_FALSE(picture.empty());
  EXPECT_NEAR(cv::mean(picture)[0], 25, 1.5);
}

TEST(EventRecorderTest, ThePreRollStaysWithinItsBytesAt4K) {
  ScratchDir dir;
  EventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.open({dir.path(), 2, 60, 25}, &error)) << error;
  TargetTracker tracker;
  // Noise compresses worst: some 20 4K frames of it fill the pre-roll (the writer's rate control
  // holds each to about 3 MB).
  cv::Mat frame(2160, 3840, CV_8UC3);
  cv::RNG rng(7);
  EventChange change;
  int64_t frame_index = 0;
  for (; frame_index < 24; ++frame_index) {
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(recorder.addFrame(frame_index, frame_index * 40.0, frame, tracker, &change, &error))
        << error;
    EXPECT_LE(recorder.preRollBytes(), kPreRollBytes);
  }
  EXPECT_GT(recorder.preRollFramesDropped(), 0);
  EXPECT_GT(recorder.preRollBytes(), 0u);
}

TEST(EventRecorderTest, AFolderUsedBeforeKeepsItsRowsAndNumbers) {
  ScratchDir dir;
  std::vector<EventChange::Kind> kinds;
  const std::vector<EventRecord> first = record(dir, "0110000", &kinds);
  const std::vector<EventRecord> second = record(dir, "0011", &kinds);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].name, first[0].name);
  EXPECT_EQ(second[1].name.substr(16), "000002");
  EXPECT_LT(second[0].name, second[1].name);
  EXPECT_EQ(readFile(dir / "events.csv"),
            eventsCsvHeader() + eventsCsvRow(second[0]) + eventsCsvRow(second[1]));

  writeFile(dir / "events.csv", "frame,status\n");
  EventRecorder recorder;
  std::string error;
  EXPECT_FALSE(recorder.open({dir.path(), 2, 2, 25}, &error));
  EXPECT_NE(error.find("events.csv"), std::string::npos) << error;
}

}  // namespace
