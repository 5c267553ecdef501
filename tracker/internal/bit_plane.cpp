// BitPlane: packing, unpacking and square morphology on one bit per pixel.
#include "tracker/internal/bit_plane.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>

#include "tracker/internal/stream_copy.h"
#include "tracker/internal/thread_bands.h"

namespace target_tracker {

namespace {

constexpr int kWordBits = 64;
// Eight bits spread into eight bytes of 0 or 255, bit k into byte k.
constexpr std::array<uint64_t, 256> makeByteMasks() {
  std::array<uint64_t, 256> masks{};
  for (int bits = 0; bits < 256; ++bits)
    for (int k = 0; k < 8; ++k)
      if (bits & (1 << k)) masks[bits] |= uint64_t{0xFF} << (8 * k);
  return masks;
}
constexpr std::array<uint64_t, 256> kByteMasks = makeByteMasks();

constexpr int kMinBandWords = 1 << 12;  // fewer words per thread are not worth a thread
constexpr int kMinCloseBandRows =
    64;  // the rows each band copies around it stay fewer than its own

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

// Runs body(rows) over bands of [0, rows) on OpenCV's threads, about one band per thread;
// `wordsPerRow` sizes the bands so that small planes stay on one thread.
template <typename Body>
void inRowBands(int rows, int wordsPerRow, const Body& body) {
  inBands(rows, bandCount(rows, int64_t{rows} * std::max(1, wordsPerRow), kMinBandWords), body);
}

// The shifts that spread a word's bits by `radius` (1..63) in a few steps: a step that ORs in
// copies shifted by k widens the covered shifts from [-c, c] to [-c - k, c + k]. Worked out once
// per pass, so that the loop over the words runs a fixed sequence.
struct Doubling {
  explicit Doubling(int radius) : radius(radius) {
    for (int covered = 0; covered < radius; ++steps) {
      shifts[steps] = std::min(covered + 1, radius - covered);
      covered += shifts[steps];
    }
  }
  int radius;
  int steps = 0;
  int shifts[6] = {};  // 1, 2, 4, 8, 16, 32 reach 63
};

// Pixels x - radius .. x + radius of word `mid`, for every bit x of it, from the word itself and
// its neighbours `left` and `right` (0 past the row's ends).
inline uint64_t spreadWord(uint64_t left, uint64_t mid, uint64_t right, const Doubling& doubling) {
  uint64_t spread = mid;
  // Bits shifted out of the word are the neighbours' business.
  for (int s = 0; s < doubling.steps; ++s) {
    const int k = doubling.shifts[s];
    spread |= (spread << k) | (spread >> k);
  }
  // A set pixel among the last `radius` of `left` reaches bits 0 up to its distance from the
  // edge; one among the first `radius` of `right` reaches the bits from its distance up.
  const uint64_t fromLeft = left >> (kWordBits - doubling.radius);
  const uint64_t fromRight = right << (kWordBits - doubling.radius);
  if (fromLeft != 0) spread |= (uint64_t{2} << (kWordBits - 1 - __builtin_clzll(fromLeft))) - 1;
  if (fromRight != 0) spread |= ~uint64_t{0} << __builtin_ctzll(fromRight);
  return spread;
}

}  // namespace

void BitPlane::create(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  wordsPerRow_ = (cols + kWordBits - 1) / kWordBits;
  words_.resize(static_cast<size_t>(rows) * wordsPerRow_);
}

void BitPlane::packRowAbove(int y, const uint8_t* pixels, uint8_t threshold) {
  uint64_t* w = row(y);
  for (int i = 0; i < wordsPerRow_; ++i) {
    const uint8_t* p = pixels + i * kWordBits;
    const int n = std::min(kWordBits, cols_ - i * kWordBits);
    uint64_t word = 0;
#if CV_SIMD128
    if (n == kWordBits) {
      const cv::v_uint8x16 limit = cv::v_setall_u8(threshold);
      for (int g = 0; g < 4; ++g) {
        const unsigned above = cv::v_signmask(cv::v_load(p + 16 * g) > limit);
        word |= uint64_t{above} << (16 * g);
      }
      w[i] = word;
      continue;
    }
#endif
    for (int k = 0; k < n; ++k) word |= uint64_t{p[k] > threshold} << k;
    w[i] = word;
  }
}

void BitPlane::unpackRow(int y, uint8_t* out) const {
  const uint64_t* w = row(y);
  int i = 0;
#if CV_SIMD128
  // Whole words into 16-byte aligned rows go past the caches: the mask is large, and only the
  // parts with motion in them are read again. The caller fences.
  if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
    for (; (i + 1) * kWordBits <= cols_; ++i) {
      uint8_t* p = out + i * kWordBits;
      const uint64_t word = w[i];
      for (int g = 0; g < 4; ++g) {
        const uint8_t low = static_cast<uint8_t>(word >> (16 * g));
        const uint8_t high = static_cast<uint8_t>(word >> (16 * g + 8));
        const cv::v_uint64x2 bytes(kByteMasks[low], kByteMasks[high]);
        cv::v_store_aligned_nocache(p + 16 * g, cv::v_reinterpret_as_u8(bytes));
      }
    }
  }
#endif
  while (i < wordsPerRow_) {
    if (w[i] == 0) {  // most of a motion mask is still: clear whole runs of words at once
      int end = i + 1;
      while (end < wordsPerRow_ && w[end] == 0) ++end;
      const int x = i * kWordBits;
      std::memset(out + x, 0, std::min(end * kWordBits, cols_) - x);
      i = end;
      continue;
    }
    uint8_t* p = out + i * kWordBits;
    const int n = std::min(kWordBits, cols_ - i * kWordBits);
    for (int g = 0; g * 8 < n; ++g) {
      const uint64_t bytes = kByteMasks[(w[i] >> (8 * g)) & 0xFF];
      std::memcpy(p + 8 * g, &bytes, std::min(8, n - 8 * g));
    }
    ++i;
  }
}

