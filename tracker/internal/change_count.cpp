// The count of changed pixels row by row: each row of the two gray images is turned into 0/1
// bytes once, into a ring slot; the column sums over the window's five rows move down a row by
// adding the row entering the window and taking away the one leaving it (mirrored rows
// included, so this holds at the edges too); each count is the sum of five column sums. The
// sums stay below 26, so bytes hold them, and the saturating byte operations never saturate.
//
// Per chunk of 32 pixels the pass keeps whether any pixel of a ring row changed and whether any
// column sum is not 0: the column sums of a chunk move only where the entering or the leaving
// row changed in it, and a chunk's counts are 0 where its column sums and its neighbours' are.
// A motion mask is mostly still, so most chunks are stored as 0 without being summed; a row
// whose window holds no changed pixel at all is stored as 0 at once, its column sums not moved.
#include "tracker/internal/change_count.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

#include "tracker/internal/avx2.h"

namespace target_tracker {

namespace {

constexpr int kChunk = 32;
constexpr int kRadius = 2;
constexpr int kRing = 8;  // rows y - 3 .. y + 2, all that row y needs, are distinct modulo 8

// cv::borderInterpolate's BORDER_REFLECT_101, without a call for the rows and columns inside.
inline int mirrored(int p, int len) {
  if (static_cast<unsigned>(p) < static_cast<unsigned>(len)) return p;
  return cv::borderInterpolate(p, len, cv::BORDER_REFLECT_101);
}

// One chunk's 32 moving bits into the plane's row, chunk k being bits 32 * (k % 2) of word k / 2.
// The chunks of a row come in order: an even one starts its word.
inline void storeBits(uint64_t* planeRow, int k, uint32_t bits) {
  uint64_t& word = planeRow[k / 2];
  word = k % 2 == 0 ? bits : (word & 0xFFFFFFFFu) | uint64_t{bits} << 32;
}

// The loops over whole chunks, with 16-byte vectors where OpenCV has them. Each mirrors one of
// the AVX2 loops below.
void markChunks(const uint8_t* a, const uint8_t* b, uint8_t limit, int chunks, uint8_t* ones,
                uint8_t* any) {
  for (int k = 0; k < chunks; ++k) {
    const int x0 = k * kChunk;
    bool changed = false;
#if CV_SIMD128
    const cv::v_uint8x16 least = cv::v_setall_u8(limit), one = cv::v_setall_u8(1);
    for (int x = x0; x < x0 + kChunk; x += 16) {
      const cv::v_uint8x16 above = cv::v_absdiff(cv::v_load(a + x), cv::v_load(b + x)) > least;
      cv::v_store(ones + x, above & one);
      changed |= cv::v_check_any(above);
    }
#else
    for (int x = x0; x < x0 + kChunk; ++x) {
      ones[x] = (std::max(a[x], b[x]) - std::min(a[x], b[x])) > limit;
      changed |= ones[x] != 0;
    }
#endif
    any[k] = changed;
  }
}

void startChunks(const uint8_t* const r[5], int chunks, uint8_t* col, uint8_t* colAny) {
  for (int k = 0; k < chunks; ++k) {
    const int x0 = k * kChunk;
    bool nonZero = false;
#if CV_SIMD128
    for (int x = x0; x < x0 + kChunk; x += 16) {
      const cv::v_uint8x16 sum = cv::v_load(r[0] + x) + cv::v_load(r[1] + x) +
                                 cv::v_load(r[2] + x) + cv::v_load(r[3] + x) + cv::v_load(r[4] + x);
      cv::v_store(col + x, sum);
      nonZero |= cv::v_check_any(sum != cv::v_setzero_u8());
    }
#else
    for (int x = x0; x < x0 + kChunk; ++x) {
      col[x] = r[0][x] + r[1][x] + r[2][x] + r[3][x] + r[4][x];
      nonZero |= col[x] != 0;
    }
#endif
    colAny[k] = nonZero;
  }
}

void moveChunks(const uint8_t* entering, const uint8_t* leaving, const uint8_t* enteringAny,
                const uint8_t* leavingAny, int chunks, uint8_t* col, uint8_t* colAny) {
  for (int k = 0; k < chunks; ++k) {
    if (!(enteringAny[k] | leavingAny[k])) continue;
    const int x0 = k * kChunk;
    bool nonZero = false;
#if CV_SIMD128
    for (int x = x0; x < x0 + kChunk; x += 16) {
      const cv::v_uint8x16 sum =
          cv::v_load(col + x) + cv::v_load(entering + x) - cv::v_load(leaving + x);
      cv::v_store(col + x, sum);
      nonZero |= cv::v_check_any(sum != cv::v_setzero_u8());
    }
#else
    for (int x = x0; x < x0 + kChunk; ++x) {
      col[x] = col[x] + entering[x] - leaving[x];
      nonZero |= col[x] != 0;
    }
#endif
    colAny[k] = nonZero;
  }
}

void countChunks(const uint8_t* col, const uint8_t* colAny, uint8_t limit, int chunks,
                 uint8_t* density, uint64_t* planeRow) {
  for (int k = 0; k < chunks; ++k) {
    const int x0 = k * kChunk;
    if (!(colAny[k - 1] | colAny[k] | colAny[k + 1])) {
      std::memset(density + x0, 0, kChunk);
      storeBits(planeRow, k, 0);
      continue;
    }
    uint32_t bits = 0;
#if CV_SIMD128
    const cv::v_uint8x16 least = cv::v_setall_u8(limit);
    for (int x = x0; x < x0 + kChunk; x += 16) {
      const cv::v_uint8x16 sum = cv::v_load(col + x - 2) + cv::v_load(col + x - 1) +
                                 cv::v_load(col + x) + cv::v_load(col + x + 1) +
                                 cv::v_load(col + x + 2);
      cv::v_store(density + x, sum);
      bits |= static_cast<uint32_t>(cv::v_signmask(sum > least)) << (x - x0);
    }
#else
    for (int x = x0; x < x0 + kChunk; ++x) {
      density[x] = col[x - 2] + col[x - 1] + col[x] + col[x + 1] + col[x + 2];
      bits |= uint32_t{density[x] > limit} << (x - x0);
    }
#endif
    storeBits(planeRow, k, bits);
  }
}

#ifdef TARGET_TRACKER_AVX2
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Above `least - 1` exactly when max(v, least) == v.
__attribute__((target("avx2"))) inline __m256i above(__m256i v, __m256i least) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(v, least), v);
}

