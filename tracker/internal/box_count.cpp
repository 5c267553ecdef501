// 5x5 window sums as a vertical then a horizontal 5-sum; the sums stay below 26, so bytes hold
// them without overflow (and the saturating vector adds and subtractions never saturate: what
// leaves a column sum was added to it before).
#include "tracker/internal/box_count.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/hal/intrin.hpp>
#include <vector>

#include "tracker/internal/avx2.h"

namespace target_tracker {

namespace {

constexpr int kRadius = 2;

int mirrored(int p, int len) {
  return cv::borderInterpolate(p, len, cv::BORDER_REFLECT_101);
}

#ifdef TARGET_TRACKER_AVX2
// The loops below 32 bytes at a time, with the same saturating byte operations (which never
// saturate here). Each returns the column it stopped at; the 16-byte loops and the scalar ones
// finish the row.
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) int startColumnsAvx2(const uint8_t* const r[5], uint8_t* col,
                                                     int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i sum = _mm256_adds_epu8(
        _mm256_adds_epu8(_mm256_adds_epu8(_mm256_adds_epu8(load32(r[0] + x), load32(r[1] + x)),
                                          load32(r[2] + x)),
                         load32(r[3] + x)),
        load32(r[4] + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + x), sum);
  }
  return x;
}

__attribute__((target("avx2"))) int moveColumnsAvx2(const uint8_t* entering, const uint8_t* leaving,
                                                    uint8_t* col, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + x),
                        _mm256_subs_epu8(_mm256_adds_epu8(load32(col + x), load32(entering + x)),
                                         load32(leaving + x)));
  return x;
}

__attribute__((target("avx2"))) inline void rowSums32(const uint8_t* col, uint8_t* out, int x) {
  const __m256i sum = _mm256_adds_epu8(
      _mm256_adds_epu8(_mm256_adds_epu8(_mm256_adds_epu8(load32(col + x - 2), load32(col + x - 1)),
                                        load32(col + x)),
                       load32(col + x + 1)),
      load32(col + x + 2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
}

__attribute__((target("avx2"))) int rowSumsAvx2(const uint8_t* col, uint8_t* out, int width) {
  const int end = width - kRadius;
  int x = kRadius;
  for (; x + 32 <= end; x += 32) rowSums32(col, out, x);
  // The rest as one more vector that ends at the last inner column, over some done already:
  // they get the same sums again.
  if (x < end && end - 32 >= kRadius) {
    rowSums32(col, out, end - 32);
    x = end;
  }
  return x;
}
#endif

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

#ifdef TARGET_TRACKER_AVX2
  const bool avx2 = hasAvx2();
#endif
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
#ifdef TARGET_TRACKER_AVX2
      const uint8_t* const rows5[5] = {r0, r1, r2, r3, r4};
      if (avx2) x = startColumnsAvx2(rows5, col, width);
#endif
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
#ifdef TARGET_TRACKER_AVX2
      if (avx2) x = moveColumnsAvx2(entering, leaving, col, width);
#endif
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
#ifdef TARGET_TRACKER_AVX2
    if (avx2) x = rowSumsAvx2(col, out, width);
#endif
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
