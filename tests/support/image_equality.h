// Byte-for-byte image equality, the measure of every comparison in the tests.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_IMAGE_EQUALITY_H_
#define TARGET_TRACKER_TESTS_SUPPORT_IMAGE_EQUALITY_H_

#include <cstring>
#include <opencv2/core.hpp>

namespace test_support {

// Both empty, or the same size and type with the same bytes in every pixel (row padding aside).
inline bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const size_t rowBytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
  return true;
}

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_IMAGE_EQUALITY_H_
