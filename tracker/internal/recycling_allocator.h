// Cycle of a prepared frame. An OpenCV allocator that keeps the large buffers it gets back, for
// the next ones of the same size: the prepared frames' buffers are made on one thread and
// dropped on another, a frame's worth at every cycle, and glibc gives such blocks back to the
// system and faults their pages in anew each time (at 3840x2160, several ms of system time a
// frame).
//
// Thread safety: allocate and deallocate may be called from any thread at once.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_RECYCLING_ALLOCATOR_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_RECYCLING_ALLOCATOR_H_

#include <cstddef>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace target_tracker {

// cv::Mat's standard allocation, except that a released buffer of at least kSmallest bytes is
// kept (the kKept most recent, the oldest freed first) and handed out again for a request of
// exactly its size. A kept frame (three channels) of more than kFlushedAbove and at most
// kFlushedUpTo bytes is first dropped from the caches (CLFLUSHOPT, where the processor has it);
// its data is unchanged. Gray images and masks are not: at 3840x2160 (8.3 MB each) their flush
// cost 4% of the wall time of fifteen runs at once and gained a single run nothing.
class RecyclingAllocator : public cv::MatAllocator {
 public:
  // A 640x480 gray image (300 KB) and up; malloc keeps smaller blocks in its own lists.
  static constexpr size_t kSmallest = size_t{1} << 18;
  static constexpr size_t kKept = 16;
  // Above a core's L2: a 768x576 frame (1.3 MB) gained nothing from the flush and paid for it.
  static constexpr size_t kFlushedAbove = size_t{2} << 20;
  // Half the L3: a 3840x2160 frame (25 MB) has mostly left the caches when it comes back, and
  // the flush cost 2 ms a frame for nothing.
  static constexpr size_t kFlushedUpTo = size_t{16} << 20;

  RecyclingAllocator() = default;
  ~RecyclingAllocator() override;

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override;
  void deallocate(cv::UMatData* data) const override;

  // Buffers kept now.
  size_t TEST_kept() const;

 private:
  struct Block {
    void* data;
    size_t size;
  };
  mutable std::mutex mutex_;
  mutable std::vector<Block> kept_;  // oldest first
};

// The one the library's prepared frames use; never destroyed, as buffers from it may be
// released at any time until the process ends.
RecyclingAllocator* frameBufferAllocator();

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_RECYCLING_ALLOCATOR_H_