__attribute__((target("avx2"))) void markChunksAvx2(const uint8_t* a, const uint8_t* b,
                                                    uint8_t limit, int chunks, uint8_t* ones,
                                                    uint8_t* any) {
  const __m256i least = _mm256_set1_epi8(static_cast<char>(limit + 1)), one = _mm256_set1_epi8(1);
  for (int k = 0; k < chunks; ++k) {
    const int x = k * kChunk;
    const __m256i va = load32(a + x), vb = load32(b + x);
    const __m256i changed =
        above(_mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va)), least);
    store32(ones + x, _mm256_and_si256(changed, one));
    any[k] = !_mm256_testz_si256(changed, changed);
  }
}

__attribute__((target("avx2"))) void startChunksAvx2(const uint8_t* const r[5], int chunks,
                                                     uint8_t* col, uint8_t* colAny) {
  for (int k = 0; k < chunks; ++k) {
    const int x = k * kChunk;
    const __m256i sum = _mm256_adds_epu8(
        _mm256_adds_epu8(_mm256_adds_epu8(_mm256_adds_epu8(load32(r[0] + x), load32(r[1] + x)),
                                          load32(r[2] + x)),
                         load32(r[3] + x)),
        load32(r[4] + x));
    store32(col + x, sum);
    colAny[k] = !_mm256_testz_si256(sum, sum);
  }
}

