// Fuzz target: turns its input bytes into a run of the live program's cycle on synthetic video.
//
// Byte 0 picks the enabled stages. Every following op byte either changes the scene and runs
// one cycle (new frame size, new scene, a moved or resized blob, noise, the same frame again)
// or presses Backspace between cycles. Frames run from 1 x 1 to 800 x 800, with sizes around
// the template stage's limits (320 x 240, 640 x 480) drawn often.
//
// After every cycle the run is checked: no exception, at most one status bit, getTargetRect()
// equal to targetRect, the history and template contracts, and the same outcome as the
// plain-call references of both stages. Any breach aborts, which the fuzzer reports.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "app/frame_annotation.h"
#include "app/key_handling.h"
#include "tests/support/image_equality.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int kMaxCycles = 32;  // keeps one input well under a second
constexpr int kSmallSide = 400;
constexpr int kMaxSide = 800;

// Reads the input front to back; past the end every read yields 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int8_t signedByte() { return static_cast<int8_t>(byte()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// One frame side: tiny, small, any up to kMaxSide, or one next to a limit of the stages.
// Small sides are drawn most often: they keep the run fast and reach the edge cases.
int readSide(ByteReader& in) {
  static const int kNearLimits[] = {1,   2,   3,   4,   5,   41,  42,  75,  76,  77,  159,
                                    160, 161, 239, 240, 241, 319, 320, 321, 479, 480, 481,
                                    599, 600, 639, 640, 641, 642, 643, 700, 799, 800};
  const uint8_t b = in.byte();
  if (b < 48) return 1 + b % 12;
  if (b < 160) {
    const int fine = (b - 48) * 256 + in.byte();
    return 1 + fine % (b < 128 ? kSmallSide : kMaxSide);
  }
  return kNearLimits[b % (sizeof kNearLimits / sizeof kNearLimits[0])];
}

struct Blob {
  cv::Rect rect;
  cv::Scalar colour;
};

// The synthetic picture: a plain background with filled rectangles, optionally noise.
struct Scene {
  cv::Size size{64, 48};
  cv::Scalar background{128, 128, 128};
  std::vector<Blob> blobs;
  uint32_t noiseSeed = 0;  // 0: no noise

  cv::Mat render() const {
    cv::Mat image(size, CV_8UC3, background);
    if (noiseSeed != 0) {
      cv::RNG rng(noiseSeed);
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    }
    for (const Blob& b : blobs) cv::rectangle(image, b.rect, b.colour, cv::FILLED);
    return image;
  }
};

cv::Scalar readColour(ByteReader& in) {
  const int b = in.byte(), g = in.byte(), r = in.byte();
  return cv::Scalar(b, g, r);
}

Blob readBlob(ByteReader& in, cv::Size size) {
  Blob blob;
  const int x = in.byte() * size.width / 256;
  const int y = in.byte() * size.height / 256;
  const int w = 1 + in.byte() * size.width / 256;
  const int h = 1 + in.byte() * size.height / 256;
  blob.rect = cv::Rect(x, y, w, h);
  blob.colour = readColour(in);
  return blob;
}

[[noreturn]] void fail(const char* what, int cycle) {
  std::fprintf(stderr, "tracker_fuzz: cycle %d: %s\n", cycle, what);
  std::abort();
}

