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

#include "tracker/internal/avx2.h"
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

#ifdef TARGET_TRACKER_AVX2
// markChanged below, 32 pixels at a time; returns the column it stopped at.
__attribute__((target("avx2"))) int markChangedAvx2(const uint8_t* a, const uint8_t* b,
                                                    uint8_t* out, int width) {
  const __m256i above = _mm256_set1_epi8(kDifferenceThreshold + 1), one = _mm256_set1_epi8(1);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
    // d > 30 exactly when max(d, 31) == d.
    const __m256i changed = _mm256_cmpeq_epi8(_mm256_max_epu8(d, above), d);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_and_si256(changed, one));
  }
  return x;
}
#endif

// cv::absdiff of the two rows, then cv::threshold to 1 above kDifferenceThreshold, else 0.
void markChanged(const uint8_t* a, const uint8_t* b, uint8_t* out, int width) {
  int x = 0;
#ifdef TARGET_TRACKER_AVX2
  if (target_tracker::hasAvx2()) x = markChangedAvx2(a, b, out, width);
#endif
#if CV_SIMD128
  const cv::v_uint8x16 limit = cv::v_setall_u8(kDifferenceThreshold), one = cv::v_setall_u8(1);
  for (; x + 16 <= width; x += 16)
    cv::v_store(out + x, (cv::v_absdiff(cv::v_load(a + x), cv::v_load(b + x)) > limit) & one);
#endif
  for (; x < width; ++x)
    out[x] =
        static_cast<uint8_t>(std::max(a[x], b[x]) - std::min(a[x], b[x])) > kDifferenceThreshold;
}

// The 0/1 mask of changed pixels and its 5x5 count over the strip `rows` of the two gray
// images, grayRow(y) and prevGrayRow(y) being their rows y: the strip's mask, with the two rows
// the window reaches on each side, lives only in a buffer of the strip's size, in cache, and is
// never written out in full. The rows computed again for the next strip cost less than writing
// and re-reading a whole image.
template <typename GrayRow, typename PrevGrayRow>
void markAndCount(const GrayRow& grayRow, const PrevGrayRow& prevGrayRow, cv::Mat& density,
                  target_tracker::BitPlane& moving, const cv::Range& rows) {
  const int height = density.rows, width = density.cols;
  // The window's rows; at the image's edges countOnes5x5 mirrors inside this piece, which then
  // starts or ends where the image does.
  const int from = std::max(0, rows.start - kWindowRadius);
  const int to = std::min(height, rows.end + kWindowRadius);
  cv::AutoBuffer<uint8_t> changed(static_cast<size_t>(to - from) * width);  // not zeroed
  cv::Mat ones(to - from, width, CV_8UC1, changed.data());
  for (int y = from; y < to; ++y)
    markChanged(grayRow(y), prevGrayRow(y), ones.ptr<uint8_t>(y - from), width);
  cv::Mat counts = density.rowRange(from, to);
  countOnes5x5(ones, counts, rows.start - from, rows.end - from);
  for (int y = rows.start; y < rows.end; ++y)
    moving.packRowAbove(y, density.ptr<uint8_t>(y), kDensityThreshold);
}

// A gray image converted strip by strip during the pass. A strip reads the window's rows beyond
// it, which belong to other strips: those already converted are read from the gray image, and
// the others are converted here too, into the strip's own buffer. Lifetime: keeps references to
// `bgr` and `gray`, which must outlive it.
class ConvertedRows {
 public:
  ConvertedRows(const cv::Mat& bgr, cv::Mat& gray)
      : bgr_(bgr), gray_(gray), done_(new std::atomic<bool>[bgr.rows]) {
    for (int y = 0; y < bgr.rows; ++y) done_[y].store(false, std::memory_order_relaxed);
  }
  // Rows `rows` of the gray image are final.
  void markDone(const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) done_[y].store(true, std::memory_order_release);
  }
  // Row y for the strip `rows`, `beyond` holding 2 * kWindowRadius rows of room.
  const uint8_t* row(int y, const cv::Range& rows, uint8_t* beyond) const {
    if ((y >= rows.start && y < rows.end) || done_[y].load(std::memory_order_acquire))
      return gray_.ptr<uint8_t>(y);
    const int slot = y < rows.start ? rows.start - y - 1 : kWindowRadius + y - rows.end;
    cv::Mat row(1, gray_.cols, CV_8UC1, beyond + static_cast<size_t>(slot) * gray_.cols);
    bgrToGray(bgr_.row(y), row);
    return row.ptr<uint8_t>(0);
  }

 private:
  const cv::Mat& bgr_;
  cv::Mat& gray_;
  std::unique_ptr<std::atomic<bool>[]> done_;
};

}  // namespace

