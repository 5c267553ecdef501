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
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "tracker/internal/candidate_validation.h"
#include "tracker/internal/change_count.h"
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
using target_tracker::MotionWorkspace;

constexpr uint8_t kDifferenceThreshold = 30;  // gray-level change that still counts as still
constexpr uint8_t kDensityThreshold = 10;     // at least 11 of 25 neighbours must have moved
constexpr int kDilationRadius = 20;           // 20 dilations: bridges gaps of up to 40 pixels
constexpr int kErosionRadius = 10;            // 10 erosions: blobs end 10 pixels larger
constexpr int kWindowRadius = 2;              // of the 5x5 density window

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
  // With one band and nothing to convert, strips would only mark again the rows the count's
  // window reaches beyond each: the band is one strip.
  if (pass.bands == 1 && !current && !previous) pass.stripRows = height;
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
    // The mask of changed pixels lives only in a few rows of cache; the rows the window reaches
    // beyond the strip are marked again by the next strip, which costs less than writing and
    // re-reading a whole mask.
    GrayRowSource grayRows, prevGrayRows;
    if (current)
      grayRows.row = [&](int y) { return current->row(y, rows, currentBeyond); };
    else
      grayRows.image = &ws.gray;
    if (previous)
      prevGrayRows.row = [&](int y) { return previous->row(y, rows, previousBeyond); };
    else
      prevGrayRows.image = &ws.prevGray;
    countChangesInStrip(grayRows, prevGrayRows, kDifferenceThreshold, kDensityThreshold, t.density,
                        ws.moving, rows);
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
