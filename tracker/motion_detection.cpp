// The motion stage: frame differencing into a cleaned mask of moving regions.
//
// The result is that of the plain sequence cvtColor, cvtColor, absdiff, threshold, density
// filter, threshold, 20 dilations and 10 erosions with the 3x3 square, computed faster: the
// previous frame's gray image is kept from the last cycle, the difference and the 5x5 count run
// strip by strip while the strip is in cache, and the morphology runs on one bit per pixel with
// the equivalent 41x41 and 21x21 squares. The outlines are then traced on that bit plane, as
// findContours traces them, and only where the mask is not 0.
#include <algorithm>
#include <atomic>
#include <memory>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "tracker/internal/box_count.h"
#include "tracker/internal/candidate_validation.h"
#include "tracker/internal/closing_bands.h"
#include "tracker/internal/gray_conversion.h"
#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_stage.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/outline_search.h"
#include "tracker/internal/thread_bands.h"
#include "tracker/target_tracker.h"

namespace {

using target_tracker::bgrToGray;
using target_tracker::countOnes5x5;
using target_tracker::MotionWorkspace;

constexpr uint8_t kDifferenceThreshold = 30;  // gray-level change that still counts as still
constexpr uint8_t kDensityThreshold = 10;     // at least 11 of 25 neighbours must have moved
constexpr int kDilationRadius = 20;           // 20 dilations: bridges gaps of up to 40 pixels
constexpr int kErosionRadius = 10;            // 10 erosions: blobs end 10 pixels larger
constexpr int kWindowRadius = 2;              // of the 5x5 density window

// cv::absdiff of the two rows, then cv::threshold to 1 above kDifferenceThreshold, else 0.
void markChanged(const uint8_t* a, const uint8_t* b, uint8_t* out, int width) {
  int x = 0;
#if CV_SIMD128
  const cv::v_uint8x16 limit = cv::v_setall_u8(kDifferenceThreshold), one = cv::v_setall_u8(1);
  for (; x + 16 <= width; x += 16)
    cv::v_store(out + x, (cv::v_absdiff(cv::v_load(a + x), cv::v_load(b + x)) > limit) & one);
#endif
  for (; x < width; ++x)
    out[x] =
        static_cast<uint8_t>(std::max(a[x], b[x]) - std::min(a[x], b[x])) > kDifferenceThreshold;
}

// Runs body(rows) over the strips the frame's copy and conversion cut, each band first on the
// thread that copied and converted it.
template <typename Body>
void inStrips(const cv::Size& size, const Body& body) {
  target_tracker::forEachStripNearItsThread(size.height, target_tracker::frameBands(size.height),
                                            target_tracker::copyStripRows(size.width), body);
}

// The 0/1 mask of changed pixels and its 5x5 count over the strip `rows` of the two gray
// images, grayRow(y) being the current one's row y: the strip's mask, with the two rows the
// window reaches on each side, lives only in a buffer of the strip's size, in cache, and is
// never written out in full. The rows computed again for the next strip cost less than writing
// and re-reading a whole image.
template <typename GrayRow>
void markAndCount(const GrayRow& grayRow, const cv::Mat& prevGray, cv::Mat& density,
                  target_tracker::BitPlane& moving, const cv::Range& rows) {
  const int height = prevGray.rows, width = prevGray.cols;
  // The window's rows; at the image's edges countOnes5x5 mirrors inside this piece, which then
  // starts or ends where the image does.
  const int from = std::max(0, rows.start - kWindowRadius);
  const int to = std::min(height, rows.end + kWindowRadius);
  cv::AutoBuffer<uint8_t> changed(static_cast<size_t>(to - from) * width);  // not zeroed
  cv::Mat ones(to - from, width, CV_8UC1, changed.data());
  for (int y = from; y < to; ++y)
    markChanged(grayRow(y), prevGray.ptr<uint8_t>(y), ones.ptr<uint8_t>(y - from), width);
  cv::Mat counts = density.rowRange(from, to);
  countOnes5x5(ones, counts, rows.start - from, rows.end - from);
  for (int y = rows.start; y < rows.end; ++y)
    moving.packRowAbove(y, density.ptr<uint8_t>(y), kDensityThreshold);
}

}  // namespace

