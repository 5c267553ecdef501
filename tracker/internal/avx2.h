// Motion and template stages. Whether the stages' AVX2 loops can run: this build has them (GCC or
// Clang on x86) and the processor has AVX2. The loops are compiled with
// __attribute__((target("avx2"))) and chosen at run time; a baseline build runs everywhere.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define TARGET_TRACKER_AVX2 1
#endif

namespace target_tracker {

// Whether the processor has AVX2; false in a build without the AVX2 loops. Asked once per
// process; safe from any thread.
inline bool hasAvx2() {
#ifdef TARGET_TRACKER_AVX2
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_
