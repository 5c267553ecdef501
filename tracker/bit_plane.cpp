// BitPlane: packing, unpacking and square morphology on one bit per pixel.
#include "tracker/bit_plane.h"

#include <algorithm>
#include <array>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "BitPlane reads eight bytes as one little-endian word"
#endif

namespace {

constexpr int kWordBits = 64;
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
// Multiplying eight 0/1 bytes by this gathers them into the top byte, byte k into bit 56 + k.
constexpr uint64_t kGatherBytes = 0x0102040810204080ULL;

// Eight bits spread into eight bytes of 0 or 255, bit k into byte k.
constexpr std::array<uint64_t, 256> makeByteMasks() {
  std::array<uint64_t, 256> masks{};
  for (int bits = 0; bits < 256; ++bits)
    for (int k = 0; k < 8; ++k)
      if (bits & (1 << k)) masks[bits] |= uint64_t{0xFF} << (8 * k);
  return masks;
}
constexpr std::array<uint64_t, 256> kByteMasks = makeByteMasks();

// One bit per byte of `eight`, bit k set when byte k is above `threshold` (below 128).
inline uint64_t bitsAbove(uint64_t eight, uint8_t threshold) {
  const uint64_t high = eight & (0x80 * kEveryByte);
  // Adding 127 - threshold to the low seven bits carries into bit 7 exactly when they are above
  // the threshold, and never into the next byte.
  const uint64_t low = ((eight & (0x7F * kEveryByte)) + (127 - threshold) * kEveryByte);
  const uint64_t above = ((high | low) >> 7) & kEveryByte;
  return (above * kGatherBytes) >> 56;
}

}  // namespace

void BitPlane::create(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  wordsPerRow_ = (cols + kWordBits - 1) / kWordBits;
  words_.resize(static_cast<size_t>(rows) * wordsPerRow_);
}

void BitPlane::packRowAbove(int y, const uint8_t* pixels, uint8_t threshold) {
  CV_DbgAssert(threshold < 128);
  uint64_t* w = row(y);
  for (int i = 0; i < wordsPerRow_; ++i) {
    const uint8_t* p = pixels + i * kWordBits;
    const int n = std::min(kWordBits, cols_ - i * kWordBits);
    uint64_t word = 0;
    if (n == kWordBits) {
      for (int g = 0; g < 8; ++g) {
        uint64_t eight;
        std::memcpy(&eight, p + 8 * g, 8);
        word |= bitsAbove(eight, threshold) << (8 * g);
      }
    } else {
      for (int k = 0; k < n; ++k) word |= uint64_t{p[k] > threshold} << k;
    }
    w[i] = word;
  }
}

void BitPlane::unpackTo(cv::Mat& image) const {
  image.create(rows_, cols_, CV_8UC1);
  for (int y = 0; y < rows_; ++y) {
    const uint64_t* w = row(y);
    uint8_t* out = image.ptr<uint8_t>(y);
    for (int i = 0; i < wordsPerRow_; ++i) {
      uint8_t* p = out + i * kWordBits;
      const int n = std::min(kWordBits, cols_ - i * kWordBits);
      if (w[i] == 0) {  // most of a motion mask is still
        std::memset(p, 0, n);
        continue;
      }
      for (int g = 0; g * 8 < n; ++g) {
        const uint64_t bytes = kByteMasks[(w[i] >> (8 * g)) & 0xFF];
        std::memcpy(p + 8 * g, &bytes, std::min(8, n - 8 * g));
      }
    }
  }
}

void BitPlane::dilate(int radius) {
  spreadAlongRows(radius);
  spreadAcrossRows(radius);
  clearPadding();
}

void BitPlane::erode(int radius) {
  // An AND over the square is the complement of an OR over the complement; outside pixels stay
  // out of both.
  invert();
  dilate(radius);
  invert();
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
  if (top < 0) return cv::Rect();
  int first = 0, last = wordsPerRow_ - 1;
  while (columns[first] == 0) ++first;
  while (columns[last] == 0) --last;
  const int left = first * kWordBits + __builtin_ctzll(columns[first]);
  const int right = last * kWordBits + (kWordBits - 1 - __builtin_clzll(columns[last]));
  return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

void BitPlane::invert() {
  for (uint64_t& w : words_) w = ~w;
  clearPadding();
}

// Doubling: after a step that ORs in a copy shifted by k, the covered shifts grow from [0, c] to
// [0, c + k], so radius r takes about log2(r) steps in each direction. Bits pushed past the last
// word are lost, which never loses a pixel inside the image.
void BitPlane::spreadAlongRows(int radius) {
  const int n = wordsPerRow_;
  for (int y = 0; y < rows_; ++y) {
    uint64_t* w = row(y);
    for (int covered = 0; covered < radius;) {
      const int k = std::min({covered + 1, radius - covered, kWordBits - 1});
      for (int i = n - 1; i >= 0; --i) {  // towards higher x: bit x takes bit x - k
        const uint64_t carry = i > 0 ? w[i - 1] >> (kWordBits - k) : 0;
        w[i] |= (w[i] << k) | carry;
      }
      for (int i = 0; i < n; ++i) {  // towards lower x: bit x takes bit x + k
        const uint64_t carry = i + 1 < n ? w[i + 1] << (kWordBits - k) : 0;
        w[i] |= (w[i] >> k) | carry;
      }
      covered += k;
    }
  }
}

void BitPlane::spreadAcrossRows(int radius) {
  const int n = wordsPerRow_;
  for (int covered = 0; covered < radius;) {
    const int k = std::min(covered + 1, radius - covered);
    for (int y = rows_ - 1; y >= k; --y) {  // downwards: row y takes row y - k
      uint64_t* to = row(y);
      const uint64_t* from = row(y - k);
      for (int i = 0; i < n; ++i) to[i] |= from[i];
    }
    for (int y = 0; y + k < rows_; ++y) {  // upwards: row y takes row y + k
      uint64_t* to = row(y);
      const uint64_t* from = row(y + k);
      for (int i = 0; i < n; ++i) to[i] |= from[i];
    }
    covered += k;
  }
}

void BitPlane::clearPadding() {
  const int used = cols_ % kWordBits;
  if (used == 0) return;
  const uint64_t keep = (uint64_t{1} << used) - 1;
  for (int y = 0; y < rows_; ++y) row(y)[wordsPerRow_ - 1] &= keep;
}
