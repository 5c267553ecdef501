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

void AreaResizer::resize(const cv::Mat& src, cv::Mat* dst) const {
  if (!fast_ || !hasAvx2 || src.size() != from_ || src.type() != CV_8UC3 || src.dims != 2) {
    cv::resize(src, *dst, to_, 0, 0, cv::INTER_AREA);
    return;
  }
  const cv::Mat source = src;  // holds the pixels should *dst be src
  dst->create(to_, CV_8UC3);
  resizeFast(source, *dst);
}

#ifdef AREA_RESIZE_AVX2
namespace {

// One source row's horizontal sums, an output pixel's three channels (and a fourth lane that is
// never used) in 4 floats: per pixel, 0 + s0 * w0 + s1 * w1 + ..., left to right, as
// ResizeArea_Invoker adds them into its buffer.
__attribute__((target("avx2"))) void sumRow(const uchar* row, const Term* terms,
                                            const float* weights, int safeFrom, int width,
                                            float* out) {
  int dx = 0;
  for (; dx < safeFrom; ++dx) {
    const Term t = terms[dx];
    const uchar* p = row + t.first;
    const float* w = weights + t.weights;
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < t.count; ++k, p += 3) {
      int bytes;
      std::memcpy(&bytes, p, 4);
      const __m128 pixel = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
      sum = _mm_add_ps(sum, _mm_mul_ps(pixel, _mm_set1_ps(w[k])));
    }
    _mm_storeu_ps(out + 4 * dx, sum);
  }
  for (; dx < width; ++dx) {
    const Term t = terms[dx];
    const uchar* p = row + t.first;
    const float* w = weights + t.weights;
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < t.count; ++k, p += 3) {
      int bytes = 0;
      std::memcpy(&bytes, p, 3);
      const __m128 pixel = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
      sum = _mm_add_ps(sum, _mm_mul_ps(pixel, _mm_set1_ps(w[k])));
    }
    _mm_storeu_ps(out + 4 * dx, sum);
  }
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
  const __m128i most = _mm_set1_epi32(255);
  for (int dx = 0; dx < width; ++dx) {
    __m128i v = _mm_min_epi32(_mm_cvtps_epi32(_mm_loadu_ps(total + 4 * dx)), most);
    v = _mm_packus_epi16(_mm_packus_epi32(v, v), v);
    const int bytes = _mm_cvtsi128_si32(v);
    // 4 bytes where the next pixel's first is written after; 3 for the last.
    std::memcpy(out + 3 * dx, &bytes, dx + 1 < width ? 4 : 3);
  }
}

}  // namespace

void AreaResizer::resizeFast(const cv::Mat& src, cv::Mat& dst) const {
  const int width = to_.width, n = 4 * width;
  std::vector<float> row(n), total(n);
  int rowHeld = -1;  // the source row whose sums `row` holds: a row shared by two outputs
  for (int dy = 0; dy < to_.height; ++dy) {
    const Term& t = yTerms_[dy];
    for (int k = 0; k < t.count; ++k) {
      const int sy = t.first + k;
      if (sy != rowHeld) {
        sumRow(src.ptr<uchar>(sy), xTerms_.data(), xWeights_.data(), safeFrom_, width, row.data());
        rowHeld = sy;
      }
      addRow(row.data(), yWeights_[t.weights + k], k == 0, n, total.data());
    }
    storeRow(total.data(), width, dst.ptr<uchar>(dy));
  }
}
#else
void AreaResizer::resizeFast(const cv::Mat& src, cv::Mat& dst) const {
  cv::resize(src, dst, to_, 0, 0, cv::INTER_AREA);
}
#endif
