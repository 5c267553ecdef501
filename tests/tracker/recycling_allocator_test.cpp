// The allocator of the prepared frames' buffers: a released large buffer comes back for the next
// image of its size, a small one or one of another size does not, and it keeps no more than
// its bound.
#include "tracker/internal/recycling_allocator.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <vector>

namespace {

using target_tracker::RecyclingAllocator;

cv::Mat imageFrom(const RecyclingAllocator& allocator, int rows, int cols, int type = CV_8UC3) {
  cv::Mat image;
  image.allocator = const_cast<RecyclingAllocator*>(&allocator);
  image.create(rows, cols, type);
  return image;
}

TEST(RecyclingAllocator, AReleasedLargeBufferComesBackForTheSameSizeOnly) {
  RecyclingAllocator allocator;
  cv::Mat first = imageFrom(allocator, 1080, 1920);
  const uchar* buffer = first.data;
  first.setTo(cv::Scalar(1, 2, 3));
  first.release();
  EXPECT_EQ(allocator.TEST_kept(), 1u);
  // Another size with as many bytes per row but fewer rows: not the kept buffer.
  cv::Mat other = imageFrom(allocator, 1000, 1920);
  EXPECT_NE(other.data, buffer);
  // The same number of bytes in another shape is the same block, with its own steps.
  cv::Mat again = imageFrom(allocator, 1920, 1080);
  EXPECT_EQ(again.data, buffer);
  EXPECT_EQ(again.step[0], size_t{1080} * 3);
  EXPECT_EQ(allocator.TEST_kept(), 0u);
}

// The frames and gray images of --resize 640x480 and of a 768x576 source are kept too: freed,
// each would come back as fresh pages, faulted in on every frame.
TEST(RecyclingAllocator, KeepsTheFramesAndGrayImagesOfTheSmallerSizes) {
  const struct {
    int rows, cols, type;
  } sizes[] = {{480, 640, CV_8UC3}, {480, 640, CV_8UC1}, {576, 768, CV_8UC1}, {576, 768, CV_8UC3}};
  for (const auto& size : sizes) {
    RecyclingAllocator allocator;
    cv::Mat image = imageFrom(allocator, size.rows, size.cols, size.type);
    const uchar* buffer = image.data;
    image.release();
    EXPECT_EQ(imageFrom(allocator, size.rows, size.cols, size.type).data, buffer)
        << size.cols << "x" << size.rows << " type " << size.type;
  }
}

TEST(RecyclingAllocator, SmallBuffersAreFreedAndOnlyTheNewestLargeOnesAreKept) {
  RecyclingAllocator allocator;
  imageFrom(allocator, 100, 100).release();
  EXPECT_EQ(allocator.TEST_kept(), 0u);
  const int extra = 3, count = static_cast<int>(RecyclingAllocator::kKept) + extra;
  std::vector<cv::Mat> many;
  for (int i = 0; i < count; ++i) many.push_back(imageFrom(allocator, 1024, 1024 + i));
  many.clear();
  EXPECT_EQ(allocator.TEST_kept(), RecyclingAllocator::kKept);
  // The oldest sizes were freed: asking for one takes nothing kept.
  const cv::Mat oldest = imageFrom(allocator, 1024, 1024);
  EXPECT_EQ(allocator.TEST_kept(), RecyclingAllocator::kKept);
  const cv::Mat newest = imageFrom(allocator, 1024, 1024 + count - 1);
  EXPECT_EQ(allocator.TEST_kept(), RecyclingAllocator::kKept - 1);
}

}  // namespace
