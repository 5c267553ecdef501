// The bounded queue of the replay's read side: order, its bound, turns, drops and closing.
#include "tools/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

TEST(FrameQueue, ItemsLeaveInOrderAndAPushWaitsForRoom) {
  FrameQueue<int> queue(2);
  ASSERT_TRUE(queue.push(0));
  ASSERT_TRUE(queue.push(1));
  std::atomic<bool> thirdIn{false};
  std::thread producer([&] {
    EXPECT_TRUE(queue.push(2));
    thirdIn = true;
    for (int i = 3; i < 200; ++i) EXPECT_TRUE(queue.push(i));
  });
  // The third push cannot have entered while two wait: taking one is what lets it in.
  int item = -1;
  const bool early = thirdIn.load();
  ASSERT_TRUE(queue.pop(&item));
  EXPECT_FALSE(early);
  EXPECT_EQ(item, 0);
  for (int i = 1; i < 200; ++i) {
    ASSERT_TRUE(queue.pop(&item));
    EXPECT_EQ(item, i);
  }
  producer.join();
  EXPECT_FALSE(queue.tryPop(&item));
}

// Room made later lets in a push that waits, and bounds the pushes after it.
TEST(FrameQueue, AWaitingPushEntersWhenTheCapacityGrows) {
  FrameQueue<int> queue(1);
  ASSERT_TRUE(queue.push(0));
  std::atomic<int> in{1};
  std::thread producer([&] {
    for (int i = 1; i < 4; ++i) {
      EXPECT_TRUE(queue.push(i));
      ++in;
    }
  });
  queue.setCapacity(3);
  // Two more fit beside the first; the fourth waits for one to leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (in < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(in.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // for a fourth to show, if it could
  EXPECT_EQ(in.load(), 3);
  for (int i = 0; i < 4; ++i) {
    int item = -1;
    ASSERT_TRUE(queue.pop(&item));
    EXPECT_EQ(item, i);
  }
  producer.join();
}

// Workers take items in turn, finish them in any order, and hand them on in the order taken.
TEST(FrameQueue, ResultsPushedInTurnLeaveInTheOrderTheirItemsWereTaken) {
  FrameQueue<int> in(2), out(2);
  constexpr int kItems = 300;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      int item;
      uint64_t turn;
      while (in.pop(&item, &turn)) {
        // Uneven work, so that later turns often finish first.
        std::this_thread::sleep_for(std::chrono::microseconds(((item * 7 + w * 13) % 5) * 200));
        if (!out.pushInTurn(turn, item * 10)) return;
      }
    });
  }
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(in.push(i));
  });
  for (int i = 0; i < kItems; ++i) {
    int item = -1;
    ASSERT_TRUE(out.pop(&item));
    EXPECT_EQ(item, i * 10);
  }
  producer.join();
  in.close();
  out.close();
  for (std::thread& t : workers) t.join();
}

// A dropped item is not a turn: the turns of the items taken stay 0, 1, 2, ...
TEST(FrameQueue, PushDroppingOldestNeverWaitsAndGivesBackTheItemItDropped) {
  FrameQueue<int> queue(2);
  EXPECT_FALSE(queue.pushDroppingOldest(0));
  EXPECT_FALSE(queue.pushDroppingOldest(1));
  EXPECT_EQ(queue.pushDroppingOldest(2), std::optional<int>(0));
  EXPECT_EQ(queue.pushDroppingOldest(3), std::optional<int>(1));
  int item;
  uint64_t turn;
  ASSERT_TRUE(queue.pop(&item, &turn));
  EXPECT_EQ(item, 2);
  EXPECT_EQ(turn, 0u);
  ASSERT_TRUE(queue.pop(&item, &turn));
  EXPECT_EQ(item, 3);
  EXPECT_EQ(turn, 1u);
}

// The item that ends a stream (an error, say) stays for the taker however many come after it,
// dropping or waiting, and those are refused rather than left waiting.
TEST(FrameQueue, TheLastItemIsNeverDroppedAndRefusesEveryLaterPush) {
  FrameQueue<int> queue(1);
  int item;
  uint64_t turn;
  ASSERT_TRUE(queue.pushInTurn(0, 10));
  ASSERT_TRUE(queue.pop(&item, &turn));
  std::thread last([&] { EXPECT_TRUE(queue.pushLastInTurn(1, 11)); });
  // Turn 2 waits for turn 1, then is refused, as turn 3 is while the queue is full.
  std::thread after([&] { EXPECT_FALSE(queue.pushInTurn(2, 12)); });
  std::thread dropping([&] { EXPECT_FALSE(queue.pushInTurnDroppingOldest(3, 13)); });
  last.join();
  after.join();
  dropping.join();
  EXPECT_FALSE(queue.pushDroppingOldest(14));
  EXPECT_FALSE(queue.push(15));
  ASSERT_TRUE(queue.pop(&item, &turn));
  EXPECT_EQ(item, 11);
  EXPECT_FALSE(queue.tryPop(&item));
}

TEST(FrameQueue, CloseEndsEveryWaitNowAndLater) {
  FrameQueue<int> full(1), empty(1), turns(1);
  ASSERT_TRUE(full.push(7));
  std::thread pusher([&] { EXPECT_FALSE(full.push(8)); });
  std::thread popper([&] {
    int item;
    EXPECT_FALSE(empty.pop(&item));
  });
  std::thread outOfTurn([&] { EXPECT_FALSE(turns.pushInTurn(5, 1)); });
  full.close();
  empty.close();
  turns.close();
  pusher.join();
  popper.join();
  outOfTurn.join();
  int item;
  EXPECT_FALSE(full.pop(&item));  // the item that waited is dropped too
  EXPECT_FALSE(full.push(9));
  EXPECT_FALSE(empty.popFor(&item, std::chrono::seconds(10)));
  EXPECT_FALSE(full.pushDroppingOldest(1));
}

}  // namespace
