// The parts of a cleaned mask that no blob spans, and their outlines traced apart and merged.
#include "tracker/internal/outline_search.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <utility>

namespace target_tracker {

namespace {

constexpr int kWordBits = BitPlane::kWordBits;

// Whether `summary` is one of a plane of this size.
bool fits(const RowSummary& summary, const BitPlane& plane) {
  return static_cast<int>(summary.rowIsSet.size()) == plane.rows() &&
         summary.groupWords.size() ==
             static_cast<size_t>((plane.rows() + RowSummary::kGroupRows - 1) /
                                 RowSummary::kGroupRows) *
                 plane.wordsPerRow();
}

// plane.boundingBox() from the summary: its rows, and the OR of its groups' words.
cv::Rect boundingBoxOf(const BitPlane& plane, const RowSummary& summary) {
  int top = 0, bottom = plane.rows();
  while (top < bottom && !summary.rowIsSet[top]) ++top;
  if (top == bottom) return cv::Rect();
  while (!summary.rowIsSet[bottom - 1]) --bottom;
  const int n = plane.wordsPerRow();
  std::vector<uint64_t> columns(n, 0);
  for (int g = top / RowSummary::kGroupRows; g <= (bottom - 1) / RowSummary::kGroupRows; ++g) {
    const uint64_t* w = summary.groupWords.data() + static_cast<size_t>(g) * n;
    for (int i = 0; i < n; ++i) columns[i] |= w[i];
  }
  int first = 0, last = n - 1;
  while (columns[first] == 0) ++first;
  while (columns[last] == 0) --last;
  const int left = first * kWordBits + __builtin_ctzll(columns[first]);
  const int right = last * kWordBits + (kWordBits - 1 - __builtin_clzll(columns[last]));
  return cv::Rect(left, top, right - left + 1, bottom - top);
}

PartsPlan planParts(const BitPlane& plane, int maxParts, const RowSummary& summary) {
  PartsPlan plan;
  if (maxParts <= 1) {
    // One part, the bounding box, from the summary when there is one.
    plan.wholeBox = true;
    plan.box = fits(summary, plane) ? boundingBoxOf(plane, summary) : plane.boundingBox();
    if (!plan.box.empty()) plan.bands.emplace_back(plan.box.y, plan.box.y + plan.box.height);
    return plan;
  }
  // A band's columns come from its groups of rows, not from all its rows.
  const std::vector<uint8_t>& rowIsSet = summary.rowIsSet;
  CV_Assert(fits(summary, plane));
  int top = 0, bottom = plane.rows();
  while (top < plane.rows() && !rowIsSet[top]) ++top;
  if (top == plane.rows()) return plan;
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

std::vector<cv::Rect> partsOfBand(const BitPlane& plane, const PartsPlan& plan,
                                  const RowSummary& summary, int b) {
  if (plan.wholeBox) return {plan.box};
  // The band cut at clear columns into about plan.piecesPerBand pieces of about equal width,
  // and each piece narrowed to the rows that hold its 1 bits: outlines are traced over less,
  // and a piece still holds whole blobs.
  auto groupOf = [&](int g) {
    return summary.groupWords.data() + static_cast<size_t>(g) * plane.wordsPerRow();
  };
  const cv::Range band = plan.bands[b];
  std::vector<cv::Rect> pieces;
  std::vector<uint64_t> columns(plane.wordsPerRow(), 0);
  auto orInto = [&](const uint64_t* w) {
    for (int i = 0; i < plane.wordsPerRow(); ++i) columns[i] |= w[i];
  };
  int y = band.start;
  for (; y < band.end && y % RowSummary::kGroupRows != 0; ++y) orInto(plane.row(y));
  for (; y + RowSummary::kGroupRows <= band.end; y += RowSummary::kGroupRows)
    orInto(groupOf(y / RowSummary::kGroupRows));
  for (; y < band.end; ++y) orInto(plane.row(y));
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
    return y % RowSummary::kGroupRows == 0 && y >= band.start &&
           y + RowSummary::kGroupRows <= band.end &&
           !holds(groupOf(y / RowSummary::kGroupRows), from, to);
  };
  auto addPiece = [&](int from, int to) {
    int first = band.start;
    while (!holds(plane.row(first), from, to))
      first += wholeGroupIsClear(first, from, to) ? RowSummary::kGroupRows : 1;
    int last = band.end - 1;
    while (!holds(plane.row(last), from, to)) {
      const int groupStart = last - RowSummary::kGroupRows + 1;
      last -= wholeGroupIsClear(groupStart, from, to) ? RowSummary::kGroupRows : 1;
    }
    pieces.emplace_back(from, first, to - from, last - first + 1);
  };
  int left = 0;
  while (!isSet(left)) ++left;
  int right = plane.cols() - 1;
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

// The outlines of parts traced apart, as tracing the whole mask gives them. Each part's come in
// the reverse of the order in which the row-by-row scan meets them, each starting at the pixel
// where it was met; merging the parts' lists by that first point, last met first, gives the
// whole list, whatever the order of the parts (they share no pixel).
Outlines mergedInScanOrder(std::vector<Outlines>& found) {
  if (found.size() == 1) return std::move(found.front());
  Outlines outlines;
  std::vector<size_t> next(found.size(), 0);
  auto metLater = [](const cv::Point& a, const cv::Point& b) {
    return a.y != b.y ? a.y > b.y : a.x > b.x;
  };
  for (;;) {
    int pick = -1;
    for (size_t i = 0; i < found.size(); ++i)
      if (next[i] < found[i].size() &&
          (pick < 0 || metLater(found[i][next[i]].front(), found[pick][next[pick]].front())))
        pick = static_cast<int>(i);
    if (pick < 0) break;
    outlines.push_back(std::move(found[pick][next[pick]++]));
  }
  return outlines;
}

}  // namespace

void summarizeRows(const BitPlane& plane, int begin, int end, uint64_t* words, uint8_t* isSet) {
  for (int y = begin; y < end; ++y) {
    const uint64_t* w = plane.row(y);
    uint64_t any = 0;
    for (int i = 0; i < plane.wordsPerRow(); ++i) {
      words[i] |= w[i];
      any |= w[i];
    }
    isSet[y - begin] = any != 0;
  }
}

RowSummary rowSummary(const BitPlane& plane) {
  RowSummary summary;
  const int groups = (plane.rows() + RowSummary::kGroupRows - 1) / RowSummary::kGroupRows;
  summary.rowIsSet.assign(plane.rows(), 0);
  summary.groupWords.assign(static_cast<size_t>(groups) * plane.wordsPerRow(), 0);
  inPlaneBands(groups, plane.wordsPerRow() * RowSummary::kGroupRows, [&](const cv::Range& band) {
    for (int g = band.start; g < band.end; ++g) {
      const int begin = g * RowSummary::kGroupRows;
      summarizeRows(plane, begin, std::min(plane.rows(), begin + RowSummary::kGroupRows),
                    summary.groupWords.data() + static_cast<size_t>(g) * plane.wordsPerRow(),
                    summary.rowIsSet.data() + begin);
    }
  });
  return summary;
}

std::vector<cv::Rect> separateParts(const BitPlane& plane, int maxParts,
                                    const RowSummary& summary) {
  // One band after the other: that is quick, and most masks are one band of rows (a blob spans
  // every row from the top of the motion to its bottom).
  const PartsPlan plan = planParts(plane, maxParts, summary);
  std::vector<cv::Rect> parts;
  for (int b = 0; b < static_cast<int>(plan.bands.size()); ++b) {
    const std::vector<cv::Rect> pieces = partsOfBand(plane, plan, summary, b);
    parts.insert(parts.end(), pieces.begin(), pieces.end());
  }
  return parts;
}

Outlines TEST_outlinesOfParts(const BitPlane& mask, const std::vector<cv::Rect>& parts) {
  std::vector<Outlines> found;
  for (const cv::Rect& part : parts) found.push_back(traceOuterOutlines(mask, part));
  return mergedInScanOrder(found);
}

OutlineSearch::OutlineSearch(const BitPlane& mask, const RowSummary& summary, int maxParts)
    : mask_(mask), summary_(summary), maxParts_(maxParts) {}

int OutlineSearch::plan() {
  // Cutting the parts is quick, tracing them is not: they are handed out largest first, so that
  // none starts last.
  parts_ = separateParts(mask_, maxParts_, summary_);
  std::stable_sort(parts_.begin(), parts_.end(),
                   [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  found_.assign(parts_.size(), Outlines());
  return static_cast<int>(parts_.size());
}

void OutlineSearch::tracePart(int k) {
  found_[k] = traceOuterOutlines(mask_, parts_[k]);
}

Outlines OutlineSearch::outlines() {
  return mergedInScanOrder(found_);
}

Outlines TEST_outlinesOfMask(const BitPlane& mask, const RowSummary& summary, int maxParts) {
  OutlineSearch search(mask, summary, maxParts);
  cv::parallel_for_(cv::Range(0, search.plan()), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) search.tracePart(k);
  });
  return search.outlines();
}

std::vector<cv::Rect> TEST_separateParts(const BitPlane& plane, int maxParts) {
  // A single part is the bounding box, which needs no summary.
  return separateParts(plane, maxParts, maxParts <= 1 ? RowSummary() : rowSummary(plane));
}

PartsPlan TEST_planParts(const BitPlane& plane, int maxParts, const RowSummary& summary) {
  return planParts(plane, maxParts, summary);
}

std::vector<cv::Rect> TEST_partsOfBand(const BitPlane& plane, const PartsPlan& plan,
                                       const RowSummary& summary, int b) {
  return partsOfBand(plane, plan, summary, b);
}

}  // namespace target_tracker
