// Suzuki and Abe's border following as OpenCV 4 runs it for RETR_EXTERNAL and
// CHAIN_APPROX_NONE, on a bit grid. OpenCV scans a bordered 0/1 copy of the area row by row and,
// at each 0 -> 1 step onto a pixel no outline has marked yet, follows that pixel's outer border
// when the last marked pixel before it in the row (if any) was marked as a right edge; the
// border's pixels are marked as it goes, a right edge where the search around the pixel passed
// over its right neighbour. The outlines come out last traced first.
#include "tracker/internal/outline_tracing.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace target_tracker {

namespace {

constexpr int kWordBits = 64;
// OpenCV's chain directions: 0 is right, then counter-clockwise (y grows downwards).
constexpr int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// From three rows of three pixels (bit k of each row is column x - 1 + k; row above in bits
// 0-2, the pixel's row in 3-5, the row below in 6-8) to a byte whose bit d says whether the
// neighbour in direction d is set.
constexpr int neighbourCode(int bits) {
  int code = 0;
  for (int d = 0; d < 8; ++d) {
    const int row = 1 + kStepY[d], column = 1 + kStepX[d];
    if (bits & (1 << (3 * row + column))) code |= 1 << d;
  }
  return code;
}

// One step of the border following, for each direction `searchEnd` the search starts after and
// each neighbourhood (as above): the first set neighbour's direction s counter-clockwise after
// searchEnd (bits 0-2), 8 when the search went past the right neighbour (then clear: the pixel
// is a right edge), and the step to that neighbour as x + 1 (bits 4-5) and y + 1 (bits 6-7).
// Neighbourhoods with no set neighbour never occur on a border.
constexpr std::array<uint8_t, 8 * 512> makeSteps() {
  std::array<uint8_t, 8 * 512> steps{};
  for (int searchEnd = 0; searchEnd < 8; ++searchEnd)
    for (int bits = 0; bits < 512; ++bits) {
      const int code = neighbourCode(bits);
      if (code == 0) continue;
      int s = searchEnd + 1;
      while (!(code & (1 << (s & 7)))) ++s;
      s &= 7;
      const bool rightEdge = static_cast<unsigned>(s - 1) < static_cast<unsigned>(searchEnd);
      steps[searchEnd * 512 + bits] = static_cast<uint8_t>(
          s | (rightEdge ? 8 : 0) | (kStepX[s] + 1) << 4 | (kStepY[s] + 1) << 6);
    }
  return steps;
}
constexpr std::array<uint8_t, 8 * 512> kSteps = makeSteps();

// The area's pixels with a clear pixel all round: grid pixel (x, y) is area pixel
// (x - 1, y - 1), so no neighbour is ever outside. Rows have a spare word at the end, so that
// three bits from x - 1 on can always be read from two words. Two more grids of the same
// shape hold the outlines' marks: marked at all, and marked as a right edge.
class Grid {
 public:
  Grid(const BitPlane& plane, const cv::Rect& area)
      : height_(area.height + 2),
        stride_((area.width + 2 + kWordBits - 1) / kWordBits + 1),
        words_(static_cast<size_t>(3) * height_ * stride_, 0) {
    const int planeWords = plane.wordsPerRow();
    const int firstWord = std::max(0, area.x - 1) / kWordBits;
    const int lastWord = std::min(plane.cols() - 1, area.x + area.width) / kWordBits;
    for (int y = 0; y < area.height; ++y) {
      const uint64_t* source = plane.row(area.y + y);
      // The plane's rows were just written on other cores: ask for later ones early, a cache
      // line (8 words) at a time.
      constexpr int kRowsAhead = 4;
      if (y + kRowsAhead < area.height)
        for (int i = firstWord; i <= lastWord; i += 8)
          __builtin_prefetch(plane.row(area.y + y + kRowsAhead) + i);
      uint64_t* target = pixels(y + 1);
      // Grid bit b of the row is plane bit area.x - 1 + b, kept for b in [1, area.width].
      auto planeBits = [&](int from) {
        const int word = from >= 0 ? from / kWordBits : -1, shift = from - word * kWordBits;
        const uint64_t low = word >= 0 && word < planeWords ? source[word] : 0;
        const uint64_t high = word + 1 < planeWords ? source[word + 1] : 0;
        return shift == 0 ? low : (low >> shift) | (high << (kWordBits - shift));
      };
      for (int i = 0; i * kWordBits <= area.width; ++i) {
        uint64_t bits = planeBits(area.x - 1 + i * kWordBits);
        const int first = i * kWordBits, last = first + kWordBits - 1;  // grid bits of word i
        if (first == 0) bits &= ~uint64_t{1};
        if (last > area.width) {
          const int keep = area.width - first + 1;  // bits 0 .. keep - 1
          bits &= keep >= kWordBits ? ~uint64_t{0} : (uint64_t{1} << keep) - 1;
        }
        target[i] = bits;
      }
    }
  }

  int height() const { return height_; }
  int stride() const { return stride_; }
  const uint64_t* pixels(int y) const { return words_.data() + static_cast<size_t>(y) * stride_; }
  uint64_t* pixels(int y) { return words_.data() + static_cast<size_t>(y) * stride_; }
  uint64_t* marked(int y) { return pixels(y) + static_cast<size_t>(height_) * stride_; }
  uint64_t* rightEdge(int y) { return marked(y) + static_cast<size_t>(height_) * stride_; }

