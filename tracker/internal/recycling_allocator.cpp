// The allocator that keeps released frame buffers for reuse.
#include "tracker/internal/recycling_allocator.h"

#include <cstdint>

#include "tracker/internal/cache_flush.h"

namespace target_tracker {

namespace {

// In UMatData::allocatorFlags_: a buffer of three channels, a frame.
constexpr int kFlushedWhenKept = 1;

}  // namespace

RecyclingAllocator::~RecyclingAllocator() {
  // Only blocks waiting for reuse are here: allocate takes a block off the list when it hands it
  // out.
  for (const Block& block : kept_) cv::fastFree(block.data);
}

// As OpenCV's standard allocator computes the steps and the size.
cv::UMatData* RecyclingAllocator::allocate(int dims, const int* sizes, int type, void* data0,
                                           size_t* step, cv::AccessFlag, cv::UMatUsageFlags) const {
  // Bytes so far, grown from the innermost dimension outwards: 1080 x 1920 of CV_8UC3 gives steps
  // 3 and 5760, then 6220800 in total.
  size_t total = CV_ELEM_SIZE(type);
  for (int i = dims - 1; i >= 0; i--) {
    if (step) {
      // A caller's own step may include row padding, so it replaces the packed size but may not be
      // below it.
      if (data0 && step[i] != cv::Mat::AUTO_STEP) {
        CV_Assert(total <= step[i]);
        total = step[i];
      } else {
        step[i] = total;
      }
    }
    total *= static_cast<size_t>(sizes[i]);
  }
  void* data = data0;
  if (data == nullptr && total >= kSmallest) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The most recent first: its pages are the likeliest still in cache.
    for (size_t i = kept_.size(); i-- > 0;) {
      // Only an exact match will do, since the block's size is not kept apart from the size asked
      // for.
      if (kept_[i].size != total) continue;
      data = kept_[i].data;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (data == nullptr) data = cv::fastMalloc(total);
  cv::UMatData* u = new cv::UMatData(this);
  u->data = u->origdata = static_cast<uchar*>(data);
  u->size = total;
  // Noted now because deallocate sees no element type.
  if (CV_MAT_CN(type) == 3) u->allocatorFlags_ |= kFlushedWhenKept;
  if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
  return u;
}

bool RecyclingAllocator::allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const {
  return data != nullptr;
}

void RecyclingAllocator::deallocate(cv::UMatData* u) const {
  if (u == nullptr) return;
  CV_Assert(u->urefcount == 0 && u->refcount == 0);
  if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
    void* freed = nullptr;
    if (u->size >= kSmallest) {
      // Done before the block is listed and without the lock, so no other thread can be given it
      // mid-flush.
      if ((u->allocatorFlags_ & kFlushedWhenKept) && u->size > kFlushedAbove &&
          u->size <= kFlushedUpTo) {
        flushFromCaches(u->origdata, u->size);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The front is the oldest, as blocks are appended at the back.
      if (kept_.size() == kKept) {
        freed = kept_.front().data;
        kept_.erase(kept_.begin());
      }
      kept_.push_back({u->origdata, u->size});
    } else {
      freed = u->origdata;
    }
    // Null when the block was kept without pushing one out; fastFree then does nothing.
    cv::fastFree(freed);  // outside the lock
    u->origdata = nullptr;
  }
  delete u;
}

size_t RecyclingAllocator::TEST_kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

RecyclingAllocator* frameBufferAllocator() {
  // Never deleted, so matrices destroyed during program exit can still release their buffers
  // through it.
  static RecyclingAllocator* const allocator = new RecyclingAllocator;
  return allocator;
}

}  // namespace target_tracker
