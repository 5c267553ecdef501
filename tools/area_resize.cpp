// Compiled without floating-point contraction (tools/CMakeLists.txt): a product and the sum it
// goes into must stay two roundings, as in OpenCV's own loop, never one fused step.
#include "tools/area_resize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define AREA_RESIZE_AVX2 1
#endif

namespace {

bool processorHasAvx2() {
#ifdef AREA_RESIZE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

const bool hasAvx2 = processorHasAvx2();

// One source pixel's (or row's) share of an output pixel (or row), as OpenCV 4.6's
// computeResizeAreaTab makes them.
struct Share {
  int out;     // output index
  int source;  // source index
  float weight;
};

// OpenCV 4.6's computeResizeAreaTab (imgproc/src/resize.cpp) for one channel, the same double
// arithmetic, so the same shares and weights in the same order.
std::vector<Share> areaShares(int ssize, int dsize, double scale) {
  std::vector<Share> shares;
  for (int dx = 0; dx < dsize; dx++) {
    double fsx1 = dx * scale;
    double fsx2 = fsx1 + scale;
    double cellWidth = std::min(scale, ssize - fsx1);
    int sx1 = cvCeil(fsx1), sx2 = cvFloor(fsx2);
    sx2 = std::min(sx2, ssize - 1);
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > 1e-3) shares.push_back({dx, sx1 - 1, (float)((sx1 - fsx1) / cellWidth)});
    for (int sx = sx1; sx < sx2; sx++) shares.push_back({dx, sx, float(1.0 / cellWidth)});
    if (fsx2 - sx2 > 1e-3) {
      shares.push_back(
          {dx, sx2, (float)(std::min(std::min(fsx2 - sx2, 1.), cellWidth) / cellWidth)});
    }
  }
  return shares;
}

// Groups the shares by output index into runs of consecutive sources; false when some output
// has none, or sources that do not follow one another (then the road is cv::resize's).
using Term = AreaResizer::Term;
bool groupShares(const std::vector<Share>& shares, int dsize, int unit, std::vector<Term>* terms,
                 std::vector<float>* weights) {
  terms->assign(dsize, Term{0, 0, 0});
  weights->clear();
  for (const Share& s : shares) {
    Term& t = (*terms)[s.out];
    if (t.count == 0) {
      t.first = s.source * unit;
      t.weights = static_cast<int>(weights->size());
    } else if (s.source * unit != t.first + t.count * unit ||
               t.weights + t.count != static_cast<int>(weights->size())) {
      return false;
    }
    ++t.count;
    weights->push_back(s.weight);
  }
  return std::all_of(terms->begin(), terms->end(), [](const Term& t) { return t.count > 0; });
}

}  // namespace

AreaResizer::AreaResizer(cv::Size from, cv::Size to) : from_(from), to_(to) {
  if (from.empty() || to.empty() || from == to) return;
  // cv::resize's and cv::hal::resize's choice of road, with their arithmetic.
  const double invScaleX = (double)to.width / from.width;
  const double invScaleY = (double)to.height / from.height;
  const double scaleX = 1. / invScaleX, scaleY = 1. / invScaleY;
  const int iscaleX = cv::saturate_cast<int>(scaleX), iscaleY = cv::saturate_cast<int>(scaleY);
  const bool wholeRatios =
      std::abs(scaleX - iscaleX) < DBL_EPSILON && std::abs(scaleY - iscaleY) < DBL_EPSILON;
  const cv::Size halSize(cv::saturate_cast<int>(from.width * invScaleX),
                         cv::saturate_cast<int>(from.height * invScaleY));
  if (wholeRatios || scaleX < 1 || scaleY < 1 || halSize != to) return;
  if (!groupShares(areaShares(from.width, to.width, scaleX), to.width, 3, &xTerms_, &xWeights_) ||
      !groupShares(areaShares(from.height, to.height, scaleY), to.height, 1, &yTerms_,
                   &yWeights_)) {
    return;
  }
  // Each source pixel is read as 4 bytes; those that reach the row's last pixel are read as 3.
  safeFrom_ = to.width;
  while (safeFrom_ > 0) {
    const Term& t = xTerms_[safeFrom_ - 1];
    if (t.first + t.count * 3 < from.width * 3) break;
    --safeFrom_;
  }
  fast_ = true;
}

bool AreaResizer::fast() const {
  return fast_ && hasAvx2;
}

void AreaResizer::resize(const cv::Mat& src, cv::Mat* dst) const {
  if (!fast() || src.size() != from_ || src.type() != CV_8UC3 || src.dims != 2) {
    cv::resize(src, *dst, to_, 0, 0, cv::INTER_AREA);
    return;
  }
  const cv::Mat source = src;  // holds the pixels should *dst be src
  dst->create(to_, CV_8UC3);
  resizeFast(source, *dst);
}

