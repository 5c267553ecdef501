// 5x5 window sums as a vertical then a horizontal 5-sum; the sums stay below 26, so bytes hold
// them without overflow (and the saturating vector adds and subtractions never saturate: what
// leaves a column sum was added to it before).
#include "tracker/internal/box_count.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/hal/intrin.hpp>
#include <vector>

namespace target_tracker {

namespace {

constexpr int kRadius = 2;

int mirrored(int p, int len) {
  return cv::borderInterpolate(p, len, cv::BORDER_REFLECT_101);
}

}  // namespace

void countOnes5x5(const cv::Mat& ones, cv::Mat& counts, int rowBegin, int rowEnd) {
  CV_Assert(ones.type() == CV_8UC1 && counts.type() == CV_8UC1 && ones.size() == counts.size());
  const int width = ones.cols;
  const int height = ones.rows;
  std::vector<uint8_t> columnSums(width);
  uint8_t* col = columnSums.data();
  // The two columns at each edge (all of them in images narrower than 5) read their window
  // through the mirror; the mirrored columns are the same on every row.
  struct EdgeColumn {
    int x;
    int sources[2 * kRadius + 1];
  };
  std::vector<EdgeColumn> edges;
  auto addEdge = [&](int x) {
    EdgeColumn edge{x, {}};
    for (int dx = -kRadius; dx <= kRadius; ++dx)
      edge.sources[dx + kRadius] = mirrored(x + dx, width);
    edges.push_back(edge);
  };
  const int leftEnd = std::min(kRadius, width);
  for (int x = 0; x < leftEnd; ++x) addEdge(x);
  for (int x = std::max(width - kRadius, leftEnd); x < width; ++x) addEdge(x);

  for (int y = rowBegin; y < rowEnd; ++y) {
    if (y == rowBegin) {
      // The column sums of the first row in full; each later row adds the row entering the
      // window and takes away the one leaving it (mirrored rows included, so this holds at the
      // edges too).
      const uint8_t* r0 = ones.ptr<uint8_t>(mirrored(y - 2, height));
      const uint8_t* r1 = ones.ptr<uint8_t>(mirrored(y - 1, height));
      const uint8_t* r2 = ones.ptr<uint8_t>(y);
      const uint8_t* r3 = ones.ptr<uint8_t>(mirrored(y + 1, height));
      const uint8_t* r4 = ones.ptr<uint8_t>(mirrored(y + 2, height));
      int x = 0;
#if CV_SIMD128
      for (; x + 16 <= width; x += 16)
        cv::v_store(col + x, cv::v_load(r0 + x) + cv::v_load(r1 + x) + cv::v_load(r2 + x) +
                                 cv::v_load(r3 + x) + cv::v_load(r4 + x));
#endif
      for (; x < width; ++x) col[x] = r0[x] + r1[x] + r2[x] + r3[x] + r4[x];
    } else {
      const uint8_t* entering = ones.ptr<uint8_t>(mirrored(y + 2, height));
      const uint8_t* leaving = ones.ptr<uint8_t>(mirrored(y - 3, height));
      int x = 0;
#if CV_SIMD128
      for (; x + 16 <= width; x += 16)
        cv::v_store(col + x,
                    cv::v_load(col + x) + cv::v_load(entering + x) - cv::v_load(leaving + x));
#endif
      for (; x < width; ++x) col[x] = col[x] + entering[x] - leaving[x];
    }

    uint8_t* out = counts.ptr<uint8_t>(y);
    // Inner columns read their whole window directly.
    int x = kRadius;
#if CV_SIMD128
    for (; x + 16 <= width - kRadius; x += 16)
      cv::v_store(out + x, cv::v_load(col + x - 2) + cv::v_load(col + x - 1) + cv::v_load(col + x) +
                               cv::v_load(col + x + 1) + cv::v_load(col + x + 2));
#endif
    for (; x < width - kRadius; ++x)
      out[x] = col[x - 2] + col[x - 1] + col[x] + col[x + 1] + col[x + 2];
    for (const EdgeColumn& edge : edges) {
      int sum = 0;
      for (int source : edge.sources) sum += col[source];
      out[edge.x] = static_cast<uint8_t>(sum);
    }
  }
}

}  // namespace target_tracker
