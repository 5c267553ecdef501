// Motion stage. The outlines of the cleaned mask's blobs, found part by part: the mask is cut
// into parts that no blob spans (from a summary of its rows), and each part is traced on its
// own (tracker/internal/outline_tracing.h), on as many threads as there are parts.
//
// Thread safety: the functions only read the plane and the summary; OutlineSearch's tracePart
// may run for distinct parts on distinct threads at once.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_SEARCH_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_SEARCH_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/internal/bit_plane.h"
#include "tracker/internal/outline_tracing.h"

namespace target_tracker {

// What separateParts reads of the whole plane before it cuts it: whether each row holds a 1
// bit, and the OR of the words of each group of kGroupRows rows (group g: rows from
// g * kGroupRows), wordsPerRow() words a group.
struct RowSummary {
  static constexpr int kGroupRows = 16;
  std::vector<uint8_t> rowIsSet;
  std::vector<uint64_t> groupWords;
};
// The summary of the whole plane, on OpenCV's threads.
RowSummary rowSummary(const BitPlane& plane);
// ORs rows [begin, end) of `plane` into `words`; isSet[y - begin] says whether row y holds a 1
// bit. For summing up rows while they are in cache.
void summarizeRows(const BitPlane& plane, int begin, int end, uint64_t* words, uint8_t* isSet);

// About `maxParts` rectangles (seldom more than twice as many) that together hold every 1 bit,
// cut from the bounding box along rows and then columns without any 1 bit into parts of about
// equal size, each then narrowed to the rows holding its 1 bits: no 8-connected blob spans
// two of them. Empty when there is no 1 bit; the bounding box itself for maxParts <= 1.
// `summary` is rowSummary(plane), computed beforehand; for maxParts <= 1 it may be empty, and
// the box is then found on the plane.
std::vector<cv::Rect> separateParts(const BitPlane& plane, int maxParts, const RowSummary& summary);

// cv::findContours(RETR_EXTERNAL, CHAIN_APPROX_NONE) of the whole of the unpacked `mask`, point
// for point and in its order, in steps for a pass that does more: plan() once the mask and its
// summary are final cuts it into parts (separateParts(mask, maxParts, summary)) and gives their
// number, tracePart(k) traces part k, for each part in any order or at once, and outlines()
// then gives them all.
// Lifetime: keeps references to `mask` and `summary`, which must outlive it and stay unchanged
// from plan() until outlines().
class OutlineSearch {
 public:
  OutlineSearch(const BitPlane& mask, const RowSummary& summary, int maxParts);
  int plan();
  void tracePart(int k);
  Outlines outlines();

 private:
  const BitPlane& mask_;
  const RowSummary& summary_;
  const int maxParts_;
  std::vector<cv::Rect> parts_;  // largest first
  std::vector<Outlines> found_;  // each part's
};

// For the tests only.
// All the steps of OutlineSearch, its parts traced on OpenCV's threads.
Outlines TEST_outlinesOfMask(const BitPlane& mask, const RowSummary& summary, int maxParts);
// separateParts with the plane's own summary, made here.
std::vector<cv::Rect> TEST_separateParts(const BitPlane& plane, int maxParts);
// separateParts' two steps: TEST_planParts cuts the rows into bands, then TEST_partsOfBand(plane,
// plan, summary, b) gives band b's parts, for each b in [0, plan.bands.size()) in any order or at
// once. Together, band by band, they are separateParts' parts.
struct PartsPlan {
  std::vector<cv::Range> bands;
  int piecesPerBand = 1;
  bool wholeBox = false;  // maxParts <= 1: the bounding box, with no summary
  cv::Rect box;
};
PartsPlan TEST_planParts(const BitPlane& plane, int maxParts, const RowSummary& summary);
std::vector<cv::Rect> TEST_partsOfBand(const BitPlane& plane, const PartsPlan& plan,
                                       const RowSummary& summary, int b);
// The outlines of `parts` traced one after the other and merged as OutlineSearch merges them.
// `parts` hold every set pixel of `mask`, and no 8-connected blob spans two of them.
Outlines TEST_outlinesOfParts(const BitPlane& mask, const std::vector<cv::Rect>& parts);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_SEARCH_H_