  static bool test(const uint64_t* row, int x) {
    return (row[x / kWordBits] >> (x % kWordBits)) & 1;
  }
  static void set(uint64_t* row, int x) { row[x / kWordBits] |= uint64_t{1} << (x % kWordBits); }

  // The 3x3 pixels around (x, y), as the tables above take them; `middle` is pixels(y).
  int around(const uint64_t* middle, int x) const {
    const unsigned from = static_cast<unsigned>(x - 1), word = from / kWordBits,
                   shift = from % kWordBits;
    auto three = [&](const uint64_t* row) {
      uint64_t bits = row[word] >> shift;
      if (shift > kWordBits - 3) bits |= row[word + 1] << (kWordBits - shift);
      return static_cast<int>(bits & 7);
    };
    return three(middle - stride_) | three(middle) << 3 | three(middle + stride_) << 6;
  }

 private:
  int height_, stride_;
  std::vector<uint64_t> words_;  // the pixels, then the marks, then the right-edge marks
};

// icvFetchContour of OpenCV 4.6 for an outer border starting at (x, y), appending the points
// in area coordinates shifted by `offset`.
void followBorder(Grid& grid, int x, int y, const cv::Point& offset,
                  std::vector<cv::Point>& outline) {
  // Grid (x, y) is point (x + dx, y + dy). Points are built in place: a cv::Point made on the
  // stack and copied in is two 32-bit stores read back as one 64-bit load, which stalls.
  const int dx = offset.x - 1, dy = offset.y - 1;
  // The last pixel of the border: the first set neighbour clockwise from up-left, the left
  // neighbour (clear: the scan came from it) being the one where the search gives up.
  const int code = neighbourCode(grid.around(grid.pixels(y), x));
  int s = 3;
  while (s != 4 && !(code & (1 << s))) s = (s + 7) & 7;
  if (s == 4) {  // a single pixel
    Grid::set(grid.marked(y), x);
    Grid::set(grid.rightEdge(y), x);
    outline.emplace_back(x + dx, y + dy);
    return;
  }
  const int lastX = x + kStepX[s], lastY = y + kStepY[s];
  const uint64_t* pixels = grid.pixels(0);
  const size_t stride = grid.stride(), plane = stride * grid.height();
  uint64_t* marks = grid.marked(0);
  int cx = x, cy = y;
  for (;;) {
    const size_t rowStart = cy * stride;
    const int step = kSteps[s * 512 + grid.around(pixels + rowStart, cx)];
    uint64_t* mark = marks + rowStart + cx / kWordBits;
    const uint64_t bit = uint64_t{1} << (cx % kWordBits);
    mark[0] |= bit;
    if (step & 8) mark[plane] |= bit;  // the right-edge marks follow the marks
    outline.emplace_back(cx + dx, cy + dy);
    const int nx = cx + ((step >> 4) & 3) - 1, ny = cy + (step >> 6) - 1;
    if (nx == x && ny == y && cx == lastX && cy == lastY) break;
    cx = nx;
    cy = ny;
    s = ((step & 7) + 4) & 7;
  }
}

// Whether the nearest marked pixel left of column x in row y, if there is one, is a right
// edge: then (x, y) lies outside every outline met so far in the row and starts a new one.
bool outsideOutlines(Grid& grid, int x, int y) {
  const uint64_t* marked = grid.marked(y);
  int word = x / kWordBits;
  uint64_t bits = marked[word] & ((uint64_t{1} << (x % kWordBits)) - 1);
  while (bits == 0) {
    if (word == 0) return true;
    bits = marked[--word];
  }
  const int nearest = word * kWordBits + (kWordBits - 1 - __builtin_clzll(bits));
  return Grid::test(grid.rightEdge(y), nearest);
}

}  // namespace

Outlines traceOuterOutlines(const BitPlane& plane, const cv::Rect& area) {
  CV_Assert(area.x >= 0 && area.y >= 0 && area.x + area.width <= plane.cols() &&
            area.y + area.height <= plane.rows());
  std::vector<std::vector<cv::Point>> outlines;
  if (area.empty()) return outlines;
  Grid grid(plane, area);
  for (int y = 1; y + 1 < grid.height(); ++y) {
    const uint64_t* row = grid.pixels(y);
    uint64_t carry = 0;  // the pixel left of the word's first
    for (int i = 0; i < grid.stride(); ++i) {
      const uint64_t word = row[i];
      uint64_t starts = word & ~((word << 1) | carry);  // set pixels with a clear left neighbour
      carry = word >> (kWordBits - 1);
      while (starts != 0) {
        const int x = i * kWordBits + __builtin_ctzll(starts);
        starts &= starts - 1;
        if (Grid::test(grid.marked(y), x) || !outsideOutlines(grid, x, y)) continue;
        outlines.emplace_back();
        outlines.back().reserve(512);
        followBorder(grid, x, y, area.tl(), outlines.back());
      }
    }
  }
  std::reverse(outlines.begin(), outlines.end());
  return outlines;
}

}  // namespace target_tracker
