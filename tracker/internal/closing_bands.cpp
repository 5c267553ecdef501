// The motion mask's closing, band by band, each band on its own copy of the rows it reads.
#include "tracker/internal/closing_bands.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <utility>

#include "tracker/internal/bit_morphology.h"
#include "tracker/internal/stream_copy.h"
#include "tracker/internal/thread_bands.h"

namespace target_tracker {

namespace {

// The rows each band copies around it stay fewer than its own.
constexpr int kMinCloseBandRows = 64;
constexpr int kGroupRows = RowSummary::kGroupRows;

// The edges of `bands` bands of about equal height: band b is [edges[b], edges[b + 1]).
std::vector<int> evenEdges(int rows, int bands) {
  std::vector<int> edges(bands + 1, rows);
  for (int b = 0; b < bands; ++b) edges[b] = bandRows(rows, bands, b).start;
  return edges;
}

// The edges of at most `bands` bands of the rows whose cleaning costs about as much each, from
// which rows held a pixel the last time: such a row costs about half as much again as a clear
// one (its words are spread along the row; measured on the sample video), and a band also works
// on the `reach` rows on each side of it. The costliest band is made as cheap as it can be, so
// the moving parts get thinner bands.
std::vector<int> balancedEdges(const std::vector<uint8_t>& rowWasSet, int bands, int reach) {
  const int rows = static_cast<int>(rowWasSet.size());
  std::vector<int64_t> before(rows + 1, 0);  // the cost of rows [0, y)
  for (int y = 0; y < rows; ++y) before[y + 1] = before[y] + 2 + (rowWasSet[y] != 0);
  auto cost = [&](int start, int end) {
    return before[std::min(rows, end + reach)] - before[std::max(0, start - reach)];
  };
  // Cuts greedily into the longest bands that cost at most `most` each; empty when that takes
  // more than `bands` bands.
  auto cut = [&](int64_t most) {
    std::vector<int> edges{0};
    while (edges.back() < rows) {
      if (static_cast<int>(edges.size()) > bands) return std::vector<int>();
      const int start = edges.back();
      int low = start + 1, high = rows;  // the last end that fits, found by halving
      if (cost(start, low) > most) return std::vector<int>();
      while (low < high) {
        const int mid = low + (high - low + 1) / 2;
        if (cost(start, mid) <= most)
          low = mid;
        else
          high = mid - 1;
      }
      edges.push_back(low);
    }
    return edges;
  };
  int64_t low = 1, high = cost(0, rows);
  while (low < high) {
    const int64_t mid = low + (high - low) / 2;
    if (cut(mid).empty())
      low = mid + 1;
    else
      high = mid;
  }
  return cut(low);
}

}  // namespace

void TEST_dilateErodeUnpack(BitPlane& plane, int dilation, int erosion, cv::Mat& image,
                            ClosingStorage& storage, RowSummary* summary) {
  ClosingBands closing(plane, dilation, erosion, image, storage, summary);
  forEachBandOnItsThread(closing.bands(), [&](int b) { closing.closeBand(b); });
  closing.finish();
}

ClosingBands::ClosingBands(BitPlane& plane, int dilation, int erosion, cv::Mat& image,
                           ClosingStorage& storage, RowSummary* summary)
    : plane_(plane),
      image_(image),
      storage_(storage),
      summary_(summary),
      dilation_(dilation),
      erosion_(erosion),
      reach_(dilation + erosion) {
  const int rows = plane.rows(), cols = plane.cols(), wordsPerRow = plane.wordsPerRow();
  const int threads = cv::getNumThreads();
  const int bands =
      threads > 1 ? std::min(threads, rows / std::max(kMinCloseBandRows, 2 * reach_)) : 1;
  if (bands <= 1 || static_cast<int64_t>(rows) * wordsPerRow < 2 * BitPlane::kMinBandWords) {
    bands_ = 1;
    edges_ = {0, rows};
    inPlace_ = true;
    reach_ = rows;
    return;
  }
  edges_ = summary && static_cast<int>(summary->rowIsSet.size()) == rows
               ? balancedEdges(summary->rowIsSet, bands, reach_)
               : evenEdges(rows, bands);
  bands_ = static_cast<int>(edges_.size()) - 1;
  image.create(rows, cols, CV_8UC1);
  storage.result.create(rows, cols);
  // Each band sums up its own rows; a group of rows cut by a band's edge is summed in two parts,
  // one per band, put together afterwards.
  if (summary) {
    const int groups = (rows + kGroupRows - 1) / kGroupRows;
    summary->rowIsSet.assign(rows, 0);
    summary->groupWords.assign(static_cast<size_t>(groups) * wordsPerRow, 0);
    cutGroupWords_.assign(static_cast<size_t>(bands_) * 2 * wordsPerRow, 0);
    cutGroup_.assign(2 * bands_, -1);
  }
  storage.bandCopies.resize(bands_);
}

cv::Range ClosingBands::reads(int b) const {
  return cv::Range(std::max(0, edges_[b] - reach_),
                   std::min(plane_.rows(), edges_[b + 1] + reach_));
}

void ClosingBands::closeBand(int b) {
  if (inPlace_) {
    dilate(plane_, dilation_);
    erode(plane_, erosion_);
    plane_.unpackTo(image_);
    if (summary_) *summary_ = rowSummary(plane_);
    return;
  }
  // Each band works on its own copy of its rows and of those within reach around it (OpenCV
  // runs the passes' own parallel loops inside serially), keeps its own rows of the result and
  // unpacks them. The copy's cut ends are not the image's edges, but they are further than
  // `reach` from every row kept.
  const int wordsPerRow = plane_.wordsPerRow();
  const cv::Range band(edges_[b], edges_[b + 1]);
  const cv::Range rows = reads(b);
  const int from = rows.start, to = rows.end;
  BitPlane& local = storage_.bandCopies[b];
  local.create(to - from, plane_.cols());
  std::copy(plane_.row(from), plane_.row(from) + static_cast<size_t>(to - from) * wordsPerRow,
            local.row(0));
  closeRows(local, dilation_, erosion_, cv::Range(band.start - from, band.end - from));
  std::copy(local.row(band.start - from),
            local.row(band.start - from) + static_cast<size_t>(band.size()) * wordsPerRow,
            storage_.result.row(band.start));
  for (int y = band.start; y < band.end; ++y) local.unpackRow(y - from, image_.ptr<uint8_t>(y));
  storeFence();
  if (!summary_) return;
  const int firstGroup = band.start / kGroupRows, lastGroup = (band.end - 1) / kGroupRows;
  for (int g = firstGroup; g <= lastGroup; ++g) {
    const int begin = std::max(band.start, g * kGroupRows);
    const int end = std::min(band.end, (g + 1) * kGroupRows);
    uint64_t* words = summary_->groupWords.data() + static_cast<size_t>(g) * wordsPerRow;
    if (begin != g * kGroupRows || end != std::min(plane_.rows(), (g + 1) * kGroupRows)) {
      const int cut = 2 * b + (g == firstGroup ? 0 : 1);
      cutGroup_[cut] = g;
      words = cutGroupWords_.data() + static_cast<size_t>(cut) * wordsPerRow;
    }
    summarizeRows(local, begin - from, end - from, words, summary_->rowIsSet.data() + begin);
  }
}

void ClosingBands::finish() {
  if (inPlace_) return;
  const int wordsPerRow = plane_.wordsPerRow();
  for (size_t cut = 0; cut < cutGroup_.size(); ++cut) {
    if (cutGroup_[cut] < 0) continue;
    uint64_t* words =
        summary_->groupWords.data() + static_cast<size_t>(cutGroup_[cut]) * wordsPerRow;
    const uint64_t* part = cutGroupWords_.data() + cut * wordsPerRow;
    for (int i = 0; i < wordsPerRow; ++i) words[i] |= part[i];
  }
  std::swap(plane_, storage_.result);
}

}  // namespace target_tracker