void BitPlane::unpackTo(cv::Mat& image) const {
  image.create(rows_, cols_, CV_8UC1);
  inRowBands(rows_, wordsPerRow_, [&](const cv::Range& band) {
    for (int y = band.start; y < band.end; ++y) unpackRow(y, image.ptr<uint8_t>(y));
    storeFence();
  });
}

void BitPlane::dilateErodeUnpack(int dilation, int erosion, cv::Mat& image, BitPlane& spare,
                                 RowSummary* summary) {
  Closing closing = startClosing(dilation, erosion, image, spare, summary);
  forEachBandOnItsThread(closing.bands, [&](int b) { closeBand(closing, b); });
  finishClosing(closing);
}

BitPlane::Closing BitPlane::startClosing(int dilation, int erosion, cv::Mat& image, BitPlane& spare,
                                         RowSummary* summary) {
  Closing closing;
  closing.dilation = dilation;
  closing.erosion = erosion;
  closing.image = &image;
  closing.spare = &spare;
  closing.summary = summary;
  const int threads = cv::getNumThreads();
  // Rows of the result depend on the rows up to dilation + erosion away, and on no others.
  closing.reach = dilation + erosion;
  const int bands =
      threads > 1 ? std::min(threads, rows_ / std::max(kMinCloseBandRows, 2 * closing.reach)) : 1;
  if (bands <= 1 || static_cast<int64_t>(rows_) * wordsPerRow_ < 2 * kMinBandWords) {
    closing.bands = 1;
    closing.edges = {0, rows_};
    closing.inPlace = true;
    closing.reach = rows_;
    return closing;
  }
  closing.edges = summary && static_cast<int>(summary->rowIsSet.size()) == rows_
                      ? balancedEdges(summary->rowIsSet, bands, closing.reach)
                      : evenEdges(rows_, bands);
  closing.bands = static_cast<int>(closing.edges.size()) - 1;
  image.create(rows_, cols_, CV_8UC1);
  spare.create(rows_, cols_);
  // Each band sums up its own rows; a group of rows cut by a band's edge is summed in two parts,
  // one per band, put together afterwards.
  if (summary) {
    const int groups = (rows_ + kGroupRows - 1) / kGroupRows;
    summary->rowIsSet.assign(rows_, 0);
    summary->groupWords.assign(static_cast<size_t>(groups) * wordsPerRow_, 0);
    closing.cutGroupWords.assign(static_cast<size_t>(closing.bands) * 2 * wordsPerRow_, 0);
    closing.cutGroup.assign(2 * closing.bands, -1);
  }
  // Kept from cycle to cycle: no fresh, zeroed storage each time.
  bandCopies_.resize(closing.bands);
  return closing;
}

