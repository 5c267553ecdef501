// Motion stage. BitPlane: a binary image stored one bit per pixel, for morphology on masks.
//
// Row y holds wordsPerRow() 64-bit words; bit j of word i is pixel x = 64 * i + j. Bits past the
// last column are kept 0, so whole words can be combined without masking. The operations on a
// plane have files of their own: tracker/internal/bit_morphology.h (dilation and erosion),
// closing_bands.h (the motion stage's closing, band by band) and outline_search.h (the parts
// and outlines of the cleaned mask).
//
// Thread safety: distinct rows may be written on distinct threads at once; create() and
// unpackTo() need the plane to themselves.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/internal/thread_bands.h"

namespace target_tracker {

class BitPlane {
 public:
  static constexpr int kWordBits = 64;
  // Fewer words per thread are not worth a thread.
  static constexpr int kMinBandWords = 1 << 12;

  // Makes the plane rows x cols (both >= 0); the pixels are left undefined. Storage is reused.
  void create(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int wordsPerRow() const { return wordsPerRow_; }
  uint64_t* row(int y) { return words_.data() + static_cast<size_t>(y) * wordsPerRow_; }
  const uint64_t* row(int y) const { return words_.data() + static_cast<size_t>(y) * wordsPerRow_; }
  // The bits of the last word of a row that are pixels.
  uint64_t lastWordMask() const;

  // Sets row y from the bytes of `pixels` (cols() of them): a bit is 1 where the byte is above
  // `threshold`.
  void packRowAbove(int y, const uint8_t* pixels, uint8_t threshold);
  // Writes row y into `out` (cols() bytes): 255 where a bit is 1, else 0. Whole words into a
  // 16-byte aligned row are stored past the caches: the caller calls storeFence() afterwards.
  void unpackRow(int y, uint8_t* out) const;
  // Writes the plane into `image` (made rows() x cols(), 8UC1): 255 where a bit is 1, else 0.
  void unpackTo(cv::Mat& image) const;

  // The smallest rectangle holding every 1 bit; empty (0, 0, 0, 0) when there is none.
  cv::Rect boundingBox() const;

 private:
  int rows_ = 0;
  int cols_ = 0;
  int wordsPerRow_ = 0;
  std::vector<uint64_t> words_;
};

// Runs body(rows) over bands of [0, rows) on OpenCV's threads, about one band per thread, the
// rows being a plane's rows (or groups of them) of `wordsPerRow` words: small planes stay on
// one thread.
template <typename Body>
void inPlaneBands(int rows, int wordsPerRow, const Body& body) {
  inBands(rows, bandCount(rows, int64_t{rows} * std::max(1, wordsPerRow), BitPlane::kMinBandWords),
          body);
}

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_
