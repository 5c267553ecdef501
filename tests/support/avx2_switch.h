// Runs a test's body with the AVX2 loops on and off, so an AVX2 machine tests the fallback
// loops too, which are the only fast code on processors without AVX2.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_AVX2_SWITCH_H_
#define TARGET_TRACKER_TESTS_SUPPORT_AVX2_SWITCH_H_

#include <gtest/gtest.h>

#include "tracker/internal/avx2.h"

namespace test_support {

// Puts the AVX2 switch back as it was when the test began, so no test leaves it off for the
// next.
class Avx2Restorer {
 public:
  Avx2Restorer() : was_(target_tracker::hasAvx2()) {}
  ~Avx2Restorer() { target_tracker::TEST_setAvx2(was_); }
  Avx2Restorer(const Avx2Restorer&) = delete;
  Avx2Restorer& operator=(const Avx2Restorer&) = delete;

 private:
  bool was_;
};

// Runs `body` with the AVX2 loops on, then off, each pass named in the failures; stops after a
// fatal failure. On a processor without AVX2 both passes run the fallback loops.
template <typename Body>
void withAvx2OnAndOff(Body body) {
  const Avx2Restorer restorer;
  for (const bool avx2 : {true, false}) {
    target_tracker::TEST_setAvx2(avx2);
    SCOPED_TRACE(avx2 ? "AVX2 loops on" : "AVX2 loops off");
    body();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_AVX2_SWITCH_H_
