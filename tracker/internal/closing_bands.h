// Motion stage. The cleaning of the motion mask (a dilation, an erosion and the unpacking into
// bytes) cut into bands of rows that run at once, each on its own copy of the rows it reads.
//
// Thread safety: ClosingBands::closeBand may run for distinct bands on distinct threads at once;
// everything else needs the plane, the image and the storage to itself.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CLOSING_BANDS_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CLOSING_BANDS_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/internal/bit_plane.h"
#include "tracker/internal/outline_search.h"

namespace target_tracker {

// What a closing reuses from pass to pass: storage for the result and each band's copy of its
// rows (no fresh, zeroed storage each cycle).
struct ClosingStorage {
  BitPlane result;
  std::vector<BitPlane> bandCopies;
};

// dilate(dilation), erode(erosion) and unpackTo(image) of `plane`, on several threads as one
// pass over bands of rows, each with its own copy of the rows around it, in steps for running
// the bands in a pass that does more: construct, then closeBand(b) once for each b in
// [0, bands()) in any order or at once (band b reads the plane's rows reads(b), which must be
// final by then, and writes only its own rows of the result), then finish(), which makes the
// result the plane. With `summary`, also rowSummary() of the result, from the rows while they
// are in cache; what it held before, when of the plane's height, places the bands' edges: the
// rows that held a pixel then are given thinner bands, since they cost more to clean. A plane
// too small to split is one band that reads every row and is closed in place.
// Lifetime: keeps references to `plane`, `image`, `storage` and `summary`, which must outlive it;
// none may be resized or moved in the meantime.
class ClosingBands {
 public:
  ClosingBands(BitPlane& plane, int dilation, int erosion, cv::Mat& image, ClosingStorage& storage,
               RowSummary* summary = nullptr);
  int bands() const { return bands_; }
  cv::Range reads(int b) const;
  void closeBand(int b);
  void finish();

 private:
  BitPlane& plane_;
  cv::Mat& image_;
  ClosingStorage& storage_;
  RowSummary* const summary_;
  const int dilation_, erosion_;
  int reach_ = 0;  // rows of the result depend on the rows up to this far away
  int bands_ = 1;
  std::vector<int> edges_;  // band b is rows [edges_[b], edges_[b + 1])
  bool inPlace_ = false;    // too small to split: the one band does it all on the plane itself
  std::vector<uint64_t> cutGroupWords_;  // the two parts of each group a band's edge cuts
  std::vector<int> cutGroup_;            // which group each part belongs to, or -1
};

// For the tests only: all the steps of ClosingBands, its bands on OpenCV's threads.
void TEST_dilateErodeUnpack(BitPlane& plane, int dilation, int erosion, cv::Mat& image,
                            ClosingStorage& storage, RowSummary* summary = nullptr);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CLOSING_BANDS_H_