__attribute__((target("avx2"))) void moveChunksAvx2(const uint8_t* entering, const uint8_t* leaving,
                                                    const uint8_t* enteringAny,
                                                    const uint8_t* leavingAny, int chunks,
                                                    uint8_t* col, uint8_t* colAny) {
  for (int k = 0; k < chunks; ++k) {
    if (!(enteringAny[k] | leavingAny[k])) continue;
    const int x = k * kChunk;
    const __m256i sum = _mm256_subs_epu8(_mm256_adds_epu8(load32(col + x), load32(entering + x)),
                                         load32(leaving + x));
    store32(col + x, sum);
    colAny[k] = !_mm256_testz_si256(sum, sum);
  }
}

__attribute__((target("avx2"))) void countChunksAvx2(const uint8_t* col, const uint8_t* colAny,
                                                     uint8_t limit, int chunks, uint8_t* density,
                                                     uint64_t* planeRow) {
  const __m256i least = _mm256_set1_epi8(static_cast<char>(limit + 1));
  for (int k = 0; k < chunks; ++k) {
    const int x = k * kChunk;
    if (!(colAny[k - 1] | colAny[k] | colAny[k + 1])) {
      store32(density + x, _mm256_setzero_si256());
      storeBits(planeRow, k, 0);
      continue;
    }
    const __m256i sum = _mm256_adds_epu8(
        _mm256_adds_epu8(
            _mm256_adds_epu8(_mm256_adds_epu8(load32(col + x - 2), load32(col + x - 1)),
                             load32(col + x)),
            load32(col + x + 1)),
        load32(col + x + 2));
    store32(density + x, sum);
    storeBits(planeRow, k, static_cast<uint32_t>(_mm256_movemask_epi8(above(sum, least))));
  }
}
#endif

}  // namespace

