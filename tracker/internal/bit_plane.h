// BitPlane: a binary image stored one bit per pixel, for morphology on masks.
//
// Row y holds wordsPerRow() 64-bit words; bit j of word i is pixel x = 64 * i + j. Bits past the
// last column are kept 0, so whole words can be combined without masking.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace target_tracker {

class BitPlane {
 public:
  // Makes the plane rows x cols (both >= 0); the pixels are left undefined. Storage is reused.
  void create(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int wordsPerRow() const { return wordsPerRow_; }
  uint64_t* row(int y) { return words_.data() + static_cast<size_t>(y) * wordsPerRow_; }
  const uint64_t* row(int y) const { return words_.data() + static_cast<size_t>(y) * wordsPerRow_; }

  // Sets row y from the bytes of `pixels` (cols() of them): a bit is 1 where the byte is above
  // `threshold`.
  void packRowAbove(int y, const uint8_t* pixels, uint8_t threshold);
  // Writes the plane into `image` (made rows() x cols(), 8UC1): 255 where a bit is 1, else 0.
  void unpackTo(cv::Mat& image) const;

  // Each pixel becomes the OR of the (2 * radius + 1)^2 square centred on it (radius 0..63), the
  // square cut off at the image edge: pixels outside never count as set.
  void dilate(int radius);
  // Each pixel becomes the AND of the same square, cut off at the edge: pixels outside never
  // count as cleared.
  void erode(int radius);

  // What separateParts reads of the whole plane before it cuts it: whether each row holds a 1
  // bit, and the OR of the words of each group of kGroupRows rows (group g: rows from
  // g * kGroupRows), wordsPerRow() words a group.
  static constexpr int kGroupRows = 16;
  struct RowSummary {
    std::vector<uint8_t> rowIsSet;
    std::vector<uint64_t> groupWords;
  };
  RowSummary rowSummary() const;

  // dilate(dilation), erode(erosion) and unpackTo(image), on several threads as one pass over
  // bands of rows, each with its own copy of the rows around it; `spare` is storage for it.
  // With `summary`, also rowSummary() of the result, from the rows while they are in cache;
  // what it held before, when of this plane's height, places the bands' edges: the rows that
  // held a pixel then are given thinner bands, since they cost more to clean.
  void dilateErodeUnpack(int dilation, int erosion, cv::Mat& image, BitPlane& spare,
                         RowSummary* summary = nullptr);

  // dilateErodeUnpack in steps, for running its bands in a pass that does more: startClosing,
  // then closeBand(closing, b) once for each b in [0, closing.bands) in any order or at once
  // (band b reads the plane's rows closingReads(closing, b), which must be final by then, and
  // writes only its own rows of the result), then finishClosing, which makes the result the
  // plane. A plane too small to split is one band that reads every row and is closed in place.
  // Lifetime: a Closing is used only with the plane that started it, and holds raw pointers to
  // `image`, `spare` and `summary`, which must outlive it; none may be resized or moved in the
  // meantime.
  struct Closing {
    int bands = 1;
    std::vector<int> edges;  // band b is rows [edges[b], edges[b + 1])
    int dilation = 0, erosion = 0, reach = 0;
    bool inPlace = false;  // too small to split: the one band does it all on the plane itself
    cv::Mat* image = nullptr;
    BitPlane* spare = nullptr;
    RowSummary* summary = nullptr;
    std::vector<uint64_t> cutGroupWords;  // the two parts of each group a band's edge cuts
    std::vector<int> cutGroup;            // which group each part belongs to, or -1
  };
  Closing startClosing(int dilation, int erosion, cv::Mat& image, BitPlane& spare,
                       RowSummary* summary = nullptr);
  cv::Range closingReads(const Closing& closing, int b) const;
  void closeBand(Closing& closing, int b);
  void finishClosing(Closing& closing);

  // The smallest rectangle holding every 1 bit; empty (0, 0, 0, 0) when there is none.
  cv::Rect boundingBox() const;
  // About `maxParts` rectangles (seldom more than twice as many) that together hold every 1 bit,
  // cut from the bounding box along rows and then columns without any 1 bit into parts of about
  // equal size, each then narrowed to the rows holding its 1 bits: no 8-connected blob spans
  // two of them. Empty when there is no 1 bit; the bounding box itself for maxParts <= 1.
  std::vector<cv::Rect> separateParts(int maxParts) const;
  // The same from the plane's rowSummary(), computed beforehand.
  std::vector<cv::Rect> separateParts(int maxParts, const RowSummary& summary) const;
  // separateParts' two steps: planParts cuts the rows into bands, then partsOfBand(plan,
  // summary, b) gives band b's parts, for each b in [0, plan.bands.size()) in any order or at
  // once. Together they are separateParts' parts, band by band.
  struct PartsPlan {
    std::vector<cv::Range> bands;
    int piecesPerBand = 1;
    bool wholeBox = false;  // maxParts <= 1: the bounding box, with no summary
    cv::Rect box;
  };
  PartsPlan planParts(int maxParts, const RowSummary& summary) const;
  std::vector<cv::Rect> partsOfBand(const PartsPlan& plan, const RowSummary& summary, int b) const;

 private:
  // OR spreads set pixels (dilation), AND spreads cleared ones (erosion).
  enum class Spread { kOr, kAnd };
  // dilate(dilation) then erode(erosion) (radius 0 or less: none), right on the rows `kept`
  // only: every pass skips the rows nothing later reads, so rows outside `kept` are left with
  // partial results.
  void closeRows(int dilation, int erosion, const cv::Range& kept);
  // Along each of the rows `rows`.
  void spreadAlongRows(int radius, Spread spread, const cv::Range& rows);
  // Across the rows, right on the rows `keep`; the others may be left with partial results.
  void spreadAcrossRows(int radius, Spread spread, const cv::Range& keep);
  void unpackRow(int y, uint8_t* out) const;
  // ORs rows [begin, end) into `words`; isSet[y - begin] says whether row y holds a 1 bit.
  void summarizeRows(int begin, int end, uint64_t* words, uint8_t* isSet) const;
  uint64_t lastWordMask() const;

  int rows_ = 0;
  int cols_ = 0;
  int wordsPerRow_ = 0;
  std::vector<uint64_t> words_;
  std::vector<BitPlane> bandCopies_;  // dilateErodeUnpack's copy of each band's rows
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_BIT_PLANE_H_