cv::Range BitPlane::closingReads(const Closing& closing, int b) const {
  const cv::Range band(closing.edges[b], closing.edges[b + 1]);
  return cv::Range(std::max(0, band.start - closing.reach),
                   std::min(rows_, band.end + closing.reach));
}

void BitPlane::closeBand(Closing& closing, int b) {
  if (closing.inPlace) {
    dilate(closing.dilation);
    erode(closing.erosion);
    unpackTo(*closing.image);
    if (closing.summary) *closing.summary = rowSummary();
    return;
  }
  // Each band works on its own copy of its rows and of those within reach around it (OpenCV
  // runs the passes' own parallel loops inside serially), keeps its own rows of the result and
  // unpacks them. The copy's cut ends are not the image's edges, but they are further than
  // `reach` from every row kept.
  const cv::Range band(closing.edges[b], closing.edges[b + 1]);
  const cv::Range reads = closingReads(closing, b);
  const int from = reads.start, to = reads.end;
  BitPlane& local = bandCopies_[b];
  local.create(to - from, cols_);
  std::copy(row(from), row(from) + static_cast<size_t>(to - from) * wordsPerRow_, local.row(0));
  local.closeRows(closing.dilation, closing.erosion, cv::Range(band.start - from, band.end - from));
  std::copy(local.row(band.start - from),
            local.row(band.start - from) + static_cast<size_t>(band.size()) * wordsPerRow_,
            closing.spare->row(band.start));
  for (int y = band.start; y < band.end; ++y)
    local.unpackRow(y - from, closing.image->ptr<uint8_t>(y));
  storeFence();
  RowSummary* summary = closing.summary;
  if (!summary) return;
  const int firstGroup = band.start / kGroupRows, lastGroup = (band.end - 1) / kGroupRows;
  for (int g = firstGroup; g <= lastGroup; ++g) {
    const int begin = std::max(band.start, g * kGroupRows);
    const int end = std::min(band.end, (g + 1) * kGroupRows);
    uint64_t* words = summary->groupWords.data() + static_cast<size_t>(g) * wordsPerRow_;
    if (begin != g * kGroupRows || end != std::min(rows_, (g + 1) * kGroupRows)) {
      const int cut = 2 * b + (g == firstGroup ? 0 : 1);
      closing.cutGroup[cut] = g;
      words = closing.cutGroupWords.data() + static_cast<size_t>(cut) * wordsPerRow_;
    }
    local.summarizeRows(begin - from, end - from, words, summary->rowIsSet.data() + begin);
  }
}

void BitPlane::finishClosing(Closing& closing) {
  if (closing.inPlace) return;
  for (size_t cut = 0; cut < closing.cutGroup.size(); ++cut) {
    if (closing.cutGroup[cut] < 0) continue;
    uint64_t* words = closing.summary->groupWords.data() +
                      static_cast<size_t>(closing.cutGroup[cut]) * wordsPerRow_;
    const uint64_t* part = closing.cutGroupWords.data() + cut * wordsPerRow_;
    for (int i = 0; i < wordsPerRow_; ++i) words[i] |= part[i];
  }
  std::swap(words_, closing.spare->words_);
}

