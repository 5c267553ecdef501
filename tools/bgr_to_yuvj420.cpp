#include "tools/bgr_to_yuvj420.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// BT.601 at studio range, 15 fractional bits, as swscale rounds them for its default table.
constexpr int kRy = static_cast<int>(0.299 * 219 / 255 * (1 << 15) + 0.5);
constexpr int kGy = static_cast<int>(0.587 * 219 / 255 * (1 << 15) + 0.5);
constexpr int kBy = static_cast<int>(0.114 * 219 / 255 * (1 << 15) + 0.5);
constexpr int kRu = -static_cast<int>(0.169 * 224 / 255 * (1 << 15) + 0.5);
constexpr int kGu = -static_cast<int>(0.331 * 224 / 255 * (1 << 15) + 0.5);
constexpr int kBu = static_cast<int>(0.500 * 224 / 255 * (1 << 15) + 0.5);
constexpr int kRv = static_cast<int>(0.500 * 224 / 255 * (1 << 15) + 0.5);
constexpr int kGv = -static_cast<int>(0.419 * 224 / 255 * (1 << 15) + 0.5);
constexpr int kBv = -static_cast<int>(0.081 * 224 / 255 * (1 << 15) + 0.5);

// Luma: 16.5 in the sum's scale, 14 bits out, doubled to 15, to full range, to 8 bits with
// 64 of rounding. The last two steps in one: floor(floor(x / 2^14) + 64) / 2^7) is
// floor((x + 2^20) / 2^21).
inline int lumaOf(int b, int g, int r) {
  const int y15 = std::min(((kRy * r + kGy * g + kBy * b + 0x80100) >> 9) * 2, 30189);
  return std::clamp((y15 * 19077 - 39057361 + (1 << 20)) >> 21, 0, 255);
}

// Chroma of a pair's summed contributions: 128.5 in the scale of two pixels, 14 bits out,
// doubled to 15, to full range.
inline int16_t chromaOf(int sum) {
  const int c15 = std::min(((sum + (256 << 15) + (1 << 9)) >> 10) * 2, 30775);
  return static_cast<int16_t>((c15 * 4663 - 9289992) >> 12);
}

// One row from pixel `from` (even) on: its luma bytes, and the U and V of each pair of its
// pixels. Two plain loops, which the compiler vectorises.
void rowPortable(const uint8_t* bgr, int width, uint8_t* y, int16_t* u, int16_t* v, int from) {
  for (int x = from; x < width; ++x) {
    y[x] = static_cast<uint8_t>(lumaOf(bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]));
  }
  for (int x = from / 2; x < width / 2; ++x) {
    const uint8_t* p = bgr + 6 * x;
    const int b = p[0] + p[3], g = p[1] + p[4], r = p[2] + p[5];
    u[x] = chromaOf(kRu * r + kGu * g + kBu * b);
    v[x] = chromaOf(kRv * r + kGv * g + kBv * b);
  }
}

// The x86 vertical filter: each tap's 16-bit product keeps its high half, the sum starts at
// the rounding of 64 and the taps' truncations, and 3 bits go.
void verticalPortable(const int16_t* const* rows, const int16_t* coefficients, int taps,
                      int16_t start, int from, int count, uint8_t* out) {
  for (int x = from; x < count; ++x) {
    int16_t sum = start;
    for (int j = 0; j < taps; ++j) {
      sum = static_cast<int16_t>(sum + ((coefficients[j] * rows[j][x]) >> 16));
    }
    out[x] = static_cast<uint8_t>(std::clamp(sum >> 3, 0, 255));
  }
}

// The last chroma row, which swscale writes with its C code: 32-bit sums.
// A filter of one tap: the row rounded to 8 bits, as swscale's one-row output does.
void verticalOneTap(const int16_t* row, int count, uint8_t* out) {
  for (int x = 0; x < count; ++x)
    out[x] = static_cast<uint8_t>(std::clamp((row[x] + 64) >> 7, 0, 255));
}

