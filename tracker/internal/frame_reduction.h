// Template stage. FrameReduction: a 3-channel 8-bit frame reduced to the search's size, with
// the bytes of cv::resize(INTER_LINEAR).
//
// OpenCV 4.6 reduces an 8-bit image in fixed point: each row is first interpolated along x into
// 32-bit sums (11-bit weights), then two such rows are weighted along y with its own shifts and
// rounding. The same integer steps, 8 sums at a time with AVX2, give the same bytes in less than
// half the time; tests/tracker/frame_reduction_test.cpp compares the two on every width up to
// 340 and on the frame sizes the tracker meets.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_FRAME_REDUCTION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_FRAME_REDUCTION_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace target_tracker {

// Keeps the weights and offsets of the last pair of sizes it reduced between, and its two rows
// of sums; one reduction at a time per object.
class FrameReduction {
 public:
  // Writes `src` reduced (or enlarged) to `size` into `dst`, reallocating it as needed: byte
  // for byte cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR). Its own code for 8UC3 images
  // on processors with AVX2; cv::resize itself for other images, on other processors, for a
  // size equal to the source's and for halving both ways (OpenCV then averages 2x2 blocks).
  // `src` and `dst` must not share pixels.
  void reduce(const cv::Mat& src, cv::Mat& dst, cv::Size size);

  // Whether reduce() would run its own code for these sizes of an 8UC3 image (for the tests).
  static bool TEST_ownCode(cv::Size from, cv::Size to);

 private:
  // The 8 sums of a horizontal block: the bytes of its lanes gathered from two 16-byte loads
  // (the low lane's at `base[0]`, the high lane's at `base[1]`) into 16-bit pairs, times the
  // pairs of weights.
  struct Block {
    int32_t base[2];
    alignas(32) int8_t shuffle[32];
    alignas(32) int16_t weights[16];
  };

  void plan(cv::Size from, cv::Size to);

  cv::Size from_, to_;
  std::vector<int32_t> xOffset_;   // per value of a row: its first source byte
  std::vector<int16_t> xWeights_;  // per value: the weights of it and of 3 bytes on
  std::vector<Block> blocks_;      // the values of a row from the first, 8 a block
  std::vector<int32_t> yRow_;      // per output row: the first source row
  std::vector<int16_t> yWeights_;  // per output row: the weights of its two rows
  std::vector<int32_t> sums_;      // two rows of sums
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_FRAME_REDUCTION_H_
