// Made images for the tests: noise, and a frame that ends where readable memory ends.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_TEST_IMAGES_H_
#define TARGET_TRACKER_TESTS_SUPPORT_TEST_IMAGES_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

namespace test_support {

// A BGR image of `size` whose bytes are uniform noise drawn from `seed`.
inline cv::Mat noiseImage(cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A BGR frame of `size`, its rows `step` bytes apart (0: packed), whose last pixel is followed
// by a page that may not be read: any read past the frame's end faults. Its pixels start
// unset; ok() says whether the memory could be mapped and guarded.
class FrameBeforeUnreadablePage {
 public:
  explicit FrameBeforeUnreadablePage(cv::Size size, size_t step = 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (step == 0) step = static_cast<size_t>(size.width) * 3;
    const size_t bytes = step * (size.height - 1) + static_cast<size_t>(size.width) * 3;
    mapped_ = (bytes + page - 1) / page * page + page;
    void* region =
        mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return;
    region_ = region;
    uint8_t* guard = static_cast<uint8_t*>(region) + mapped_ - page;
    if (mprotect(guard, page, PROT_NONE) != 0) return;
    frame_ = cv::Mat(size, CV_8UC3, guard - bytes, step);
  }
  ~FrameBeforeUnreadablePage() {
    if (region_ != nullptr) munmap(region_, mapped_);
  }
  FrameBeforeUnreadablePage(const FrameBeforeUnreadablePage&) = delete;
  FrameBeforeUnreadablePage& operator=(const FrameBeforeUnreadablePage&) = delete;

  bool ok() const { return !frame_.empty(); }
  // A header on the guarded pixels; valid while this object lives.
  cv::Mat frame() const { return frame_; }

 private:
  void* region_ = nullptr;
  size_t mapped_ = 0;
  cv::Mat frame_;
};

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_TEST_IMAGES_H_
