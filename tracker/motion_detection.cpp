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

#include "tracker/internal/box_count.h"
#include "tracker/internal/candidate_validation.h"
#include "tracker/internal/gray_conversion.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/target_tracker.h"

namespace {

using target_tracker::bgrToGray;
using target_tracker::countOnes5x5;
using target_tracker::MotionWorkspace;

constexpr uint8_t kDifferenceThreshold = 30;  // gray-level change that still counts as still
constexpr uint8_t kDensityThreshold = 10;     // at least 11 of 25 neighbours must have moved
constexpr int kDilationRadius = 20;           // 20 dilations: bridges gaps of up to 40 pixels
constexpr int kErosionRadius = 10;            // 10 erosions: blobs end 10 pixels larger
constexpr int kStripPixels = 1 << 16;         // a strip of all the images fits in L2 cache
constexpr int kMinBandRows = 32;              // fewer rows per thread are not worth a thread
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

// Splits the image into bands of rows, one per thread, and each band into strips of about
// kStripPixels pixels. Each band converts its strips in order and counts every row as soon as
// the strips hold its whole 5x5 window, while they are still in cache. The two rows at each
// inner band edge need the neighbouring band as well; they are counted once all bands are done.
template <typename ConvertRows, typename CountRows>
void convertAndCount(int height, int width, const ConvertRows& convert, const CountRows& count) {
  const int rowsPerStrip = std::max(1, kStripPixels / std::max(1, width));
  const int bands = std::max(1, std::min(cv::getNumThreads(), height / kMinBandRows));
  auto bandBegin = [&](int b) { return static_cast<int>(int64_t{height} * b / bands); };
  // Rows counted inside band b: all but the two at each inner edge.
  auto countedBegin = [&](int b) { return b == 0 ? 0 : bandBegin(b) + kWindowRadius; };
  auto countedEnd = [&](int b) {
    return b == bands - 1 ? height : bandBegin(b + 1) - kWindowRadius;
  };

  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int end = bandBegin(b + 1), last = countedEnd(b);
      int counted = countedBegin(b);
      for (int stripBegin = bandBegin(b); stripBegin < end; stripBegin += rowsPerStrip) {
        const int stripEnd = std::min(end, stripBegin + rowsPerStrip);
        convert(cv::Range(stripBegin, stripEnd));
        // Row y needs the rows up to y + 2 (mirrored back inside at the image's last row).
        const int ready = stripEnd == end ? last : std::min(last, stripEnd - kWindowRadius);
        if (ready > counted) count(cv::Range(counted, ready));
        counted = std::max(counted, ready);
      }
    }
  });
  for (int b = 1; b < bands; ++b) count(cv::Range(countedEnd(b - 1), countedBegin(b)));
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
  ws.changed.create(size, CV_8UC1);
  density.create(size, CV_8UC1);
  ws.moving.create(size.height, size.width);

  // Gray images and the 0/1 mask of changed pixels; then the density map, and the pixels dense
  // enough to be motion.
  convertAndCount(
      size.height, size.width,
      [&](const cv::Range& rows) {
        cv::Mat gray1 = ws.gray.rowRange(rows), gray2 = ws.prevGray.rowRange(rows);
        if (convertCurrent) bgrToGray(frame.rowRange(rows), gray1);
        if (convertPrevious) bgrToGray(prevFrame.rowRange(rows), gray2);
        for (int y = rows.start; y < rows.end; ++y)
          markChanged(ws.gray.ptr<uint8_t>(y), ws.prevGray.ptr<uint8_t>(y),
                      ws.changed.ptr<uint8_t>(y), size.width);
      },
      [&](const cv::Range& rows) {
        countOnes5x5(ws.changed, density, rows.start, rows.end);
        for (int y = rows.start; y < rows.end; ++y)
          ws.moving.packRowAbove(y, density.ptr<uint8_t>(y), kDensityThreshold);
      });
  ws.graySource = frame;
  ws.prevGraySource = prevFrame;

  ws.moving.dilateErodeUnpack(kDilationRadius, kErosionRadius, motionMask, ws.movingSpare);

  target_tracker::validateCandidate(*this, ws.moving.separateParts(cv::getNumThreads()));
}
