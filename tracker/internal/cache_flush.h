// Frame buffers dropped from every core's caches before another thread writes them whole: a
// write to lines that another core's cache still holds costs several times one to lines in
// memory (the replay tool's reader, copying out of FFmpeg's picture). Used by the recycling
// allocator, the replay tool's scalers and its annotated video's encoder.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CACHE_FLUSH_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CACHE_FLUSH_H_

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace target_tracker {

#if defined(__GNUC__) && defined(__x86_64__)
// Whether the processor has CLFLUSHOPT.
inline bool processorHasClflushopt() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_CLFLUSHOPT) != 0;
}

// Writes back and drops the cache lines of [data, data + size) from every cache, and waits for
// that to be done; nothing where the processor has no CLFLUSHOPT. The bytes are unchanged.
__attribute__((target("clflushopt"))) inline void flushFromCaches(const void* data, size_t size) {
  static const bool hasClflushopt = processorHasClflushopt();
  if (!hasClflushopt || data == nullptr) return;
  constexpr uintptr_t kLine = 64;
  const uint8_t* begin = static_cast<const uint8_t*>(data);
  const uint8_t* line = begin - reinterpret_cast<uintptr_t>(begin) % kLine;
  for (; line < begin + size; line += kLine) _mm_clflushopt(const_cast<uint8_t*>(line));
  _mm_sfence();
}
#else
inline void flushFromCaches(const void*, size_t) {}
#endif

// The same for the whole of an image's buffer, from its first pixel to its last.
inline void flushFromCaches(const cv::Mat& image) {
  flushFromCaches(image.datastart, static_cast<size_t>(image.dataend - image.datastart));
}

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CACHE_FLUSH_H_