void verticalLastRow(const int16_t* const* rows, const int16_t* coefficients, int taps, int count,
                     uint8_t* out) {
  for (int x = 0; x < count; ++x) {
    int sum = 64 << 12;
    for (int j = 0; j < taps; ++j) sum += rows[j][x] * coefficients[j];
    out[x] = static_cast<uint8_t>(std::clamp(sum >> 19, 0, 255));
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) inline __m256i pairsOfWords(int low, int high) {
  return _mm256_set1_epi32(
      static_cast<int>((static_cast<uint32_t>(high) << 16) | static_cast<uint16_t>(low)));
}

// Eight pixels' (b, g) as word pairs and r as a word pair with zero, from two 16-byte loads
// (pixels 0-3 and 4-7, 28 bytes read).
struct EightPixels {
  __m256i bg;
  __m256i r;
};

__attribute__((target("avx2"))) inline EightPixels loadEight(const uint8_t* bgr) {
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 12)), 1);
  const __m256i toBg = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 0,
                                        -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
  const __m256i toR = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                       2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  return {_mm256_shuffle_epi8(bytes, toBg), _mm256_shuffle_epi8(bytes, toR)};
}

__attribute__((target("avx2"))) inline __m256i weighted(const EightPixels& p, int cb, int cg,
                                                        int cr) {
  return _mm256_add_epi32(_mm256_madd_epi16(p.bg, pairsOfWords(cb, cg)),
                          _mm256_madd_epi16(p.r, pairsOfWords(cr, 0)));
}

__attribute__((target("avx2"))) inline __m256i lumaOf8(const EightPixels& p) {
  __m256i y15 = _mm256_srai_epi32(
      _mm256_add_epi32(weighted(p, kBy, kGy, kRy), _mm256_set1_epi32(0x80100)), 9);
  y15 = _mm256_min_epi32(_mm256_add_epi32(y15, y15), _mm256_set1_epi32(30189));
  // y15 is in [0, 30189]: a word product.
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(y15, _mm256_set1_epi32(19077)),
                                            _mm256_set1_epi32(-39057361 + (1 << 20))),
                           21);
}

__attribute__((target("avx2"))) inline __m256i chromaOf8(__m256i sums) {
  __m256i c15 =
      _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32((256 << 15) + (1 << 9))), 10);
  c15 = _mm256_min_epi32(_mm256_add_epi32(c15, c15), _mm256_set1_epi32(30775));
  // c15 is in [2048, 30775]: a word product.
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(c15, _mm256_set1_epi32(4663)),
                                            _mm256_set1_epi32(-9289992)),
                           12);
}

// 16 pixels a step while the step's loads stay within the row; the rest portable.
__attribute__((target("avx2"))) void rowAvx2(const uint8_t* bgr, int width, uint8_t* y, int16_t* u,
                                             int16_t* v) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  // The second half's upper load reads 3 * (x + 12) + 16 bytes.
  for (; 3 * x + 52 <= 3 * width; x += 16) {
    const EightPixels a = loadEight(bgr + 3 * x);
    const EightPixels b = loadEight(bgr + 3 * x + 24);
    const __m256i luma = _mm256_packs_epi32(lumaOf8(a), lumaOf8(b));
    const __m256i lumaBytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma, luma), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm256_castsi256_si128(lumaBytes));
    // The pairs' summed channels (words that cannot carry into each other): lane 0 holds
    // pairs 0, 1, 4, 5, lane 1 pairs 2, 3, 6, 7.
    const EightPixels pairs{_mm256_hadd_epi32(a.bg, b.bg), _mm256_hadd_epi32(a.r, b.r)};
    const __m256i us = chromaOf8(weighted(pairs, kBu, kGu, kRu));
    const __m256i vs = chromaOf8(weighted(pairs, kBv, kGv, kRv));
    const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(us, vs), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  rowPortable(bgr, width, y, u, v, x);
}

__attribute__((target("avx2"))) void verticalAvx2(const int16_t* const* rows,
                                                  const int16_t* coefficients, int taps,
                                                  int16_t first, int count, uint8_t* out) {
  const __m256i start = _mm256_set1_epi16(first);
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    __m256i low = start;
    __m256i high = start;
    for (int j = 0; j < taps; ++j) {
      const __m256i c = _mm256_set1_epi16(coefficients[j]);
      low = _mm256_add_epi16(
          low,
          _mm256_mulhi_epi16(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x))));
      high = _mm256_add_epi16(
          high, _mm256_mulhi_epi16(
                    c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x + 16))));
    }
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_srai_epi16(low, 3), _mm256_srai_epi16(high, 3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(bytes, 0xD8));
  }
  verticalPortable(rows, coefficients, taps, first, x, count, out);
}

#endif  // __x86_64__

