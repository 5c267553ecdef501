// Row copies with non-temporal stores.
#include "tracker/internal/stream_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#if CV_SSE2
#include <emmintrin.h>  // _mm_sfence: the universal intrinsics have no store fence
#endif

#include "tracker/internal/thread_bands.h"

namespace target_tracker {

namespace {

constexpr int64_t kMinBandBytes = 1 << 18;  // smaller bands are not worth a thread

void copyRow(const uint8_t* src, uint8_t* dst, size_t bytes) {
  size_t i = 0;
#if CV_SIMD128
  // Streaming stores need 16-byte aligned targets; the head before that is copied plainly.
  const size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
  if (bytes >= head + 64) {
    std::memcpy(dst, src, head);
    for (i = head; i + 64 <= bytes; i += 64) {
      const cv::v_uint8x16 a = cv::v_load(src + i), b = cv::v_load(src + i + 16);
      const cv::v_uint8x16 c = cv::v_load(src + i + 32), d = cv::v_load(src + i + 48);
      cv::v_store_aligned_nocache(dst + i, a);
      cv::v_store_aligned_nocache(dst + i + 16, b);
      cv::v_store_aligned_nocache(dst + i + 32, c);
      cv::v_store_aligned_nocache(dst + i + 48, d);
    }
  }
#endif
  std::memcpy(dst + i, src + i, bytes - i);
}

}  // namespace

void storeFence() {
#if CV_SSE2
  _mm_sfence();
#endif
}

void streamCopy(const cv::Mat& src, cv::Mat& dst) {
  CV_Assert(src.dims == 2 && dst.dims == 2 && src.size() == dst.size() && src.type() == dst.type());
  const size_t rowBytes = src.cols * src.elemSize();
  if (src.isContinuous() && dst.isContinuous())
    copyRow(src.data, dst.data, rowBytes * src.rows);
  else
    for (int y = 0; y < src.rows; ++y) copyRow(src.ptr(y), dst.ptr(y), rowBytes);
  storeFence();
}

void streamCopyInBands(const cv::Mat& src, cv::Mat& dst) {
  CV_Assert(src.dims == 2 && dst.dims == 2 && src.size() == dst.size() && src.type() == dst.type());
  const int64_t bytes = int64_t{src.rows} * src.cols * static_cast<int64_t>(src.elemSize());
  inBands(src.rows, bandCount(src.rows, bytes, kMinBandBytes), [&](const cv::Range& rows) {
    cv::Mat band = dst.rowRange(rows);
    streamCopy(src.rowRange(rows), band);  // each thread fences its own streamed stores
  });
}

}  // namespace target_tracker
