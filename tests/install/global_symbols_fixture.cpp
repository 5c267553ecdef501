// What check_global_symbols.py must find and what it must let through, in one object.
#include <opencv2/core.hpp>
#include <vector>

int leakedFunction(int x) { return x + 1; }
int leakedObject = 3;
inline int leakedInline(int x) { return x * 2; }
template <typename T>
T leakedTemplate(T t) {
  return t;
}

namespace target_tracker {
int allowedFunction(int x) { return leakedInline(x) + leakedTemplate(x); }
}  // namespace target_tracker

struct TargetTracker {
  int allowedMember();
};
int TargetTracker::allowedMember() {
  std::vector<int> v(3);
  cv::Mat m(2, 2, CV_8U);
  return static_cast<int>(v.size()) + m.rows;
}