#ifdef AREA_RESIZE_AVX2
namespace {

// Four bytes at `p`, or three (and a zero) where a fourth might be past readable memory.
template <bool kSafe>
__attribute__((target("avx2"))) inline int pixelBytes(const uchar* p) {
  int bytes = 0;
  std::memcpy(&bytes, p, kSafe ? 3 : 4);
  return bytes;
}

// Output columns [from, to) of two source rows' horizontal sums; see sumRows.
template <bool kSafe>
__attribute__((target("avx2"))) inline void sumColumns(const uchar* a, const uchar* b,
                                                       const Term* terms, const float* weights,
                                                       int from, int to, float* outA, float* outB) {
  for (int dx = from; dx < to; ++dx) {
    const Term t = terms[dx];
    const float* w = weights + t.weights;
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0, at = t.first; k < t.count; ++k, at += 3) {
      const __m128i both = _mm_insert_epi32(_mm_cvtsi32_si128(pixelBytes<kSafe>(a + at)),
                                            pixelBytes<kSafe>(b + at), 1);
      const __m256 pixels = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(both));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(pixels, _mm256_set1_ps(w[k])));
    }
    _mm_storeu_ps(outA + 4 * dx, _mm256_castps256_ps128(sum));
    _mm_storeu_ps(outB + 4 * dx, _mm256_extractf128_ps(sum, 1));
  }
}

// Two source rows' horizontal sums (a row's own when b is a), an output pixel's three channels
// (and a fourth lane that is never used) in 4 floats: per pixel, 0 + s0 * w0 + s1 * w1 + ...,
// left to right, as ResizeArea_Invoker adds them into its buffer. The two rows share the
// weights, so they go through the same vector, one in each half.
__attribute__((target("avx2"))) void sumRows(const uchar* a, const uchar* b, const Term* terms,
                                             const float* weights, int safeFrom, int width,
                                             float* outA, float* outB) {
  sumColumns<false>(a, b, terms, weights, 0, safeFrom, outA, outB);
  sumColumns<true>(a, b, terms, weights, safeFrom, width, outA, outB);
}

// total = weight * row (the output row's first source row), or total + weight * row.
__attribute__((target("avx2"))) void addRow(const float* row, float weight, bool first, int n,
                                            float* total) {
  const __m256 w = _mm256_set1_ps(weight);
  int i = 0;
  if (first) {
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(total + i, _mm256_mul_ps(w, _mm256_loadu_ps(row + i)));
    for (; i < n; ++i) total[i] = weight * row[i];
  } else {
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(total + i, _mm256_add_ps(_mm256_loadu_ps(total + i),
                                                _mm256_mul_ps(w, _mm256_loadu_ps(row + i))));
    }
    for (; i < n; ++i) total[i] += weight * row[i];
  }
}

// The output row: each sum rounded to the nearest, ties to even (cvRound), and saturated.
__attribute__((target("avx2"))) void storeRow(const float* total, int width, uchar* out) {
  const __m256i most = _mm256_set1_epi32(255);
  // The three channels of each of 4 pixels, in 12 of 16 bytes.
  const __m128i packed = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int dx = 0;
  // 16 bytes stored where 12 are the output's; the 4 past them, still in the row, are written
  // after.
  for (; dx + 6 <= width; dx += 4) {
    const __m256i lo = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_loadu_ps(total + 4 * dx)), most);
    const __m256i hi =
        _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_loadu_ps(total + 4 * dx + 8)), most);
    // Per 128-bit half: lo's pixels 0,1 with hi's 2,3 (as 16 bits), then bytes.
    const __m256i words = _mm256_packus_epi32(lo, hi);  // p0 p2 | p1 p3
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words),
                                           _mm256_extracti128_si256(words, 1));  // p0 p2 p1 p3
    const __m128i ordered = _mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * dx), _mm_shuffle_epi8(ordered, packed));
  }
  const __m128i most4 = _mm_set1_epi32(255);
  for (; dx < width; ++dx) {
    __m128i v = _mm_min_epi32(_mm_cvtps_epi32(_mm_loadu_ps(total + 4 * dx)), most4);
    v = _mm_packus_epi16(_mm_packus_epi32(v, v), v);
    const int bytes = _mm_cvtsi128_si32(v);
    // 4 bytes where the next pixel's first is written after; 3 for the last.
    std::memcpy(out + 3 * dx, &bytes, dx + 1 < width ? 4 : 3);
  }
}

}  // namespace

void AreaResizer::resizeFast(const cv::Mat& src, cv::Mat& dst) const {
  const int width = to_.width, n = 4 * width;
  // The sums of two source rows at a time: a row shared by two outputs is summed once.
  std::vector<float> sums(3 * n);
  float* rows[2] = {sums.data(), sums.data() + n};
  float* total = sums.data() + 2 * n;
  int held[2] = {-1, -1};  // the source row each of `rows` holds
  for (int dy = 0; dy < to_.height; ++dy) {
    const Term& t = yTerms_[dy];
    for (int k = 0; k < t.count; ++k) {
      const int sy = t.first + k;
      if (held[sy & 1] != sy) {
        const int next = std::min(sy + 1, from_.height - 1);
        sumRows(src.ptr<uchar>(sy), src.ptr<uchar>(next), xTerms_.data(), xWeights_.data(),
                safeFrom_, width, rows[sy & 1], rows[next & 1]);
        held[sy & 1] = sy;
        held[next & 1] = next;
      }
      addRow(rows[sy & 1], yWeights_[t.weights + k], k == 0, n, total);
    }
    storeRow(total, width, dst.ptr<uchar>(dy));
  }
}
#else
void AreaResizer::resizeFast(const cv::Mat& src, cv::Mat& dst) const {
  cv::resize(src, dst, to_, 0, 0, cv::INTER_AREA);
}
#endif
