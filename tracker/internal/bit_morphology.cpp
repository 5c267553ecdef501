// Square dilation and erosion on a BitPlane, a few word operations per 64 pixels.
#include "tracker/internal/bit_morphology.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <vector>

namespace target_tracker {

namespace {

constexpr int kWordBits = BitPlane::kWordBits;

// OR spreads set pixels (dilation), AND spreads cleared ones (erosion).
enum class Spread { kOr, kAnd };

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

// Along each of the rows `rows`.
void spreadAlongRows(BitPlane& plane, int radius, Spread spread, const cv::Range& rows) {
  const int n = plane.wordsPerRow();
  const uint64_t lastMask = plane.lastWordMask();
  const Doubling doubling(radius);
  inPlaneBands(rows.size(), n, [&](const cv::Range& band) {
    std::vector<uint64_t> source(n);
    for (int y = rows.start + band.start; y < rows.start + band.end; ++y) {
      uint64_t* w = plane.row(y);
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

// Across the rows, right on the rows `keep`; the others may be left with partial results.
// Over rows, in columns of a few words so that each fits in cache. Rows far from every set pixel
// of a column are left alone: a dilation cannot reach them and an erosion has nothing to clear
// there.
void spreadAcrossRows(BitPlane& plane, int radius, Spread spread, const cv::Range& keep) {
  // Columns of whole cache lines (8 words) keep threads off each other's lines; narrower ones
  // only when there would be fewer columns than threads.
  const int threads = std::max(1, cv::getNumThreads());
  const int tileWords = std::max(2, std::min(8, (plane.wordsPerRow() + threads - 1) / threads));
  const int tiles = (plane.wordsPerRow() + tileWords - 1) / tileWords;
  const bool parallel =
      int64_t{plane.rows()} * plane.wordsPerRow() >= 2 * BitPlane::kMinBandWords && tiles > 1;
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
      const int end = std::min(plane.wordsPerRow(), begin + tileWords);
      auto anySet = [&](int y) {
        const uint64_t* w = plane.row(y);
        uint64_t any = 0;
        for (int i = begin; i < end; ++i) any |= w[i];
        return any != 0;
      };
      int first = 0, last = plane.rows() - 1;
      while (first <= last && !anySet(first)) ++first;
      while (last >= first && !anySet(last)) --last;
      if (first > last) continue;  // all clear: stays so
      if (spread == Spread::kOr) {
        first = std::max(0, first - radius);
        last = std::min(plane.rows() - 1, last + radius);
      }
      const int low = std::max(first, keep.start), high = std::min(last, keep.end - 1);
      if (low > high) continue;
      // Row y becomes the OR (AND) of rows y - radius .. y + radius, van Herk and Gil-Werman's
      // way: with the rows cut into blocks of the window's height, that is the rest of the block
      // holding row y - radius from there on, combined with the block holding row y + radius up
      // to there. Three passes whatever the radius, all reading the rows as they were.
      const int window = 2 * radius + 1, width = end - begin;
      const int inLow = low - radius, count = high - low + 1 + 2 * radius;
      auto input = [&](int j) {
        return j >= 0 && j < plane.rows() ? plane.row(j) + begin : outside.data();
      };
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
                &fromBlockStart[static_cast<size_t>(y - low + 2 * radius) * width],
                plane.row(y) + begin, width);
    }
  };
  if (parallel)
    cv::parallel_for_(cv::Range(0, tiles), spreadTiles);
  else
    spreadTiles(cv::Range(0, tiles));
  // Clear padding bits stay clear: rows are combined bit for bit.
}

}  // namespace

void dilate(BitPlane& plane, int radius) {
  closeRows(plane, radius, 0, cv::Range(0, plane.rows()));
}

void erode(BitPlane& plane, int radius) {
  closeRows(plane, 0, radius, cv::Range(0, plane.rows()));
}

void closeRows(BitPlane& plane, int dilation, int erosion, const cv::Range& kept) {
  CV_Assert(dilation < kWordBits && erosion < kWordBits);
  // Each pass only where a later one reads it: the dilation's last pass on the rows within
  // `erosion` of `kept`, the erosion's on `kept` itself. The erosion runs across the rows first:
  // the square's AND is the same in either order, and the pass along the rows then needs only
  // the rows kept (a little faster on one thread too, the dilated rows still in cache).
  const cv::Range dilated(std::max(0, kept.start - std::max(0, erosion)),
                          std::min(plane.rows(), kept.end + std::max(0, erosion)));
  if (dilation > 0) {
    spreadAlongRows(plane, dilation, Spread::kOr, cv::Range(0, plane.rows()));
    spreadAcrossRows(plane, dilation, Spread::kOr, dilated);
  }
  if (erosion > 0) {
    spreadAcrossRows(plane, erosion, Spread::kAnd, kept);
    spreadAlongRows(plane, erosion, Spread::kAnd, kept);
  }
}

}  // namespace target_tracker
