// Motion and template stages. Whether the stages' AVX2 loops can run: this build has them (GCC or
// Clang on x86) and the processor has AVX2. The loops are compiled with
// __attribute__((target("avx2"))) and chosen at run time; a baseline build runs everywhere.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_

#include <atomic>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define TARGET_TRACKER_AVX2 1
#endif

namespace target_tracker {

// Whether the processor has AVX2; false in a build without the AVX2 loops. The explicit
// __builtin_cpu_init because this also runs among the static initialisers, maybe before libgcc's.
inline bool processorHasAvx2() {
#ifdef TARGET_TRACKER_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// Whether the AVX2 loops run: the processor's answer, asked once per process, unless a test has
// switched them off. Atomic so a test may flip it while no stage runs and threads then read it.
inline std::atomic<bool> avx2On{processorHasAvx2()};

// Whether the AVX2 loops run; safe from any thread. A relaxed load, as cheap as a plain one:
// the stages ask it often.
inline bool hasAvx2() {
  return avx2On.load(std::memory_order_relaxed);
}

// Called only by tests: switches the AVX2 loops off, so the fallback loops run on an AVX2
// machine, or back on (which takes effect only where the processor has AVX2).
inline void TEST_setAvx2(bool on) {
  avx2On.store(on && processorHasAvx2(), std::memory_order_relaxed);
}

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_AVX2_H_
