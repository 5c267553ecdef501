// Thread slots: the lowest free number, handed back when the thread ends.
//
// No thread_local object with a destructor: the C++ runtime allocates a record for each one a
// thread makes, and a pool thread still running its destructors when the process ends leaves
// that record lost. A pthread key's destructor needs no allocation: the slot is its value.
#include "tracker/internal/thread_bands.h"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace target_tracker {

namespace {

// Never destroyed: pool threads can end after the program's static objects are gone.
struct SlotRegistry {
  std::mutex mutex;
  std::vector<bool> inUse;
  pthread_key_t key;  // a thread's slot + 1, so that the key's destructor runs for slot 0 too
};

void releaseSlot(void* value);

SlotRegistry& registry() {
  static SlotRegistry* slots = [] {
    auto* made = new SlotRegistry;
    pthread_key_create(&made->key, releaseSlot);
    return made;
  }();
  return *slots;
}

void releaseSlot(void* value) {
  SlotRegistry& slots = registry();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.inUse[reinterpret_cast<uintptr_t>(value) - 1] = false;
}

int takeSlot() {
  SlotRegistry& slots = registry();
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(slots.mutex);
    while (index < static_cast<int>(slots.inUse.size()) && slots.inUse[index]) ++index;
    if (index == static_cast<int>(slots.inUse.size())) slots.inUse.push_back(false);
    slots.inUse[index] = true;
  }
  pthread_setspecific(slots.key, reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1));
  return index;
}

}  // namespace

int threadSlot() {
  thread_local int slot = -1;  // trivially destroyed
  if (slot < 0) slot = takeSlot();
  return slot;
}

}  // namespace target_tracker
