// Thread slots: the lowest free number, handed back when the thread ends.
#include "tracker/internal/thread_bands.h"

#include <mutex>
#include <vector>

namespace target_tracker {

namespace {

// Never destroyed: pool threads can end after the program's static objects are gone.
struct SlotRegistry {
  std::mutex mutex;
  std::vector<bool> inUse;
};

SlotRegistry& registry() {
  static SlotRegistry* slots = new SlotRegistry;
  return *slots;
}

class Slot {
 public:
  Slot() {
    SlotRegistry& slots = registry();
    std::lock_guard<std::mutex> lock(slots.mutex);
    index_ = 0;
    while (index_ < static_cast<int>(slots.inUse.size()) && slots.inUse[index_]) ++index_;
    if (index_ == static_cast<int>(slots.inUse.size())) slots.inUse.push_back(false);
    slots.inUse[index_] = true;
  }
  ~Slot() {
    SlotRegistry& slots = registry();
    std::lock_guard<std::mutex> lock(slots.mutex);
    slots.inUse[index_] = false;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  int index() const { return index_; }

 private:
  int index_;
};

}  // namespace

int threadSlot() {
  thread_local Slot slot;
  return slot.index();
}

}  // namespace target_tracker
