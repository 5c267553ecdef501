// BitPlane: storage, packing and unpacking of one bit per pixel.
#include "tracker/internal/bit_plane.h"

#include <array>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

#include "tracker/internal/avx2.h"
#include "tracker/internal/stream_copy.h"

namespace target_tracker {

namespace {

// Eight bits spread into eight bytes of 0 or 255, bit k into byte k.
constexpr std::array<uint64_t, 256> makeByteMasks() {
  std::array<uint64_t, 256> masks{};
  for (int bits = 0; bits < 256; ++bits)
    for (int k = 0; k < 8; ++k)
      if (bits & (1 << k)) masks[bits] |= uint64_t{0xFF} << (8 * k);
  return masks;
}
constexpr std::array<uint64_t, 256> kByteMasks = makeByteMasks();

#ifdef TARGET_TRACKER_AVX2
// The whole words of packRowAbove, 32 pixels a compare; returns how many words it packed.
// `threshold` is below 255.
__attribute__((target("avx2"))) int packWordsAvx2(const uint8_t* pixels, uint8_t threshold,
                                                  int words, uint64_t* w) {
  const __m256i least = _mm256_set1_epi8(static_cast<char>(threshold + 1));
  for (int i = 0; i < words; ++i) {
    const uint8_t* p = pixels + 64 * i;
    uint64_t word = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
      // Above the threshold exactly when max(v, threshold + 1) == v.
      const uint32_t above = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, least), v)));
      word |= uint64_t{above} << (32 * half);
    }
    w[i] = word;
  }
  return words;
}

// The whole words of unpackRow into a 32-byte aligned row, past the caches, 32 bits a store:
// each byte takes its bit's byte of the word, keeps that bit alone and becomes 0 or 255.
// Returns how many words it unpacked.
__attribute__((target("avx2"))) int unpackWordsAvx2(const uint64_t* w, int words, uint8_t* out) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ULL));
  for (int i = 0; i < words; ++i) {
    if (w[i] == 0) {  // most of a motion mask is still
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 64 * i), _mm256_setzero_si256());
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 64 * i + 32), _mm256_setzero_si256());
      continue;
    }
    for (int half = 0; half < 2; ++half) {
      const __m256i bits =
          _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(w[i] >> (32 * half))), spread);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 64 * i + 32 * half),
                          _mm256_cmpeq_epi8(_mm256_and_si256(bits, bit), bit));
    }
  }
  return words;
}
#endif

}  // namespace

void BitPlane::create(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  // Rounds up, so a partly used word still gets storage: 130 columns take (130 + 63) / 64 = 3
  // words.
  wordsPerRow_ = (cols + kWordBits - 1) / kWordBits;
  // resize() keeps old contents, so a reused plane holds stale bits until its rows are written.
  // The cast keeps the product out of int range limits.
  words_.resize(static_cast<size_t>(rows) * wordsPerRow_);
}

void BitPlane::packRowAbove(int y, const uint8_t* pixels, uint8_t threshold) {
  uint64_t* w = row(y);
  int i = 0;
#ifdef TARGET_TRACKER_AVX2
  static_assert(kWordBits == 64, "a word is two 32-byte compares");
  if (threshold < 255 && hasAvx2()) i = packWordsAvx2(pixels, threshold, cols_ / kWordBits, w);
#endif
  for (; i < wordsPerRow_; ++i) {
    const uint8_t* p = pixels + i * kWordBits;
    const int n = std::min(kWordBits, cols_ - i * kWordBits);
    uint64_t word = 0;
#if CV_SIMD128
    if (n == kWordBits) {
      const cv::v_uint8x16 limit = cv::v_setall_u8(threshold);
      for (int g = 0; g < 4; ++g) {
        const unsigned above = cv::v_signmask(cv::v_load(p + 16 * g) > limit);
        word |= uint64_t{above} << (16 * g);
      }
      w[i] = word;
      continue;
    }
#endif
    for (int k = 0; k < n; ++k) word |= uint64_t{p[k] > threshold} << k;
    w[i] = word;
  }
}

void BitPlane::unpackRow(int y, uint8_t* out) const {
  const uint64_t* w = row(y);
  int i = 0;
#ifdef TARGET_TRACKER_AVX2
  if (reinterpret_cast<uintptr_t>(out) % 32 == 0 && hasAvx2())
    i = unpackWordsAvx2(w, cols_ / kWordBits, out);
#endif
#if CV_SIMD128
  // Whole words into 16-byte aligned rows go past the caches: the mask is large, and only the
  // parts with motion in them are read again. The caller fences.
  if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
    for (; (i + 1) * kWordBits <= cols_; ++i) {
      uint8_t* p = out + i * kWordBits;
      const uint64_t word = w[i];
      for (int g = 0; g < 4; ++g) {
        const uint8_t low = static_cast<uint8_t>(word >> (16 * g));
        const uint8_t high = static_cast<uint8_t>(word >> (16 * g + 8));
        const cv::v_uint64x2 bytes(kByteMasks[low], kByteMasks[high]);
        cv::v_store_aligned_nocache(p + 16 * g, cv::v_reinterpret_as_u8(bytes));
      }
    }
  }
#endif
  while (i < wordsPerRow_) {
    if (w[i] == 0) {  // most of a motion mask is still: clear whole runs of words at once
      int end = i + 1;
      while (end < wordsPerRow_ && w[end] == 0) ++end;
      const int x = i * kWordBits;
      std::memset(out + x, 0, std::min(end * kWordBits, cols_) - x);
      i = end;
      continue;
    }
    uint8_t* p = out + i * kWordBits;
    const int n = std::min(kWordBits, cols_ - i * kWordBits);
    for (int g = 0; g * 8 < n; ++g) {
      const uint64_t bytes = kByteMasks[(w[i] >> (8 * g)) & 0xFF];
      std::memcpy(p + 8 * g, &bytes, std::min(8, n - 8 * g));
    }
    ++i;
  }
}

void BitPlane::unpackTo(cv::Mat& image) const {
  image.create(rows_, cols_, CV_8UC1);
  inPlaneBands(rows_, wordsPerRow_, [&](const cv::Range& band) {
    for (int y = band.start; y < band.end; ++y) unpackRow(y, image.ptr<uint8_t>(y));
    // Run per band, on the thread that made the stores.
    storeFence();
  });
}

cv::Rect BitPlane::boundingBox() const {
  std::vector<uint64_t> columns(wordsPerRow_, 0);
  int top = -1, bottom = -1;
  for (int y = 0; y < rows_; ++y) {
    const uint64_t* w = row(y);
    uint64_t any = 0;
    for (int i = 0; i < wordsPerRow_; ++i) {
      columns[i] |= w[i];
      any |= w[i];
    }
    if (any == 0) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  // Past this point some column word is nonzero, so both scans below stop in range and the bit
  // counts never get 0, for which they are undefined.
  if (top < 0) return cv::Rect();
  int first = 0, last = wordsPerRow_ - 1;
  while (columns[first] == 0) ++first;
  while (columns[last] == 0) --last;
  const int left = first * kWordBits + __builtin_ctzll(columns[first]);
  const int right = last * kWordBits + (kWordBits - 1 - __builtin_clzll(columns[last]));
  return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

uint64_t BitPlane::lastWordMask() const {
  const int used = cols_ % kWordBits;
  // A remainder of 0 means a full last word, where the shift formula would give an empty mask; 130
  // columns give used = 2 and mask 3.
  return used == 0 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
}

}  // namespace target_tracker