void TargetTracker::detectMotion() {
  if (!(stages & STAGE_MOTION) || prevFrame.data == nullptr) return;
  // A source that changes its frame size or format mid-run: no previous frame to compare with.
  if (frame.size() != prevFrame.size() || frame.type() != prevFrame.type() ||
      frame.type() != CV_8UC3)
    return;
  // setFrame usually converted the frame already, and the previous cycle the previous frame.
  const MotionWorkspace& ws = motionWorkspace.workspace();
  target_tracker::MotionSource source;
  source.convertFrame = !ws.trustsGrayOf(frame);
  source.convertPrevFrame = !ws.trustsPrevGrayOf(prevFrame);
  target_tracker::runMotionPass(*this, source);
}

namespace target_tracker {

void runMotionPass(TargetTracker& t, const MotionSource& source) {
  MotionWorkspace& ws = t.motionWorkspace.workspace();
  const cv::Mat& frameSource = source.image ? *source.image : t.frame;
  const int height = frameSource.rows, width = frameSource.cols;
  const bool convertCurrent = source.image || source.convertFrame;
  // A gray image about to be overwritten belongs to no frame until the pass has made it.
  if (convertCurrent) ws.graySource.release();
  if (source.convertPrevFrame) ws.prevGraySource.release();
  if (source.image)
    makeCopiesWithGray(*source.image, t.frame,
                       source.imageIntoPrevFrameToo ? &t.prevFrame : nullptr, ws.gray);
  else
    ws.gray.create(height, width, CV_8UC1);
  ws.prevGray.create(height, width, CV_8UC1);
  t.density.create(height, width, CV_8UC1);
  ws.moving.create(height, width);
  ClosingBands closing(ws.moving, kDilationRadius, kErosionRadius, t.motionMask, ws.movingStorage,
                       &ws.movingRows);
  OutlineSearch search(ws.moving, ws.movingRows, cv::getNumThreads());
  std::unique_ptr<ConvertedRows> current, previous;
  if (convertCurrent) current = std::make_unique<ConvertedRows>(frameSource, ws.gray);
  if (source.convertPrevFrame) previous = std::make_unique<ConvertedRows>(t.prevFrame, ws.prevGray);

  SteppedPass pass;
  pass.rows = height;
  pass.bands = frameBands(height);
  pass.stripRows = copyStripRows(width);
  // Each strip is copied or converted, and counted, while it is in cache.
  pass.strip = [&](const cv::Range& rows) {
    if (source.image) {
      copyStripWithGray(*source.image, t.frame,
                        source.imageIntoPrevFrameToo ? &t.prevFrame : nullptr, ws.gray, rows);
    } else if (current) {
      cv::Mat grayStrip = ws.gray.rowRange(rows);
      bgrToGray(t.frame.rowRange(rows), grayStrip);
    }
    if (previous) {
      cv::Mat grayStrip = ws.prevGray.rowRange(rows);
      bgrToGray(t.prevFrame.rowRange(rows), grayStrip);
    }
    if (current) current->markDone(rows);
    if (previous) previous->markDone(rows);
    // Room for the window's rows beyond the strip, of each image converted here.
    const size_t beyondBytes = static_cast<size_t>(2 * kWindowRadius) * width;
    cv::AutoBuffer<uint8_t> beyond(((current ? 1 : 0) + (previous ? 1 : 0)) * beyondBytes);
    uint8_t* currentBeyond = beyond.data();
    uint8_t* previousBeyond = beyond.data() + (current ? beyondBytes : 0);
    markAndCount(
        [&](int y) {
          return current ? current->row(y, rows, currentBeyond) : ws.gray.ptr<uint8_t>(y);
        },
        [&](int y) {
          return previous ? previous->row(y, rows, previousBeyond) : ws.prevGray.ptr<uint8_t>(y);
        },
        t.density, ws.moving, rows);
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
  // On the fast road the kept previous gray image stays that of prevFrame's buffer, which holds
  // the new frame's pixels until the cycle ends.
  if (!source.image) ws.prevGraySource = t.prevFrame;
  if (source.outlinesOnly)
    *source.outlinesOnly = search.outlines();
  else
    validateCandidate(t, search.outlines());
}

}  // namespace target_tracker
