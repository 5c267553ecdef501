// OpenCV 4.6's INTER_LINEAR for 8-bit images (modules/imgproc/src/resize.cpp, the generic
// resize with HResizeLinear and its VResizeLinear for uchar), step by step:
//   - per output column, fx = float((dx + 0.5) * scale - 0.5), its floor the first source
//     pixel and the rest the weight; columns left of the image take pixel 0 with weight 0,
//     columns whose second pixel would be past the right edge the last pixel alone;
//   - the weights are saturate_cast<short>((1 - fx) * 2048) and saturate_cast<short>(fx * 2048);
//   - along x, each value is the exact 32-bit sum S[x] w0 + S[x + 3] w1;
//   - along y, rows clamped to the image, ((b0 (D0 >> 4)) >> 16) + ((b1 (D1 >> 4)) >> 16),
//     plus 2, shifted down by 2: its vector and scalar code compute exactly that.
// The tables are worked out here with the same float and double operations, so every weight is
// the same; the sums are integers, so their order does not matter.
#include "tracker/internal/frame_reduction.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "tracker/internal/avx2.h"

namespace target_tracker {

namespace {

constexpr int kChannels = 3;
constexpr int kWeightBits = 11;  // OpenCV's INTER_RESIZE_COEF_BITS
constexpr int kWeightOne = 1 << kWeightBits;

// Whether cv::resize takes another road than the interpolation above: an equal size is copied,
// and an exact halving both ways averages 2x2 blocks (its INTER_AREA).
bool takesOtherRoad(cv::Size from, cv::Size to) {
  if (from == to) return true;
  const double scaleX = 1. / (static_cast<double>(to.width) / from.width);
  const double scaleY = 1. / (static_cast<double>(to.height) / from.height);
  const int wholeX = cv::saturate_cast<int>(scaleX), wholeY = cv::saturate_cast<int>(scaleY);
  const bool whole =
      std::abs(scaleX - wholeX) < DBL_EPSILON && std::abs(scaleY - wholeY) < DBL_EPSILON;
  return whole && wholeX == 2 && wholeY == 2;
}

void sumRowScalar(const uint8_t* src, int32_t* sums, const int32_t* offsets, const int16_t* weights,
                  int from, int to) {
  for (int e = from; e < to; ++e) {
    const int x = offsets[e];
    const int w1 = weights[2 * e + 1];
    // A weight of 0 may stand for a pixel past the row's end: it is not read.
    sums[e] = src[x] * weights[2 * e] + (w1 != 0 ? src[x + kChannels] * w1 : 0);
  }
}

void weighRowsScalar(const int32_t* s0, const int32_t* s1, int b0, int b1, uint8_t* dst, int from,
                     int to) {
  for (int e = from; e < to; ++e)
    dst[e] =
        static_cast<uint8_t>((((b0 * (s0[e] >> 4)) >> 16) + ((b1 * (s1[e] >> 4)) >> 16) + 2) >> 2);
}

#ifdef TARGET_TRACKER_AVX2
template <typename Block>
__attribute__((target("avx2"))) void sumRowAvx2(const uint8_t* src, int32_t* sums,
                                                const Block* blocks, int blockCount) {
  for (int j = 0; j < blockCount; ++j) {
    const Block& b = blocks[j];
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + b.base[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + b.base[1])), 1);
    const __m256i pairs =
        _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(b.shuffle)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(sums + 8 * j),
        _mm256_madd_epi16(pairs, _mm256_load_si256(reinterpret_cast<const __m256i*>(b.weights))));
  }
}

__attribute__((target("avx2"))) inline __m256i weighed(const int32_t* s0, const int32_t* s1,
                                                       __m256i b0, __m256i b1) {
  const __m256i t0 = _mm256_srai_epi32(
      _mm256_mullo_epi32(
          _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0)), 4), b0),
      16);
  const __m256i t1 = _mm256_srai_epi32(
      _mm256_mullo_epi32(
          _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1)), 4), b1),
      16);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(t0, t1), _mm256_set1_epi32(2)), 2);
}

// Returns how many values it wrote, a multiple of 32.
__attribute__((target("avx2"))) int weighRowsAvx2(const int32_t* s0, const int32_t* s1, int b0,
                                                  int b1, uint8_t* dst, int count) {
  const __m256i w0 = _mm256_set1_epi32(b0), w1 = _mm256_set1_epi32(b1);
  // The packs work per 128-bit lane; this puts the four groups of 4 bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int e = 0;
  for (; e + 32 <= count; e += 32) {
    const __m256i a = _mm256_packs_epi32(weighed(s0 + e, s1 + e, w0, w1),
                                         weighed(s0 + e + 8, s1 + e + 8, w0, w1));
    const __m256i b = _mm256_packs_epi32(weighed(s0 + e + 16, s1 + e + 16, w0, w1),
                                         weighed(s0 + e + 24, s1 + e + 24, w0, w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + e),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
  }
  return e;
}
#endif

}  // namespace

bool FrameReduction::TEST_ownCode(cv::Size from, cv::Size to) {
  return hasAvx2() && !takesOtherRoad(from, to);
}

