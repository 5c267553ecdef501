// The motion stage: frame differencing into a cleaned mask of moving regions.
//
// The result is that of the plain sequence cvtColor, cvtColor, absdiff, threshold, density
// filter, threshold, 20 dilations and 10 erosions with the 3x3 square, computed faster: the
// previous frame's gray image is kept from the last cycle, the difference and the 5x5 count run
// strip by strip while the strip is in cache, and the morphology runs on one bit per pixel with
// the equivalent 41x41 and 21x21 squares. The outlines are then searched only where the mask
// is not 0.
#include <algorithm>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/box_count.h"
#include "tracker/candidate_validation.h"
#include "tracker/target_tracker.h"

namespace {

constexpr uint8_t kDifferenceThreshold = 30;  // gray-level change that still counts as still
constexpr uint8_t kDensityThreshold = 10;     // at least 11 of 25 neighbours must have moved
constexpr int kDilationRadius = 20;           // 20 dilations: bridges gaps of up to 40 pixels
constexpr int kErosionRadius = 10;            // 10 erosions: blobs end 10 pixels larger
constexpr int kStripPixels = 1 << 16;         // a strip of all the images fits in L2 cache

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

// Splits the rows into strips of about kStripPixels pixels and runs `work(rows)` on each, in
// parallel when OpenCV has threads to spare.
template <typename Work>
void forEachStrip(const cv::Size& size, const Work& work) {
  const int rowsPerStrip = std::max(1, kStripPixels / std::max(1, size.width));
  const int strips = (size.height + rowsPerStrip - 1) / rowsPerStrip;
  cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s)
      work(cv::Range(s * rowsPerStrip, std::min(size.height, (s + 1) * rowsPerStrip)));
  });
}

}  // namespace

void TargetTracker::detectMotion() {
  if (!(stages & STAGE_MOTION) || prevFrame.data == nullptr) return;
  // A source that changes its frame size or format mid-run: no previous frame to compare with.
  if (frame.size() != prevFrame.size() || frame.type() != prevFrame.type() ||
      frame.type() != CV_8UC3)
    return;

  MotionWorkspace& ws = motionWorkspace;
  const cv::Size size = frame.size();
  const bool convertPrevious =
      !ws.hasPrevGrayOf(prevFrame) || ws.prevGray.size() != size || ws.prevGray.type() != CV_8UC1;
  ws.gray.create(size, CV_8UC1);
  ws.prevGray.create(size, CV_8UC1);
  ws.changed.create(size, CV_8UC1);
  density.create(size, CV_8UC1);
  ws.moving.create(size.height, size.width);

  // Gray images and the 0/1 mask of changed pixels.
  forEachStrip(size, [&](const cv::Range& rows) {
    cv::Mat gray1 = ws.gray.rowRange(rows), gray2 = ws.prevGray.rowRange(rows);
    cv::Mat changed = ws.changed.rowRange(rows);
    cv::cvtColor(frame.rowRange(rows), gray1, cv::COLOR_BGR2GRAY, 0);
    if (convertPrevious) cv::cvtColor(prevFrame.rowRange(rows), gray2, cv::COLOR_BGR2GRAY, 0);
    for (int y = 0; y < changed.rows; ++y)
      markChanged(gray1.ptr<uint8_t>(y), gray2.ptr<uint8_t>(y), changed.ptr<uint8_t>(y),
                  changed.cols);
  });
  ws.graySource = frame;
  ws.prevGraySource = prevFrame;

  // The density map, and the pixels dense enough to be motion.
  forEachStrip(size, [&](const cv::Range& rows) {
    countOnes5x5(ws.changed, density, rows.start, rows.end);
    for (int y = rows.start; y < rows.end; ++y)
      ws.moving.packRowAbove(y, density.ptr<uint8_t>(y), kDensityThreshold);
  });

  ws.moving.dilate(kDilationRadius);
  ws.moving.erode(kErosionRadius);
  ws.moving.unpackTo(motionMask);

  validateCandidate(*this, ws.moving.boundingBox());
}