// swscale's vertical chroma filter for `height` rows halved: bicubic (B 0, C 0.6), taps reduced
// where their weight is negligible, aligned to two as on x86 (one tap stays one), the rows
// past the edges folded into the edge rows, then scaled to 4096 with the rounding errors
// carried along each row's taps.
int chromaFilter(int height, std::vector<int>* firstRow, std::vector<int16_t>* coefficients) {
  const int srcH = height;
  const int dstH = height / 2;
  const int64_t step = ((int64_t(srcH) << 16) + (dstH >> 1)) / dstH;
  const int64_t fone = int64_t(1) << 53;  // 2:1, log2 of 1
  int size = std::max(std::min(1 + (4 * srcH + dstH - 1) / dstH, srcH - 2), 1);
  const int64_t b = 0;
  const int64_t c = static_cast<int64_t>(0.6 * (1 << 24));
  std::vector<int64_t> wide(size_t(dstH) * size);
  std::vector<int> pos(dstH);
  // Both sides' chroma sits at 128/256 of a luma row, so the centres start one row apart.
  int64_t centre = ((128 * step) >> 7) - ((128 * 0x10000LL) >> 7);
  for (int i = 0; i < dstH; ++i) {
    int row = static_cast<int>((centre - (size - 2) * (int64_t(1) << 16)) / (1 << 17));
    pos[i] = row;
    for (int j = 0; j < size; ++j, ++row) {
      int64_t d = std::llabs(int64_t(row) * (1 << 17) - centre) << 13;
      d = d * dstH / srcH;
      int64_t coeff = 0;
      if (d < (int64_t(1) << 31)) {
        const int64_t dd = (d * d) >> 30;
        const int64_t ddd = (dd * d) >> 30;
        if (d < (int64_t(1) << 30)) {
          coeff = (12 * (1 << 24) - 9 * b - 6 * c) * ddd + (-18 * (1 << 24) + 12 * b + 6 * c) * dd +
                  (6 * (1 << 24) - 2 * b) * (int64_t(1) << 30);
        } else {
          coeff = (-b - 6 * c) * ddd + (6 * b + 30 * c) * dd + (-12 * b - 48 * c) * d +
                  (8 * b + 24 * c) * (int64_t(1) << 30);
        }
      }
      wide[size_t(i) * size + j] = coeff / ((int64_t(1) << 54) / fone);
    }
    centre += 2 * step;
  }
  // Drop negligible taps: leading ones by moving the row on, trailing ones by a shorter filter.
  const double cutOff = 0.002 * static_cast<double>(fone);
  int minSize = 0;
  for (int i = dstH - 1; i >= 0; --i) {
    int64_t* f = &wide[size_t(i) * size];
    int64_t sum = 0;
    for (int j = 0; j < size; ++j) {
      sum += std::llabs(f[0]);
      if (static_cast<double>(sum) > cutOff) break;
      if (i < dstH - 1 && pos[i] >= pos[i + 1]) break;
      std::memmove(f, f + 1, sizeof(int64_t) * (size - 1));
      f[size - 1] = 0;
      ++pos[i];
    }
    sum = 0;
    int kept = size;
    for (int j = size - 1; j > 0; --j) {
      sum += std::llabs(f[j]);
      if (static_cast<double>(sum) > cutOff) break;
      --kept;
    }
    minSize = std::max(minSize, kept);
  }
  const int taps = minSize == 1 ? 1 : (minSize + 1) & ~1;
  std::vector<int64_t> f(size_t(dstH) * taps);
  for (int i = 0; i < dstH; ++i) {
    for (int j = 0; j < taps; ++j)
      f[size_t(i) * taps + j] = j < size ? wide[size_t(i) * size + j] : 0;
  }
  for (int i = 0; i < dstH; ++i) {
    int64_t* row = &f[size_t(i) * taps];
    if (pos[i] < 0) {
      for (int j = 1; j < taps; ++j) {
        const int left = std::max(j + pos[i], 0);
        row[left] += row[j];
        row[j] = 0;
      }
      pos[i] = 0;
    }
    if (pos[i] + taps > srcH) {
      const int shift = pos[i] + std::min(taps - srcH, 0);
      int64_t past = 0;
      for (int j = taps - 1; j >= 0; --j) {
        if (pos[i] + j >= srcH) {
          past += row[j];
          row[j] = 0;
        }
      }
      for (int j = taps - 1; j >= 0; --j) row[j] = j < shift ? 0 : row[j - shift];
      pos[i] -= shift;
      row[srcH - 1 - pos[i]] += past;
    }
  }
  constexpr int64_t kOne = 1 << 12;
  firstRow->assign(pos.begin(), pos.end());
  coefficients->assign(size_t(dstH) * taps, 0);
  for (int i = 0; i < dstH; ++i) {
    const int64_t* row = &f[size_t(i) * taps];
    int64_t sum = 0;
    for (int j = 0; j < taps; ++j) sum += row[j];
    sum = (sum + kOne / 2) / kOne;
    if (sum == 0) sum = 1;
    int64_t error = 0;
    for (int j = 0; j < taps; ++j) {
      const int64_t v = row[j] + error;
      const int64_t rounded = (v >= 0 ? v + (sum >> 1) : v - (sum >> 1)) / sum;
      (*coefficients)[size_t(i) * taps + j] = static_cast<int16_t>(rounded);
      error = v - rounded * sum;
    }
  }
  return taps;
}