void FrameReduction::plan(cv::Size from, cv::Size to) {
  from_ = from;
  to_ = to;
  const double scaleX = 1. / (static_cast<double>(to.width) / from.width);
  const double scaleY = 1. / (static_cast<double>(to.height) / from.height);
  const int values = to.width * kChannels;
  xOffset_.assign(values, 0);
  xWeights_.assign(2 * values, 0);
  for (int dx = 0; dx < to.width; ++dx) {
    float fx = static_cast<float>((dx + 0.5) * scaleX - 0.5);
    int sx = cvFloor(fx);
    fx -= sx;
    if (sx < 0) fx = 0, sx = 0;
    const bool alone = sx + 1 >= from.width;  // past OpenCV's xmax: the pixel times 2048
    if (sx >= from.width - 1) fx = 0, sx = from.width - 1;
    int16_t w0 = cv::saturate_cast<int16_t>((1.f - fx) * kWeightOne);
    int16_t w1 = cv::saturate_cast<int16_t>(fx * kWeightOne);
    if (alone) w0 = kWeightOne, w1 = 0;
    for (int c = 0; c < kChannels; ++c) {
      const int e = dx * kChannels + c;
      xOffset_[e] = sx * kChannels + c;
      xWeights_[2 * e] = w0;
      xWeights_[2 * e + 1] = w1;
    }
  }
  // Blocks from the row's start while each lane's bytes fit one 16-byte load inside the row.
  blocks_.clear();
  const int rowBytes = from.width * kChannels;
  for (int first = 0; first + 8 <= values; first += 8) {
    Block block;
    bool fits = true;
    for (int lane = 0; lane < 2 && fits; ++lane) {
      // Neighbouring pixels can share their source pixel: the lane's least offset.
      const int* lane0 = xOffset_.data() + first + 4 * lane;
      const int base = *std::min_element(lane0, lane0 + 4);
      block.base[lane] = base;
      fits = base + 16 <= rowBytes;
      for (int k = 0; k < 4 && fits; ++k) {
        const int e = first + 4 * lane + k;
        const int at = xOffset_[e] - base;
        const bool second = xWeights_[2 * e + 1] != 0;
        fits = at + (second ? kChannels : 0) < 16;
        int8_t* s = block.shuffle + 16 * lane + 4 * k;
        s[0] = static_cast<int8_t>(at);
        s[1] = -1;  // a zero byte: the 16-bit pair's high halves
        s[2] = second ? static_cast<int8_t>(at + kChannels) : -1;
        s[3] = -1;
        block.weights[8 * lane + 2 * k] = xWeights_[2 * e];
        block.weights[8 * lane + 2 * k + 1] = xWeights_[2 * e + 1];
      }
    }
    if (!fits) break;
    blocks_.push_back(block);
  }
  yRow_.assign(to.height, 0);
  yWeights_.assign(2 * to.height, 0);
  for (int dy = 0; dy < to.height; ++dy) {
    float fy = static_cast<float>((dy + 0.5) * scaleY - 0.5);
    const int sy = cvFloor(fy);
    fy -= sy;
    yRow_[dy] = sy;
    yWeights_[2 * dy] = cv::saturate_cast<int16_t>((1.f - fy) * kWeightOne);
    yWeights_[2 * dy + 1] = cv::saturate_cast<int16_t>(fy * kWeightOne);
  }
  // Room for the vector stores of whole blocks.
  sums_.assign(2 * static_cast<size_t>(values + 8), 0);
}

void FrameReduction::reduce(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
  if (src.type() != CV_8UC3 || src.dims != 2 || src.empty() || size.width <= 0 ||
      size.height <= 0 || !hasAvx2() || takesOtherRoad(src.size(), size)) {
    cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR);
    return;
  }
#ifdef TARGET_TRACKER_AVX2
  if (src.size() != from_ || size != to_) plan(src.size(), size);
  dst.create(size, CV_8UC3);
  const int values = size.width * kChannels;
  const int vectorValues = 8 * static_cast<int>(blocks_.size());
  int32_t* sums[2] = {sums_.data(), sums_.data() + values + 8};
  int held[2] = {-1, -1};  // the source row whose sums each buffer holds
  auto sumRow = [&](int k, int row) {
    const uint8_t* s = src.ptr<uint8_t>(row);
    sumRowAvx2(s, sums[k], blocks_.data(), static_cast<int>(blocks_.size()));
    sumRowScalar(s, sums[k], xOffset_.data(), xWeights_.data(), vectorValues, values);
    held[k] = row;
  };
  for (int dy = 0; dy < size.height; ++dy) {
    const int r0 = std::clamp(yRow_[dy], 0, src.rows - 1);
    const int r1 = std::clamp(yRow_[dy] + 1, 0, src.rows - 1);
    if (held[0] != r0 && held[1] == r0) {
      std::swap(sums[0], sums[1]);
      std::swap(held[0], held[1]);
    }
    if (held[0] != r0) sumRow(0, r0);
    if (held[1] != r1) sumRow(1, r1);
    const int b0 = yWeights_[2 * dy], b1 = yWeights_[2 * dy + 1];
    uint8_t* out = dst.ptr<uint8_t>(dy);
    const int done = weighRowsAvx2(sums[0], sums[1], b0, b1, out, values);
    weighRowsScalar(sums[0], sums[1], b0, b1, out, done, values);
  }
#endif
}

}  // namespace target_tracker
