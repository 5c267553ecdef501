// A small bounded queue between the threads of the replay's read side: items leave in the
// order they entered, never more than its capacity wait, and threads that took items in turn
// can hand their results on in that same turn.
//
// Thread safety: every operation may be called from any thread at once.
#ifndef TARGET_TRACKER_TOOLS_FRAME_QUEUE_H_
#define TARGET_TRACKER_TOOLS_FRAME_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

template <typename T>
class FrameQueue {
 public:
  // At least one item fits.
  explicit FrameQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Lets `capacity` items (at least one) wait from now on; items already beyond it stay.
  void setCapacity(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity < 1 ? 1 : capacity;
    changed_.notify_all();
  }

  // Appends `item`, waiting while the queue is full. False once closed (the item is dropped).
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || ended_ || items_.size() < capacity_; });
    return enter(std::move(item));
  }

  // Appends `item` as push(turn) number `turn` (0, 1, 2, ... counted over every push): waits
  // until the item of turn - 1 has entered and there is room. For threads that took items
  // with pop(&item, &turn) and work on them at once, so that results leave in that order.
  // False once closed.
  bool pushInTurn(uint64_t turn, T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return closed_ || ended_ || (pushes_ == turn && items_.size() < capacity_); });
    return enter(std::move(item));
  }

  // As pushInTurn(), for the item that ends the stream (its end, or the error that ended it):
  // it is never dropped by the dropping pushes below, and every later push, waiting or not, is
  // refused at once (false, or nothing dropped; the item is lost), as nothing after it is
  // wanted.
  bool pushLastInTurn(uint64_t turn, T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return closed_ || ended_ || (pushes_ == turn && items_.size() < capacity_); });
    if (!enter(std::move(item))) return false;
    ended_ = true;
    return true;
  }

  // Appends `item` without waiting: when the queue is full, its oldest item is taken out
  // first and returned. For a source that must not fall behind. Does nothing once closed.
  std::optional<T> pushDroppingOldest(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return enterDroppingOldest(std::move(item));
  }

  // The two above at once: waits for the turns before `turn`, never for room.
  std::optional<T> pushInTurnDroppingOldest(uint64_t turn, T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || ended_ || pushes_ == turn; });
    return enterDroppingOldest(std::move(item));
  }

  // Takes the oldest item into *item, waiting while there is none; *turn (when given) is its
  // place among all items taken, from 0. False once closed.
  bool pop(T* item, uint64_t* turn = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return leave(item, turn);
  }

  // As pop(), but waits no longer than `wait`: false when nothing came meanwhile too.
  template <typename Rep, typename Period>
  bool popFor(T* item, std::chrono::duration<Rep, Period> wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return closed_ || !items_.empty(); });
    return leave(item, nullptr);
  }

  // Takes the oldest item if there is one, without waiting. Counts as a turn.
  bool tryPop(T* item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return leave(item, nullptr);
  }

  // Ends the queue: every wait returns false at once, now and later, and the items still in
  // it are dropped.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  // All with the lock held.
  bool enter(T item) {
    if (closed_ || ended_) return false;
    items_.push_back(std::move(item));
    ++pushes_;
    changed_.notify_all();
    return true;
  }
  std::optional<T> enterDroppingOldest(T item) {
    std::optional<T> dropped;
    if (closed_ || ended_) return dropped;
    if (items_.size() >= capacity_) {
      dropped = std::move(items_.front());
      items_.pop_front();  // not a turn: turns count only the items that pop() took
    }
    enter(std::move(item));
    return dropped;
  }
  bool leave(T* item, uint64_t* turn) {
    if (closed_ || items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    if (turn != nullptr) *turn = pops_;
    ++pops_;
    changed_.notify_all();
    return true;
  }

  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  uint64_t pushes_ = 0, pops_ = 0;
  bool closed_ = false;
  bool ended_ = false;  // pushLastInTurn() has pushed
};

#endif  // TARGET_TRACKER_TOOLS_FRAME_QUEUE_H_