void countChangesInStrip(const GrayRowSource& gray, const GrayRowSource& prevGray,
                         uint8_t changeLimit, uint8_t densityLimit, cv::Mat& density,
                         BitPlane& moving, const cv::Range& rows) {
  CV_Assert(density.type() == CV_8UC1 && moving.rows() == density.rows &&
            moving.cols() == density.cols && changeLimit < 255 && densityLimit < 255);
  const int height = density.rows, width = density.cols;
  if (rows.empty() || width == 0) return;
  // Whole chunks, and the chunks with the pixels past them; the ring's rows and the column sums
  // are padded to whole chunks with 0.
  const int whole = width / kChunk, chunks = (width + kChunk - 1) / kChunk;
  const int stride = chunks * kChunk;
  const bool tail = chunks > whole;
#ifdef TARGET_TRACKER_AVX2
  const bool avx2 = hasAvx2();
#endif
  cv::AutoBuffer<uint8_t> ring(static_cast<size_t>(kRing) * stride);
  // The column sums with a chunk of room on each side, where the mirrored columns go.
  cv::AutoBuffer<uint8_t> columns(static_cast<size_t>(stride) + 2 * kChunk);
  uint8_t* col = columns.data() + kChunk;
  // Per ring row and chunk whether a pixel changed, and per chunk whether a column sum is not 0,
  // with a chunk that never is on each side.
  cv::AutoBuffer<uint8_t> flags(static_cast<size_t>(kRing) * chunks + chunks + 2);
  uint8_t* ringAny = flags.data();
  uint8_t* colAny = flags.data() + static_cast<size_t>(kRing) * chunks + 1;
  colAny[-1] = colAny[chunks] = 0;
  auto ones = [&](int y) { return ring.data() + static_cast<size_t>(y % kRing) * stride; };
  auto onesAny = [&](int y) { return ringAny + static_cast<size_t>(y % kRing) * chunks; };
  // Per ring row whether any of its pixels changed: most rows of a frame are still, and a row
  // whose window holds none has its counts stored as 0 at once.
  bool rowChanged[kRing] = {};
  auto anyOf = [](const uint8_t* flags, int n) {
    uint64_t any = 0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {  // eight flags a load
      uint64_t eight;
      std::memcpy(&eight, flags + k, sizeof(eight));
      any |= eight;
    }
    for (; k < n; ++k) any |= flags[k];
    return any != 0;
  };

  auto mark = [&](int y) {
    const uint8_t* a = gray(y);
    const uint8_t* b = prevGray(y);
    uint8_t* out = ones(y);
    uint8_t* any = onesAny(y);
#ifdef TARGET_TRACKER_AVX2
    if (avx2)
      markChunksAvx2(a, b, changeLimit, whole, out, any);
    else
#endif
      markChunks(a, b, changeLimit, whole, out, any);
    if (!tail) return;
    bool changed = false;
    for (int x = whole * kChunk; x < width; ++x) {
      out[x] = (std::max(a[x], b[x]) - std::min(a[x], b[x])) > changeLimit;
      changed |= out[x] != 0;
    }
    std::memset(out + width, 0, stride - width);
    any[whole] = changed;
  };
  auto markWithRow = [&](int y) {
    mark(y);
    rowChanged[y % kRing] = anyOf(onesAny(y), chunks);
  };

  // The columns that those beyond the edges mirror, the same on every row.
  const int mirroredColumns[4] = {mirrored(-2, width), mirrored(-1, width), mirrored(width, width),
                                  mirrored(width + 1, width)};
  const int from = std::max(0, rows.start - kRadius), to = std::min(height, rows.end + kRadius);
  int marked = from;  // the rows before it are in the ring
  const int halves = 2 * moving.wordsPerRow();
  // The rows entering and leaving the window of row y.
  auto entering = [&](int y) { return mirrored(y + kRadius, height); };
  auto leaving = [&](int y) { return mirrored(y - kRadius - 1, height); };
  bool columnsSet = false;  // whether a column sum is not 0
  for (int y = rows.start; y < rows.end; ++y) {
    for (const int last = std::min(to - 1, y + kRadius); marked <= last; ++marked)
      markWithRow(marked);
    if (y == rows.start) {
      const uint8_t* r[5];
      for (int d = -kRadius; d <= kRadius; ++d) r[d + kRadius] = ones(mirrored(y + d, height));
#ifdef TARGET_TRACKER_AVX2
      if (avx2)
        startChunksAvx2(r, chunks, col, colAny);
      else
#endif
        startChunks(r, chunks, col, colAny);
      columnsSet = anyOf(colAny, chunks);
    } else if (rowChanged[entering(y) % kRing] || rowChanged[leaving(y) % kRing]) {
      const int in = entering(y), out = leaving(y);
#ifdef TARGET_TRACKER_AVX2
      if (avx2)
        moveChunksAvx2(ones(in), ones(out), onesAny(in), onesAny(out), chunks, col, colAny);
      else
#endif
        moveChunks(ones(in), ones(out), onesAny(in), onesAny(out), chunks, col, colAny);
      columnsSet = anyOf(colAny, chunks);
    }
    uint8_t* out = density.ptr<uint8_t>(y);
    uint64_t* planeRow = moving.row(y);
    if (!columnsSet) {  // no pixel of the window's rows changed
      std::memset(out, 0, width);
      std::memset(planeRow, 0, sizeof(uint64_t) * moving.wordsPerRow());
      continue;
    }
    // The mirrored columns beyond each edge; they copy columns of the chunks that read them
    // (the first, the last whole one), so those chunks' flags cover them.
    col[-2] = col[mirroredColumns[0]];
    col[-1] = col[mirroredColumns[1]];
    col[width] = col[mirroredColumns[2]];
    col[width + 1] = col[mirroredColumns[3]];

#ifdef TARGET_TRACKER_AVX2
    if (avx2)
      countChunksAvx2(col, colAny, densityLimit, whole, out, planeRow);
    else
#endif
      countChunks(col, colAny, densityLimit, whole, out, planeRow);
    if (tail) {
      uint32_t bits = 0;
      for (int x = whole * kChunk; x < width; ++x) {
        out[x] = col[x - 2] + col[x - 1] + col[x] + col[x + 1] + col[x + 2];
        bits |= uint32_t{out[x] > densityLimit} << (x - whole * kChunk);
      }
      storeBits(planeRow, whole, bits);
    }
    if (halves > chunks) storeBits(planeRow, chunks, 0);
  }
}

}  // namespace target_tracker
