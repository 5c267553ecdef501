// --resize's scaling: cv::resize with INTER_AREA, the same bytes, faster where the replay tool
// meets it most: 8-bit 3-channel frames made smaller in both directions by a ratio that is not a
// whole number in both (768x576, 1920x1080 and 3840x2160 to 640x480). There OpenCV 4.6 sums
// each output pixel's share of every source pixel in float, one product after another, through
// memory; this does the same products and sums, in the same order and precision, in registers.
// Every other case (other types, upscaling, equal sizes, whole ratios, a processor without
// AVX2) is cv::resize's own call.
//
// Thread safety: an AreaResizer's tables are only read once made: one may scale on any number of
// threads at once.
#ifndef TARGET_TRACKER_TOOLS_AREA_RESIZE_H_
#define TARGET_TRACKER_TOOLS_AREA_RESIZE_H_

#include <opencv2/core.hpp>
#include <vector>

class AreaResizer {
 public:
  // Ready to scale frames of size `from` to size `to` (both non-empty).
  AreaResizer(cv::Size from, cv::Size to);

  // *dst = cv::resize(src, to, 0, 0, cv::INTER_AREA), byte for byte, for any `src` (of another
  // size than `from` too, which goes to cv::resize). *dst is made as cv::resize makes it.
  void resize(const cv::Mat& src, cv::Mat* dst) const;

  // Whether frames of size `from` and type CV_8UC3 take the faster road (which needs AVX2).
  bool fast() const;
  cv::Size from() const { return from_; }

  // The source pixels (or rows) that make one output pixel (or row).
  struct Term {
    int first;    // the first source column (in bytes) or row
    int count;    // how many, one after another
    int weights;  // where their weights start in the table
  };

 private:
  void resizeFast(const cv::Mat& src, cv::Mat& dst) const;

  cv::Size from_, to_;
  bool fast_ = false;
  std::vector<Term> xTerms_, yTerms_;  // per output column, per output row
  std::vector<float> xWeights_, yWeights_;
  int safeFrom_ = 0;  // the first output column whose terms reach the source row's last pixel
};

#endif  // TARGET_TRACKER_TOOLS_AREA_RESIZE_H_