constexpr int kRingRows = 16;  // more than the filter's taps and the rows between two outputs

}  // namespace

BgrToYuvj420::BgrToYuvj420(cv::Size size) : size_(size), chromaWidth_(size.width / 2) {
#if defined(__x86_64__)
  avx2_ = __builtin_cpu_supports("avx2");
#endif
  taps_ = chromaFilter(size.height, &firstRow_, &coefficients_);
  chromaRows_.assign(size_t(kRingRows) * 2 * chromaWidth_, 0);
}

void BgrToYuvj420::convert(const cv::Mat& frame, const Yuv420Planes& planes) {
  const int chromaHeight = size_.height / 2;
  int next = 0;  // the next chroma row to write
  for (int row = 0; row < size_.height; ++row) {
    int16_t* u = &chromaRows_[size_t(row % kRingRows) * 2 * chromaWidth_];
    int16_t* v = u + chromaWidth_;
    uint8_t* y = planes.y + size_t(row) * planes.yStep;
#if defined(__x86_64__)
    if (avx2_) {
      rowAvx2(frame.ptr(row), size_.width, y, u, v);
    } else {
      rowPortable(frame.ptr(row), size_.width, y, u, v, 0);
    }
#else
    rowPortable(frame.ptr(row), size_.width, y, u, v, 0);
#endif
    while (next < chromaHeight && std::min(firstRow_[next] + taps_, size_.height) - 1 <= row) {
      writeChromaRow(next++, planes);
    }
  }
}

void BgrToYuvj420::writeChromaRow(int row, const Yuv420Planes& planes) {
  // Taps past the last row weigh nothing.
  const int taps = std::min(taps_, size_.height - firstRow_[row]);
  const int16_t* coefficients = &coefficients_[size_t(row) * taps_];
  const int16_t* uRows[kRingRows];
  const int16_t* vRows[kRingRows];
  for (int j = 0; j < taps; ++j) {
    uRows[j] = &chromaRows_[size_t((firstRow_[row] + j) % kRingRows) * 2 * chromaWidth_];
    vRows[j] = uRows[j] + chromaWidth_;
  }
  uint8_t* u = planes.u + size_t(row) * planes.uStep;
  uint8_t* v = planes.v + size_t(row) * planes.vStep;
  if (taps_ == 1) {
    verticalOneTap(uRows[0], chromaWidth_, u);
    verticalOneTap(vRows[0], chromaWidth_, v);
    return;
  }
  if (row == size_.height / 2 - 1) {
    verticalLastRow(uRows, coefficients, taps, chromaWidth_, u);
    verticalLastRow(vRows, coefficients, taps, chromaWidth_, v);
    return;
  }
  // The rounding start counts every tap of the filter, even those that weigh nothing.
  const int16_t start = static_cast<int16_t>((64 + 8 * (taps_ - 1)) >> 4);
#if defined(__x86_64__)
  if (avx2_) {
    verticalAvx2(uRows, coefficients, taps, start, chromaWidth_, u);
    verticalAvx2(vRows, coefficients, taps, start, chromaWidth_, v);
    return;
  }
#endif
  verticalPortable(uRows, coefficients, taps, start, 0, chromaWidth_, u);
  verticalPortable(vRows, coefficients, taps, start, 0, chromaWidth_, v);
}