#define CHECK(cond, cycle)                      \
  do {                                          \
    if (!(cond)) fail("broken: " #cond, cycle); \
  } while (0)

bool sharesStorage(const cv::Mat& a, const cv::Mat& b) {
  if (a.data == nullptr || b.data == nullptr) return false;
  return a.datastart < b.dataend && b.datastart < a.dataend;
}

// What must hold after every cycle of `t`, which was just given `image`; `before` is a copy of
// the tracker as the cycle found it.
void checkCycle(const TargetTracker& t, const cv::Mat& image, const TargetTracker& before,
                int cycle) {
  constexpr int32_t kBoth = TargetTracker::STATUS_DETECTED | TargetTracker::STATUS_MATCHED;
  CHECK((t.status & ~kBoth) == 0, cycle);
  CHECK(t.status != kBoth, cycle);
  CHECK(t.getTargetRect() == t.targetRect, cycle);

  CHECK(test_support::sameBytes(t.frame, image), cycle);
  CHECK(test_support::sameBytes(t.prevFrame, t.frame), cycle);
  CHECK(!sharesStorage(t.frame, t.prevFrame), cycle);
  CHECK(!sharesStorage(t.frame, image), cycle);
  if (t.templ.data != nullptr) {
    CHECK(t.templ.type() == CV_8UC3 && !t.templ.empty(), cycle);
    CHECK(!sharesStorage(t.templ, t.frame) && !sharesStorage(t.templ, t.prevFrame), cycle);
  }

  // Without a previous frame of the same size the motion stage must leave everything alone,
  // and while it still reports an earlier detection the template stage does not run either.
  const bool motionRan = (t.stages & TargetTracker::STAGE_MOTION) &&
                         before.prevFrame.data != nullptr &&
                         before.prevFrame.size() == image.size();
  if (!motionRan) {
    CHECK(t.lastRect == before.lastRect && t.templSize == before.templSize, cycle);
    CHECK((t.status & TargetTracker::STATUS_DETECTED) ==
              (before.status & TargetTracker::STATUS_DETECTED),
          cycle);
    if (before.status & TargetTracker::STATUS_DETECTED) {
      CHECK(t.status == before.status && t.targetRect == before.targetRect, cycle);
      CHECK(t.matchLevel == before.matchLevel && test_support::sameBytes(t.templ, before.templ),
            cycle);
      CHECK(test_support::sameBytes(t.motionMask, before.motionMask), cycle);
    }
  }

  const cv::Rect frameRect(0, 0, t.frame.cols, t.frame.rows);
  if (motionRan && (t.status & TargetTracker::STATUS_DETECTED)) {
    CHECK((t.targetRect & frameRect) == t.targetRect && !t.targetRect.empty(), cycle);
    CHECK(t.lastRect == t.targetRect, cycle);
    CHECK(t.templSize == t.targetRect.size() && t.templ.size() == t.templSize, cycle);
    CHECK(test_support::sameBytes(t.templ, t.frame(t.targetRect)), cycle);
  }
  if (t.status & TargetTracker::STATUS_MATCHED) {
    CHECK(t.matchLevel >= 0 && t.matchLevel < 220, cycle);
    CHECK(t.targetRect.width == t.templSize.width / 2 * 2, cycle);
    CHECK(t.targetRect.height == t.templSize.height / 2 * 2, cycle);
    CHECK(t.targetRect.x % 2 == 0 && t.targetRect.y % 2 == 0, cycle);
    // A refreshed template is the part of the matched rectangle that lies inside the frame.
    if (!test_support::sameBytes(t.templ, before.templ)) {
      const cv::Rect inside = t.targetRect & frameRect;
      CHECK(!inside.empty(), cycle);
      CHECK(test_support::sameBytes(t.templ, t.frame(inside)), cycle);
    }
  }
  if (t.status == 0) CHECK(test_support::sameBytes(t.templ, before.templ), cycle);
}

// A deep copy of the fields that a cycle may change.
TargetTracker snapshot(const TargetTracker& t) {
  TargetTracker s(t.stages);
  s.status = t.status;
  // Only the presence and size of the history are looked at; a header on the tracker's own
  // storage would change what the run does, so a blank image of that size stands in.
  if (t.prevFrame.data != nullptr) s.prevFrame = cv::Mat(t.prevFrame.size(), CV_8UC1);
  s.motionMask = t.motionMask.clone();
  s.templ = t.templ.clone();
  s.templSize = t.templSize;
  s.targetRect = t.targetRect;
  s.matchLevel = t.matchLevel;
  s.lastRect = t.lastRect;
  return s;
}

// The library must reach the same outcome as the plain-call references of the two stages.
void checkSame(const TargetTracker& a, const TargetTracker& b, int cycle) {
  CHECK(a.status == b.status, cycle);
  CHECK(a.targetRect == b.targetRect, cycle);
  CHECK(a.lastRect == b.lastRect, cycle);
  CHECK(a.templSize == b.templSize, cycle);
  CHECK(a.matchLevel == b.matchLevel, cycle);
  CHECK(test_support::sameBytes(a.templ, b.templ), cycle);
  CHECK(test_support::sameBytes(a.motionMask, b.motionMask), cycle);
}

void run(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const int32_t stages = in.byte() & (TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  TargetTracker tracker(stages);
  TargetTracker reference(stages);
  Scene scene;

  for (int cycle = 0; cycle < kMaxCycles && !in.done();) {
    switch (in.byte() % 8) {
      case 0: {  // the source changes its frame size; the picture keeps its blobs
        const int w = readSide(in);
        scene.size = cv::Size(w, readSide(in));
        break;
      }
      case 1: {  // a new scene at the same size
        scene.background = readColour(in);
        scene.noiseSeed = 0;
        scene.blobs.clear();
        for (int n = in.byte() % 4; n > 0; --n) scene.blobs.push_back(readBlob(in, scene.size));
        break;
      }
      case 2:
      case 3: {  // a blob moves; the most common change of a tracked scene
        if (scene.blobs.empty()) {
          scene.blobs.push_back(readBlob(in, scene.size));
          break;
        }
        Blob& b = scene.blobs[in.byte() % scene.blobs.size()];
        const int dx = in.signedByte(), dy = in.signedByte();
        b.rect.x += dx;
        b.rect.y += dy;
        break;
      }
      case 4: {  // a blob grows or shrinks
        if (scene.blobs.empty()) break;
        Blob& b = scene.blobs[in.byte() % scene.blobs.size()];
        b.rect.width = std::max(1, b.rect.width + in.signedByte());
        b.rect.height = std::max(1, b.rect.height + in.signedByte());
        break;
      }
      case 5:  // noise under the blobs, or none again
        scene.noiseSeed = in.byte() * 7919u;
        break;
      case 6:  // Backspace between cycles: not a cycle of its own
        handleKey(kKeyBackspace, tracker);
        handleKey(kKeyBackspace, reference);
        continue;
      case 7:  // the same scene once more
        break;
    }

    cv::Mat image = scene.render();
    const TargetTracker before = snapshot(tracker);
    target_tracker::runTrackingCycle(tracker, image);
    target_tracker::plainTrackingCycle(reference, image);
    checkCycle(tracker, image, before, cycle);
    checkSame(tracker, reference, cycle);
    annotateFrame(image, tracker);  // the live program draws into its own copy afterwards
    ++cycle;
  }
}

}  // namespace

// OpenCV's worker threads cost more than they save on these small frames, and one thread keeps
// each input's run reproducible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cv::setNumThreads(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    run(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tracker_fuzz: exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
