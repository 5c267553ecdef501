// The replay's read side with a fake source in place of FFmpeg: frames in order, scaled as
// cv::resize scales them, prepared for the cycle when asked, read ahead no further than its
// bound, a camera's frames dropped (and shown by gaps) rather than queued, errors at the frame
// they hit, and a reader stuck in a read that the source lets go.
#include "tools/frame_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <thread>
#include <vector>

#include "tests/support/image_equality.h"
#include "tools/area_resize.h"
#include "tools/usable_cores.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/tracking_cycle.h"

namespace {

constexpr int kFrames = 40;

// Frame i of the fake source: noise drawn from seed i, so that every frame and every scaled
// frame differs from the others.
cv::Mat fakeFrame(int64_t index) {
  cv::Mat frame(48, 64, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(index) + 1);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// A source of `frames` fake frames (-1: no end, as a camera's), each at 40 ms; counts the
// reads begun. Its state is shared with the reader, which may outlive the test's locals.
struct FakeSource {
  explicit FakeSource(int frames) : frames(frames) {}
  FrameSource::Reader reader() const {
    return [reads = reads, fresh = fresh, frames = frames](cv::Mat* image, double* posMs) {
      if (frames < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // its pace
      const int64_t index = (*reads)++;
      if (frames >= 0 && index >= frames) {
        image->release();
        return;
      }
      if (image->data == nullptr) ++*fresh;
      fakeFrame(index).copyTo(*image);  // into the buffer given, as VideoCapture::read does
      *posMs = 40.0 * static_cast<double>(index);
    };
  }
  int64_t readsBegun() const { return *reads; }
  int64_t freshBuffers() const { return *fresh; }  // frames read into no buffer given

  const int frames;
  std::shared_ptr<std::atomic<int64_t>> reads = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> fresh = std::make_shared<std::atomic<int64_t>>(0);
};

bool waitFor(const std::function<bool()>& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct ScaleCase {
  cv::Size size;  // empty: no scaling
  int scalers;
  bool prepare = false;    // Settings::prepare, for the motion stage
  bool keepImage = false;  // Settings::keepImage
  int preparers = 1;       // Settings::preparers, without scaling
};

std::string caseName(const ScaleCase& c) {
  return (c.size.empty() ? std::string("Unscaled")
                         : "To" + std::to_string(c.size.width) + "By" + std::to_string(c.scalers)) +
         (c.prepare ? (c.keepImage ? "PreparedWithImage" : "Prepared") : "") +
         (c.prepare && c.size.empty() ? "By" + std::to_string(c.preparers) : "");
}

void PrintTo(const ScaleCase& c, std::ostream* os) {
  *os << caseName(c);
}

class FrameSourceTest : public testing::TestWithParam<ScaleCase> {
 protected:
  FrameSource::Settings settings(bool live = false) const {
    FrameSource::Settings s{live, GetParam().size, GetParam().scalers};
    s.prepare = GetParam().prepare;
    s.keepImage = GetParam().keepImage;
    s.preparers = GetParam().preparers;
    return s;
  }
  // The frame's pixels as the caller gets them: in the prepared frame unless kept apart too.
  static const cv::Mat& pixels(const FrameSource::Frame& frame) {
    return frame.prepared.empty() ? frame.image : frame.prepared.image();
  }
  cv::Mat expected(int64_t index) const {
    if (GetParam().size.empty()) return fakeFrame(index);
    cv::Mat scaled;
    cv::resize(fakeFrame(index), scaled, GetParam().size, 0, 0, cv::INTER_AREA);
    return scaled;
  }
  // Frames in flight at most, counted from the caller's to the one being read: a file's
  // queues hold waitingFrames() of the fake frames, a camera's 2; preparing adds the pairing
  // and its queue, and without scaling the frames' own preparers and their queue.
  int readAhead(bool live = false) const {
    const int read = live ? 2 : waitingFrames(fakeFrame(0).total() * fakeFrame(0).elemSize());
    const int prepared =
        GetParam().prepare ? (GetParam().size.empty() ? 3 + GetParam().preparers : 2) : 0;
    if (GetParam().size.empty()) return 2 + read + prepared;
    const int scaled = live ? 2 : waitingFrames(GetParam().size.area() * 3);
    return 2 + read + scaled + GetParam().scalers + prepared;
  }
};

// The caller keeps every frame it gets, as a writer that encodes later would: no buffer it
// still holds is read or scaled into again.
TEST_P(FrameSourceTest, GivesEveryFrameInOrderWithItsNumberAndTimeThenTheEndAgain) {
  FakeSource file(kFrames);
  FrameSource source(settings());
  source.TEST_readWith(file.reader());
  std::vector<cv::Mat> kept;
  FrameSource::Frame frame;
  for (int64_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(source.read(&frame));
    ASSERT_EQ(frame.index, i);
    EXPECT_EQ(frame.posMs, 40.0 * static_cast<double>(i));
    ASSERT_TRUE(test_support::sameBytes(pixels(frame), expected(i))) << "frame " << i;
    if (GetParam().keepImage) {
      ASSERT_TRUE(test_support::sameBytes(frame.image, expected(i))) << "frame " << i;
      EXPECT_NE(frame.image.data, frame.prepared.image().data);
    }
    // A buffer the caller keeps is let go on another thread, frames later (a writer's): it
    // must go back to the library's allocator to be kept, not to malloc to be faulted in anew.
    if (!frame.image.empty()) {
      EXPECT_EQ(frame.image.allocator, target_tracker::frameAllocator());
    }
    kept.push_back(pixels(frame));
  }
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(source.read(&frame));
    EXPECT_TRUE(frame.atEnd());
    EXPECT_EQ(frame.image.data, nullptr);
    EXPECT_EQ(frame.index, kFrames);
  }
  for (int64_t i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(test_support::sameBytes(kept[i], expected(i))) << "frame " << i << " changed";
  }
}

// A file is never read further ahead than the bound, however long the caller takes, and
// loses nothing by it.
TEST_P(FrameSourceTest, AFileWaitsForTheCallerWithinItsBoundAndDropsNothing) {
  FakeSource file(kFrames);
  FrameSource source(settings());
  source.TEST_readWith(file.reader());
  FrameSource::Frame frame;
  ASSERT_TRUE(source.read(&frame));
  ASSERT_TRUE(waitFor([&] { return file.readsBegun() >= readAhead(); })) << file.readsBegun();
  // Time for a read past the bound to show, were one to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(file.readsBegun(), readAhead());
  for (int64_t i = 1; i < kFrames; ++i) {
    ASSERT_TRUE(source.read(&frame));
    ASSERT_EQ(frame.index, i);
    ASSERT_TRUE(test_support::sameBytes(pixels(frame), expected(i))) << "frame " << i;
  }
}

// The buffers the caller hands back are read into again, even when it takes a full queue at
// once and hands back many in a row: no more are made than the bound allows.
// Only where the caller's frames keep their own buffers: those that the prepared frames take
// over come back through the library's allocator instead.
class FrameSourceSpareTest : public FrameSourceTest {};

TEST_P(FrameSourceSpareTest, AFileIsReadIntoTheBuffersHandedBack) {
  FakeSource file(kFrames);
  FrameSource source(settings());
  source.TEST_readWith(file.reader());
  FrameSource::Frame frame;
  for (int64_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(source.read(&frame));
    ASSERT_EQ(frame.index, i);
    ASSERT_TRUE(test_support::sameBytes(pixels(frame), expected(i))) << "frame " << i;
    // Now and then the caller falls behind until the read side is full.
    if (i % 10 == 0) {
      const int64_t full = std::min<int64_t>(i + readAhead(), kFrames + 1);
      ASSERT_TRUE(waitFor([&] { return file.readsBegun() >= full; })) << file.readsBegun();
    }
  }
  // The bound of frame_source.h: the one being read, those waiting, the caller's or each
  // scaler's, and one spare.
  const int bound = readAhead() + 1 -
                    (GetParam().size.empty() ? 0 : 1 + waitingFrames(GetParam().size.area() * 3));
  EXPECT_LE(file.freshBuffers(), bound);
}

// A camera that goes on while the caller is slow: the frames that waited longest are dropped,
// the numbers show the gap, and the frame the caller gets is never far behind the camera.
TEST_P(FrameSourceTest, ACameraDropsTheOldestWaitingFramesAndTheNumbersShowTheGap) {
  FakeSource camera(-1);
  FrameSource source(settings(true));
  source.TEST_readWith(camera.reader());
  // Reading begins with the first frame asked for.
  FrameSource::Frame frame;
  ASSERT_TRUE(source.read(&frame));
  int64_t last = frame.index;
  int gaps = 0;
  for (int step = 0; step < 6; ++step) {
    const int64_t before = camera.readsBegun();
    // The caller falls behind.
    ASSERT_TRUE(waitFor([&] { return camera.readsBegun() >= before + 30; }));
    const int64_t newest = camera.readsBegun();
    ASSERT_TRUE(source.read(&frame));
    EXPECT_GT(frame.index, last);
    // Everything since `newest` came later; of what came before, only the bound waited.
    EXPECT_GE(frame.index, newest - readAhead(true)) << "a lag of more than the bound";
    ASSERT_TRUE(test_support::sameBytes(pixels(frame), expected(frame.index)))
        << "frame " << frame.index;
    if (frame.index > last + 1) ++gaps;
    last = frame.index;
  }
  EXPECT_GE(gaps, 5);
}

TEST_P(FrameSourceTest, AnErrorInAReadComesOutAtTheFrameItHit) {
  FrameSource source(settings());
  source.TEST_readWith([reads = std::make_shared<int64_t>(0)](cv::Mat* image, double*) {
    const int64_t index = (*reads)++;
    if (index == 5) CV_Error(cv::Error::StsError, "the decoder failed");
    fakeFrame(index).copyTo(*image);
  });
  FrameSource::Frame frame;
  for (int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(source.read(&frame));
    EXPECT_EQ(frame.index, i);
  }
  EXPECT_THROW(source.read(&frame), cv::Exception);
}

// The source's frames, prepared, run through a tracker's cycles: the record the plain cycle
// leaves with the same frames, the camera's dropped ones left out alike. A mask made against
// a frame the tracker never saw would show here.
class FrameSourcePreparedTest : public FrameSourceTest {};

TEST_P(FrameSourcePreparedTest, PreparedFramesGiveThePlainCycleRecordWithAFileAndACamera) {
  for (const bool live : {false, true}) {
    FakeSource fake(live ? -1 : kFrames);
    FrameSource source(settings(live));
    source.TEST_readWith(fake.reader());
    TargetTracker fast, plain;
    FrameSource::Frame frame;
    for (int64_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(source.read(&frame));
      ASSERT_FALSE(frame.atEnd());
      const int64_t index = frame.index;
      // A camera's frames pile up while the cycle is slow.
      if (live && i % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      target_tracker::runTrackingCycle(fast, std::move(frame.prepared));
      target_tracker::plainTrackingCycle(plain, expected(index));
      ASSERT_TRUE(test_support::sameBytes(fast.motionMask, plain.motionMask)) << "frame " << index;
      ASSERT_TRUE(test_support::sameBytes(fast.density, plain.density)) << "frame " << index;
      ASSERT_TRUE(test_support::sameBytes(fast.prevFrame, plain.prevFrame)) << "frame " << index;
      ASSERT_EQ(fast.status, plain.status) << "frame " << index;
    }
  }
}

// A frame whose preparation fails (a gray frame, which prepareAlone refuses) or whose pairing
// fails (out of memory) ends the run at that frame, from a file or a camera, however long the
// caller takes: its error is never dropped with the frame for a newer one (a camera's stale
// paired frame), nor told with a later frame. A camera may drop a frame before it is prepared
// at all, so there every frame from the failing one on is gray: whichever comes through first
// ends the run.
TEST_P(FrameSourcePreparedTest, AFailedPreparationOrPairingEndsTheRunAtItsFrame) {
  constexpr int64_t kFailing = 5;
  for (const bool pairing : {false, true}) {
    for (const bool live : {false, true}) {
      const std::string what = std::string(pairing ? "pairing" : "preparation") + " from a " +
                               (live ? "camera" : "file");
      FrameSource source(settings(live));
      const auto reads = std::make_shared<std::atomic<int64_t>>(0);
      source.TEST_readWith([reads, live, pairing](cv::Mat* image, double*) {
        if (live) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t index = (*reads)++;
        if (!pairing && (index == kFailing || (live && index > kFailing)))
          cv::Mat(48, 64, CV_8UC1, cv::Scalar(7)).copyTo(*image);
        else
          fakeFrame(index).copyTo(*image);
      });
      if (pairing) {
        // Pairings are of the frames in order, from 0, but for a camera's dropped ones.
        source.TEST_pairWith(
            [pairings = std::make_shared<std::atomic<int64_t>>(0)](
                target_tracker::FramePreparer& preparer, target_tracker::PreparedFrame& prepared) {
              if ((*pairings)++ == kFailing)
                CV_Error(cv::Error::StsNoMem, "no memory for the mask");
              preparer.pair(prepared);
            });
      }
      FrameSource::Frame frame;
      bool failed = false;
      // One read: a frame before the failing one, or the error, which ends the run. The first
      // read too may meet the error, when the caller comes late to a camera.
      const auto readOne = [&] {
        try {
          EXPECT_TRUE(source.read(&frame)) << what;
          EXPECT_FALSE(frame.atEnd()) << what;
          // A pairing's frame may be later than the kFailing-th read: the camera drops.
          if (!pairing) {
            EXPECT_LT(frame.index, kFailing) << what;
          }
        } catch (const cv::Exception&) {
          failed = true;
        }
      };
      readOne();
      // The caller falls behind: a file fills its queues, a camera goes on and drops frames.
      ASSERT_TRUE(waitFor([&] { return *reads >= kFailing + (live ? 40 : 1); })) << what;
      for (int i = 0; i < 100 && !failed && !::testing::Test::HasFailure(); ++i) readOne();
      EXPECT_TRUE(failed) << what;
    }
  }
}

// A preparer that cannot be made (out of memory) fails the first read, on the caller's thread,
// as any error of the read side does, rather than ending the process from another thread.
TEST_P(FrameSourcePreparedTest, APreparerThatCannotBeMadeFailsTheFirstRead) {
  FakeSource file(kFrames);
  FrameSource source(settings());
  source.TEST_readWith(file.reader());
  source.TEST_makePreparerWith(
      [](int32_t) -> std::unique_ptr<target_tracker::FramePreparer> { throw std::bad_alloc(); });
  FrameSource::Frame frame;
  EXPECT_THROW(source.read(&frame), std::bad_alloc);
}

const ScaleCase kUnprepared[] = {
    {cv::Size(), 0}, {cv::Size(40, 30), 1}, {cv::Size(40, 30), 3}, {cv::Size(100, 75), 2}};
const ScaleCase kPreparedWithImage[] = {{cv::Size(), 0, true, true},
                                        {cv::Size(), 0, true, true, 2},
                                        {cv::Size(100, 75), 1, true, true}};
const ScaleCase kPreparedAdopting[] = {
    {cv::Size(), 0, true}, {cv::Size(), 0, true, false, 3}, {cv::Size(40, 30), 2, true}};

std::string testName(const testing::TestParamInfo<ScaleCase>& info) {
  return caseName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Unprepared, FrameSourceTest, testing::ValuesIn(kUnprepared), testName);
INSTANTIATE_TEST_SUITE_P(PreparedWithImage, FrameSourceTest, testing::ValuesIn(kPreparedWithImage),
                         testName);
INSTANTIATE_TEST_SUITE_P(PreparedAdopting, FrameSourceTest, testing::ValuesIn(kPreparedAdopting),
                         testName);
INSTANTIATE_TEST_SUITE_P(Unprepared, FrameSourceSpareTest, testing::ValuesIn(kUnprepared),
                         testName);
INSTANTIATE_TEST_SUITE_P(PreparedWithImage, FrameSourceSpareTest,
                         testing::ValuesIn(kPreparedWithImage), testName);
INSTANTIATE_TEST_SUITE_P(PreparedWithImage, FrameSourcePreparedTest,
                         testing::ValuesIn(kPreparedWithImage), testName);
INSTANTIATE_TEST_SUITE_P(PreparedAdopting, FrameSourcePreparedTest,
                         testing::ValuesIn(kPreparedAdopting), testName);

// A file's queues hold as many frames as 32 MiB do, from 2 to 8.
TEST(FrameSource, WaitingFramesFollowTheFrameSize) {
  const struct {
    size_t bytes;
    int frames;
  } cases[] = {{1, 8},
               {64 * 48 * 3, 8},
               {size_t{4} << 20, 8},
               {(size_t{4} << 20) + 1, 7},
               {768 * 576 * 3, 8},
               {1920 * 1080 * 3, 5},
               {size_t{16} << 20, 2},
               {3840 * 2160 * 3, 2},
               {7680 * 4320 * 3, 2},
               {0, 8}};
  for (const auto& c : cases) EXPECT_EQ(waitingFrames(c.bytes), c.frames) << c.bytes << " bytes";
}

// Two scalers where the area resizer's faster road scales the frames; as many as the cores
// allow where cv::resize's slower roads do (upscaling, whole ratios) or the size is not known.
TEST(FrameSource, ScalersFollowTheRoadOfTheScaling) {
  const cv::Size to(640, 480);
  const bool fastRoad = AreaResizer({768, 576}, to).fast();  // false without AVX2
  for (const cv::Size from : {cv::Size(768, 576), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    EXPECT_EQ(defaultScalers(from, to), fastRoad ? std::min(defaultScalers(), 2) : defaultScalers())
        << from.width;
  }
  for (const cv::Size from : {cv::Size(320, 240), cv::Size(1280, 960), cv::Size()})
    EXPECT_EQ(defaultScalers(from, to), defaultScalers()) << from.width;
}

// A second preparer only where the template stage's reduction made the one the slowest
// thread: on frames above 768x576 up to 1920x1080, with cores to spare.
TEST(FrameSource, PreparersFollowTheStagesAndTheFrameSize) {
  const int both = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
  const int two = usableCores() >= 4 ? 2 : 1;
  const struct {
    cv::Size size;
    int stages, preparers;
  } cases[] = {{{1920, 1080}, both, two},
               {{1280, 720}, both, two},
               {{1920, 1080}, TargetTracker::STAGE_MOTION, 1},
               {{768, 576}, both, 1},
               {{3840, 2160}, both, 1},
               {{1920, 1088}, both, 1},
               {{}, both, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(defaultPreparers(c.size, c.stages), c.preparers) << c.size << " " << c.stages;
}

// A source that never answers (FFmpeg waiting on a stalled stream) does not hold up the end of
// the FrameSource: it is let go, and the process told to end with _exit(). In a child
// process, as the reader stays stuck there.
TEST(FrameSource, IsLetGoWhileItsReaderWaitsInARead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> inside{false};
        std::mutex never;
        never.lock();
        {
          FrameSource source(FrameSource::Settings{false, cv::Size(32, 24), 2});
          source.TEST_readWith([&, reads = 0](cv::Mat* image, double*) mutable {
            if (reads < 3) {
              fakeFrame(reads++).copyTo(*image);
              return;
            }
            inside = true;
            never.lock();  // as long as the process lives
          });
          FrameSource::Frame frame;
          if (!source.read(&frame) || !waitFor([&] { return inside.load(); })) _exit(2);
          if (readerStuck()) _exit(3);
        }
        _exit(readerStuck() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