void BitPlane::dilate(int radius) {
  closeRows(radius, 0, cv::Range(0, rows_));
}

void BitPlane::erode(int radius) {
  closeRows(0, radius, cv::Range(0, rows_));
}

void BitPlane::closeRows(int dilation, int erosion, const cv::Range& kept) {
  CV_Assert(dilation < kWordBits && erosion < kWordBits);
  // Each pass only where a later one reads it: the dilation's last pass on the rows within
  // `erosion` of `kept`, the erosion's passes on those and on `kept` itself.
  const cv::Range dilated(std::max(0, kept.start - std::max(0, erosion)),
                          std::min(rows_, kept.end + std::max(0, erosion)));
  if (dilation > 0) {
    spreadAlongRows(dilation, Spread::kOr, cv::Range(0, rows_));
    spreadAcrossRows(dilation, Spread::kOr, dilated);
  }
  if (erosion > 0) {
    spreadAlongRows(erosion, Spread::kAnd, dilated);
    spreadAcrossRows(erosion, Spread::kAnd, kept);
  }
}

cv::Rect BitPlane::boundingBox() const {
  std::vector<uint64_t> columns(wordsPerRow_, 0);
  int top = -1, bottom = -1;
  for (int y = 0; y < rows_; ++y) {
    const uint64_t* w = row(y);
    uint64_t any = 0;
    for (int i = 0; i < wordsPerRow_; ++i) {
      columns[i] |= w[i];
      any |= w[i];
    }
    if (any == 0) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return cv::Rect();
  int first = 0, last = wordsPerRow_ - 1;
  while (columns[first] == 0) ++first;
  while (columns[last] == 0) --last;
  const int left = first * kWordBits + __builtin_ctzll(columns[first]);
  const int right = last * kWordBits + (kWordBits - 1 - __builtin_clzll(columns[last]));
  return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

void BitPlane::summarizeRows(int begin, int end, uint64_t* words, uint8_t* isSet) const {
  for (int y = begin; y < end; ++y) {
    const uint64_t* w = row(y);
    uint64_t any = 0;
    for (int i = 0; i < wordsPerRow_; ++i) {
      words[i] |= w[i];
      any |= w[i];
    }
    isSet[y - begin] = any != 0;
  }
}

BitPlane::RowSummary BitPlane::rowSummary() const {
  RowSummary summary;
  const int groups = (rows_ + kGroupRows - 1) / kGroupRows;
  summary.rowIsSet.assign(rows_, 0);
  summary.groupWords.assign(static_cast<size_t>(groups) * wordsPerRow_, 0);
  inRowBands(groups, wordsPerRow_ * kGroupRows, [&](const cv::Range& band) {
    for (int g = band.start; g < band.end; ++g) {
      const int begin = g * kGroupRows;
      summarizeRows(begin, std::min(rows_, begin + kGroupRows),
                    summary.groupWords.data() + static_cast<size_t>(g) * wordsPerRow_,
                    summary.rowIsSet.data() + begin);
    }
  });
  return summary;
}

std::vector<cv::Rect> BitPlane::separateParts(int maxParts) const {
  // A single part is the bounding box, which needs no summary.
  return separateParts(maxParts, maxParts <= 1 ? RowSummary() : rowSummary());
}

std::vector<cv::Rect> BitPlane::separateParts(int maxParts, const RowSummary& summary) const {
  // One band after the other: that is quick, and most masks are one band of rows (a blob spans
  // every row from the top of the motion to its bottom).
  const PartsPlan plan = planParts(maxParts, summary);
  std::vector<cv::Rect> parts;
  for (int b = 0; b < static_cast<int>(plan.bands.size()); ++b) {
    const std::vector<cv::Rect> pieces = partsOfBand(plan, summary, b);
    parts.insert(parts.end(), pieces.begin(), pieces.end());
  }
  return parts;
}

BitPlane::PartsPlan BitPlane::planParts(int maxParts, const RowSummary& summary) const {
  PartsPlan plan;
  if (maxParts <= 1) {
    // One part, the bounding box, which needs no summary.
    plan.wholeBox = true;
    plan.box = boundingBox();
    if (!plan.box.empty()) plan.bands.emplace_back(plan.box.y, plan.box.y + plan.box.height);
    return plan;
  }
  // A band's columns come from its groups of rows, not from all its rows.
  const std::vector<uint8_t>& rowIsSet = summary.rowIsSet;
  CV_Assert(static_cast<int>(rowIsSet.size()) == rows_ &&
            summary.groupWords.size() ==
                static_cast<size_t>((rows_ + kGroupRows - 1) / kGroupRows) * wordsPerRow_);
  int top = 0, bottom = rows_;
  while (top < rows_ && !rowIsSet[top]) ++top;
  if (top == rows_) return plan;
  while (!rowIsSet[bottom - 1]) --bottom;

  // Bands of about equal height, cut at clear rows.
  std::vector<cv::Range>& bands = plan.bands;
  const int target = std::max(1, (bottom - top) / maxParts);
  int begin = top;
  for (int y = top + target; y < bottom;) {
    if (rowIsSet[y]) {
      ++y;
      continue;
    }
    bands.emplace_back(begin, y);
    while (y < bottom && !rowIsSet[y]) ++y;  // the next band starts at a set row
    begin = y;
    y = std::max(y + 1, begin + target);
  }
  bands.emplace_back(begin, bottom);
  plan.piecesPerBand = std::max(1, maxParts / static_cast<int>(bands.size()));
  return plan;
}

std::vector<cv::Rect> BitPlane::partsOfBand(const PartsPlan& plan, const RowSummary& summary,
                                            int b) const {
  if (plan.wholeBox) return {plan.box};
  // The band cut at clear columns into about plan.piecesPerBand pieces of about equal width,
  // and each piece narrowed to the rows that hold its 1 bits: outlines are traced over less,
  // and a piece still holds whole blobs.
  auto groupOf = [&](int g) {
    return summary.groupWords.data() + static_cast<size_t>(g) * wordsPerRow_;
  };
  const cv::Range band = plan.bands[b];
  std::vector<cv::Rect> pieces;
  std::vector<uint64_t> columns(wordsPerRow_, 0);
  auto orInto = [&](const uint64_t* w) {
    for (int i = 0; i < wordsPerRow_; ++i) columns[i] |= w[i];
  };
  int y = band.start;
  for (; y < band.end && y % kGroupRows != 0; ++y) orInto(row(y));
  for (; y + kGroupRows <= band.end; y += kGroupRows) orInto(groupOf(y / kGroupRows));
  for (; y < band.end; ++y) orInto(row(y));
  auto isSet = [&](int x) { return (columns[x / kWordBits] >> (x % kWordBits)) & 1; };
  // Whether the words `w` (a row's or a group's) have a 1 bit in columns [from, to).
  auto holds = [&](const uint64_t* w, int from, int to) {
    for (int i = from / kWordBits; i <= (to - 1) / kWordBits; ++i) {
      uint64_t word = w[i];
      if (i == from / kWordBits) word &= ~uint64_t{0} << (from % kWordBits);
      if (i == (to - 1) / kWordBits) word &= ~uint64_t{0} >> (kWordBits - 1 - (to - 1) % kWordBits);
      if (word != 0) return true;
    }
    return false;
  };
  // Whole groups of the band without a bit of the piece are passed over at once.
  auto wholeGroupIsClear = [&](int y, int from, int to) {
    return y % kGroupRows == 0 && y >= band.start && y + kGroupRows <= band.end &&
           !holds(groupOf(y / kGroupRows), from, to);
  };
  auto addPiece = [&](int from, int to) {
    int first = band.start;
    while (!holds(row(first), from, to))
      first += wholeGroupIsClear(first, from, to) ? kGroupRows : 1;
    int last = band.end - 1;
    while (!holds(row(last), from, to)) {
      const int groupStart = last - kGroupRows + 1;
      last -= wholeGroupIsClear(groupStart, from, to) ? kGroupRows : 1;
    }
    pieces.emplace_back(from, first, to - from, last - first + 1);
  };
  int left = 0;
  while (!isSet(left)) ++left;
  int right = cols_ - 1;
  while (!isSet(right)) --right;
  const int pieceWidth = std::max(1, (right - left + 1) / plan.piecesPerBand);
  int pieceBegin = left;
  for (int x = left + pieceWidth; x <= right;) {
    if (isSet(x)) {
      ++x;
      continue;
    }
    addPiece(pieceBegin, x);
    while (x <= right && !isSet(x)) ++x;  // the next piece starts at a set column
    pieceBegin = x;
    x = std::max(x + 1, pieceBegin + pieceWidth);
  }
  addPiece(pieceBegin, right + 1);
  return pieces;
}

void BitPlane::spreadAlongRows(int radius, Spread spread, const cv::Range& rows) {
  const int n = wordsPerRow_;
  const uint64_t lastMask = lastWordMask();
  const Doubling doubling(radius);
  inRowBands(rows.size(), n, [&](const cv::Range& band) {
    std::vector<uint64_t> source(n);
    for (int y = rows.start + band.start; y < rows.start + band.end; ++y) {
      uint64_t* w = row(y);
      // Most rows of a mask are clear, and most set ones only in part: a clear row stays so
      // under both spreads, and only the words from the first set one to the last (and their
      // neighbours, in a dilation) can change.
      uint64_t any = 0;
      for (int i = 0; i < n; ++i) any |= w[i];  // a vector pass, unlike a loop that stops early
      if (any == 0) continue;
      int firstSet = 0;
      while (w[firstSet] == 0) ++firstSet;
      int lastSet = n - 1;
      while (w[lastSet] == 0) --lastSet;
      const int from = spread == Spread::kOr ? std::max(0, firstSet - 1) : firstSet;
      const int to = spread == Spread::kOr ? std::min(n - 1, lastSet + 1) : lastSet;
      std::copy(w + std::max(0, from - 1), w + std::min(n, to + 2),
                source.begin() + std::max(0, from - 1));
      for (int i = from; i <= to; ++i) {
        const uint64_t mid = source[i];
        const uint64_t left = i > 0 ? source[i - 1] : 0;
        const uint64_t right = i + 1 < n ? source[i + 1] : 0;
        if (spread == Spread::kOr) {
          if ((left | mid | right) == 0 || mid == ~uint64_t{0}) continue;  // nothing to spread
          w[i] = spreadWord(left, mid, right, doubling);
        } else {
          if (mid == 0 || (left & mid & right) == ~uint64_t{0}) continue;
          // AND over the window = NOT (OR of the complements); outside pixels and the padding
          // bits of the complement count as not cleared.
          const uint64_t clearedLeft = i > 0 ? ~left : 0;
          const uint64_t clearedMid = ~mid & (i + 1 == n ? lastMask : ~uint64_t{0});
          const uint64_t clearedRight =
              i + 1 < n ? ~right & (i + 2 == n ? lastMask : ~uint64_t{0}) : 0;
          w[i] = ~spreadWord(clearedLeft, clearedMid, clearedRight, doubling);
        }
      }
      if (to == n - 1) w[n - 1] &= lastMask;  // the spread may have reached the padding bits
    }
  });
}

// Over rows, in columns of a few words so that each fits in cache. Rows far from every set pixel
// of a column are left alone: a dilation cannot reach them and an erosion has nothing to clear
// there.
void BitPlane::spreadAcrossRows(int radius, Spread spread, const cv::Range& keep) {
  // Columns of whole cache lines (8 words) keep threads off each other's lines; narrower ones
  // only when there would be fewer columns than threads.
  const int threads = std::max(1, cv::getNumThreads());
  const int tileWords = std::max(2, std::min(8, (wordsPerRow_ + threads - 1) / threads));
  const int tiles = (wordsPerRow_ + tileWords - 1) / tileWords;
  const bool parallel = int64_t{rows_} * wordsPerRow_ >= 2 * kMinBandWords && tiles > 1;
  // Rows outside the image neither set (OR) nor clear (AND) anything.
  const std::vector<uint64_t> outside(tileWords, spread == Spread::kOr ? 0 : ~uint64_t{0});
  auto combine = [spread](const uint64_t* a, const uint64_t* b, uint64_t* out, int n) {
    if (spread == Spread::kOr)
      for (int i = 0; i < n; ++i) out[i] = a[i] | b[i];
    else
      for (int i = 0; i < n; ++i) out[i] = a[i] & b[i];
  };
  auto spreadTiles = [&](const cv::Range& range) {
    std::vector<uint64_t> fromBlockStart, toBlockEnd;
    for (int tile = range.start; tile < range.end; ++tile) {
      const int begin = tile * tileWords;
      const int end = std::min(wordsPerRow_, begin + tileWords);
      auto anySet = [&](int y) {
        const uint64_t* w = row(y);
        uint64_t any = 0;
        for (int i = begin; i < end; ++i) any |= w[i];
        return any != 0;
      };
      int first = 0, last = rows_ - 1;
      while (first <= last && !anySet(first)) ++first;
      while (last >= first && !anySet(last)) --last;
      if (first > last) continue;  // all clear: stays so
      if (spread == Spread::kOr) {
        first = std::max(0, first - radius);
        last = std::min(rows_ - 1, last + radius);
      }
      const int low = std::max(first, keep.start), high = std::min(last, keep.end - 1);
      if (low > high) continue;
      // Row y becomes the OR (AND) of rows y - radius .. y + radius, van Herk and Gil-Werman's
      // way: with the rows cut into blocks of the window's height, that is the rest of the block
      // holding row y - radius from there on, combined with the block holding row y + radius up
      // to there. Three passes whatever the radius, all reading the rows as they were.
      const int window = 2 * radius + 1, width = end - begin;
      const int inLow = low - radius, count = high - low + 1 + 2 * radius;
      auto input = [&](int j) { return j >= 0 && j < rows_ ? row(j) + begin : outside.data(); };
      fromBlockStart.resize(static_cast<size_t>(count) * width);
      toBlockEnd.resize(fromBlockStart.size());
      for (int j = 0; j < count; ++j) {
        const uint64_t* in = input(inLow + j);
        uint64_t* out = &fromBlockStart[static_cast<size_t>(j) * width];
        if (j % window == 0)
          std::copy(in, in + width, out);
        else
          combine(out - width, in, out, width);
      }
      for (int j = count - 1; j >= 0; --j) {
        const uint64_t* in = input(inLow + j);
        uint64_t* out = &toBlockEnd[static_cast<size_t>(j) * width];
        if (j == count - 1 || (j + 1) % window == 0)
          std::copy(in, in + width, out);
        else
          combine(out + width, in, out, width);
      }
      for (int y = low; y <= high; ++y)
        combine(&toBlockEnd[static_cast<size_t>(y - low) * width],
                &fromBlockStart[static_cast<size_t>(y - low + 2 * radius) * width], row(y) + begin,
                width);
    }
  };
  if (parallel)
    cv::parallel_for_(cv::Range(0, tiles), spreadTiles);
  else
    spreadTiles(cv::Range(0, tiles));
  // Clear padding bits stay clear: rows are combined bit for bit.
}

uint64_t BitPlane::lastWordMask() const {
  const int used = cols_ % kWordBits;
  return used == 0 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
}

}  // namespace target_tracker
