// OpenCV 4.6 converts each 8-bit BGR pixel to gray as (3735 B + 19235 G + 9798 R + 16384) >> 15;
// the same integer sum, 32 pixels at a time in 32-bit lanes, gives the same bytes in well under
// half the time. The tests compare it with cv::cvtColor on every colour.
#include "tracker/internal/gray_conversion.h"

#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "tracker/internal/avx2.h"

namespace target_tracker {

namespace {

constexpr int kBlue = 3735, kGreen = 19235, kRed = 9798, kShift = 15;

void grayRowScalar(const uint8_t* bgr, uint8_t* gray, int from, int width) {
  for (int x = from; x < width; ++x, bgr += 3)
    gray[x] = static_cast<uint8_t>(
        (kBlue * bgr[0] + kGreen * bgr[1] + kRed * bgr[2] + (1 << (kShift - 1))) >> kShift);
}

#ifdef TARGET_TRACKER_AVX2
// The gray values of 8 pixels per lane, from their 16-bit b, g, r, as 16-bit numbers.
__attribute__((target("avx2"))) inline __m256i graySum(__m256i b, __m256i g, __m256i r) {
  const __m256i blueGreen = _mm256_set1_epi32((kGreen << 16) | kBlue);
  const __m256i redRound = _mm256_set1_epi32(((1 << (kShift - 1)) << 16) | kRed);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, g), blueGreen),
                                      _mm256_madd_epi16(_mm256_unpacklo_epi16(r, one), redRound));
  const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, g), blueGreen),
                                      _mm256_madd_epi16(_mm256_unpackhi_epi16(r, one), redRound));
  return _mm256_packs_epi32(_mm256_srli_epi32(lo, kShift), _mm256_srli_epi32(hi, kShift));
}

// Bytes 16 * chunk .. of the pixels from `p` on in the low lane, of the 16 pixels after in the
// high lane.
__attribute__((target("avx2"))) inline __m256i loadChunk(const uint8_t* p, int chunk) {
  p += 16 * chunk;
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

// Each 128-bit lane holds 16 pixels (48 bytes over three registers); the shuffles gather one
// channel per register inside each lane.
__attribute__((target("avx2"))) void grayRowAvx2(const uint8_t* bgr, uint8_t* gray, int width) {
  const __m256i blue0 =
      _mm256_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12,
                       15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i blue1 =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m256i blue2 =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m256i green0 =
      _mm256_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i green1 =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m256i green2 =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m256i red0 =
      _mm256_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i red1 =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i red2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = bgr + 3 * x;
    const __m256i a0 = loadChunk(p, 0), a1 = loadChunk(p, 1), a2 = loadChunk(p, 2);
    const __m256i b = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a0, blue0), _mm256_shuffle_epi8(a1, blue1)),
        _mm256_shuffle_epi8(a2, blue2));
    const __m256i g = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a0, green0), _mm256_shuffle_epi8(a1, green1)),
        _mm256_shuffle_epi8(a2, green2));
    const __m256i r = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a0, red0), _mm256_shuffle_epi8(a1, red1)),
        _mm256_shuffle_epi8(a2, red2));
    // Pixels 0-7 and 16-23, then 8-15 and 24-31; the packs put them back in order per lane.
    const __m256i first = graySum(_mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(g, zero),
                                  _mm256_unpacklo_epi8(r, zero));
    const __m256i second = graySum(_mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(g, zero),
                                   _mm256_unpackhi_epi8(r, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(gray + x), _mm256_packus_epi16(first, second));
  }
  grayRowScalar(bgr + 3 * x, gray, x, width);
}

#endif

}  // namespace

void bgrToGray(const cv::Mat& bgr, cv::Mat& gray) {
  CV_Assert(bgr.type() == CV_8UC3 && gray.type() == CV_8UC1 && bgr.size() == gray.size());
#ifdef TARGET_TRACKER_AVX2
  if (hasAvx2()) {
    for (int y = 0; y < bgr.rows; ++y)
      grayRowAvx2(bgr.ptr<uint8_t>(y), gray.ptr<uint8_t>(y), bgr.cols);
    return;
  }
#endif
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY, 0);
}

}  // namespace target_tracker