void TargetTracker::detectMotion() {
  if (!(stages & STAGE_MOTION) || prevFrame.data == nullptr) return;
  // A source that changes its frame size or format mid-run: no previous frame to compare with.
  if (frame.size() != prevFrame.size() || frame.type() != prevFrame.type() ||
      frame.type() != CV_8UC3)
    return;

  MotionWorkspace& ws = motionWorkspace.workspace();
  const cv::Size size = frame.size();
  // setFrame usually converted the frame already.
  const bool convertCurrent =
      !ws.hasGrayOf(frame) || ws.gray.size() != size || ws.gray.type() != CV_8UC1;
  const bool convertPrevious =
      !ws.hasPrevGrayOf(prevFrame) || ws.prevGray.size() != size || ws.prevGray.type() != CV_8UC1;
  ws.gray.create(size, CV_8UC1);
  ws.prevGray.create(size, CV_8UC1);
  density.create(size, CV_8UC1);
  ws.moving.create(size.height, size.width);

  // The gray images when the kept ones do not belong to these frames (a first cycle, a
  // frame the caller changed); then the mask of changed pixels, the density map, and the
  // pixels dense enough to be motion, in one pass over strips of rows.
  if (convertCurrent || convertPrevious)
    inStrips(size, [&](const cv::Range& rows) {
      cv::Mat gray1 = ws.gray.rowRange(rows), gray2 = ws.prevGray.rowRange(rows);
      if (convertCurrent) bgrToGray(frame.rowRange(rows), gray1);
      if (convertPrevious) bgrToGray(prevFrame.rowRange(rows), gray2);
    });
  inStrips(size, [&](const cv::Range& rows) {
    markAndCount([&](int y) { return ws.gray.ptr<uint8_t>(y); }, ws.prevGray, density, ws.moving,
                 rows);
  });
  ws.graySource = frame;
  ws.prevGraySource = prevFrame;

  target_tracker::dilateErodeUnpack(ws.moving, kDilationRadius, kErosionRadius, motionMask,
                                    ws.movingStorage, &ws.movingRows);
  target_tracker::validateCandidate(
      *this, target_tracker::outlinesOfMask(ws.moving, ws.movingRows, cv::getNumThreads()));
}

namespace target_tracker {

void copyAndDetectMotion(TargetTracker& t, const cv::Mat& image) {
  MotionWorkspace& ws = t.motionWorkspace.workspace();
  const int height = image.rows, width = image.cols;
  ws.graySource.release();
  makeCopiesWithGray(image, t.frame, &t.prevFrame, ws.gray);
  t.density.create(image.size(), CV_8UC1);
  ws.moving.create(height, width);
  ClosingBands closing(ws.moving, kDilationRadius, kErosionRadius, t.motionMask, ws.movingStorage,
                       &ws.movingRows);
  OutlineSearch search(ws.moving, ws.movingRows, cv::getNumThreads());
  SteppedPass pass;
  pass.rows = height;
  pass.bands = frameBands(height);
  pass.stripRows = copyStripRows(width);
  // Each strip is copied, converted and counted while it is in cache. The window's rows beyond
  // the strip belong to other strips: those already converted are read from the gray image,
  // and the others are converted here too, into a buffer of their own.
  std::unique_ptr<std::atomic<bool>[]> converted(new std::atomic<bool>[height]);
  for (int y = 0; y < height; ++y) converted[y].store(false, std::memory_order_relaxed);
  pass.strip = [&](const cv::Range& rows) {
    copyStripWithGray(image, t.frame, &t.prevFrame, ws.gray, rows);
    for (int y = rows.start; y < rows.end; ++y) converted[y].store(true, std::memory_order_release);
    cv::AutoBuffer<uint8_t> beyond(static_cast<size_t>(2 * kWindowRadius) * width);
    auto grayRow = [&](int y) -> const uint8_t* {
      if ((y >= rows.start && y < rows.end) || converted[y].load(std::memory_order_acquire))
        return ws.gray.ptr<uint8_t>(y);
      const int slot = y < rows.start ? rows.start - y - 1 : kWindowRadius + y - rows.end;
      cv::Mat row(1, width, CV_8UC1, beyond.data() + static_cast<size_t>(slot) * width);
      bgrToGray(image.row(y), row);
      return row.ptr<uint8_t>(0);
    };
    markAndCount(grayRow, ws.prevGray, t.density, ws.moving, rows);
  };
  // Each band of the mask is cleaned as soon as the rows it reads are counted.
  pass.bands2 = closing.bands();
  pass.needs = [&](int b) { return closing.reads(b); };
  pass.band = [&](int b) { closing.closeBand(b); };
  // Then its parts are found, and traced on the threads.
  pass.plan = [&] {
    closing.finish();
    return search.plan();
  };
  pass.task = [&](int k) { search.tracePart(k); };
  runSteppedPass(pass);
  ws.graySource = t.frame;
  validateCandidate(t, search.outlines());
}

}  // namespace target_tracker
