// The annotated video as the FFmpeg MJPG writer leaves it: every frame size up to 64x64 gives
// a whole video of the padded size, and a video that lost a write is told from a whole one.
#include "tools/annotated_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <string>

#include "scratch_dir.h"

namespace {

cv::Mat noise(cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(AnnotatedVideoSize, PadsToEvenSidesAtLeastEightWideAndTwoHigh) {
  const struct {
    cv::Size frame, video;
  } cases[] = {
      {{1, 1}, {8, 2}},     {{5, 4}, {8, 4}},         {{7, 2}, {8, 2}},
      {{8, 1}, {8, 2}},     {{8, 2}, {8, 2}},         {{9, 3}, {10, 4}},
      {{64, 63}, {64, 64}}, {{768, 576}, {768, 576}}, {{1921, 1081}, {1922, 1082}},
  };
  for (const auto& c : cases) EXPECT_EQ(annotatedVideoSize(c.frame), c.video) << c.frame;
}

// Sizes the writer mishandles crashed the process (widths 2 to 7), failed to open (height 1)
// or came back smaller (odd sides); each size now gives a whole video whose top-left part is
// the frame.
TEST(AnnotatedVideo, EveryFrameSizeUpTo64x64GivesAWholeVideoOfThePaddedSize) {
  ScratchDir dir;
  for (int height = 1; height <= 64; ++height) {
    for (int width = 1; width <= 64; ++width) {
      const cv::Size size(width, height);
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      const std::string path = dir / "sized.avi";
      {
        std::string error;
        AnnotatedWriter video;
        ASSERT_TRUE(video.create(path, 10, &error)) << error;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(video.write(noise(size, i), &error)) << error;
        ASSERT_TRUE(video.finish(&error)) << error;
        ASSERT_TRUE(video.commit(&error)) << error;
      }
      cv::VideoCapture back(path, cv::CAP_FFMPEG);
      ASSERT_TRUE(back.isOpened());
      cv::Mat frame;
      int frames = 0;
      for (; back.read(frame); ++frames) ASSERT_EQ(frame.size(), annotatedVideoSize(size));
      EXPECT_EQ(frames, 2);
      std::filesystem::remove(path);
    }
  }
}

TEST(AviIsComplete, TellsAWholeVideoFromOneThatLostItsEndOrItsHeaderUpdate) {
  ScratchDir dir;
  const std::string whole = dir / "whole.avi";
  {
    std::string error;
    AnnotatedWriter video;
    ASSERT_TRUE(video.create(whole, 10, &error)) << error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(video.write(noise({64, 48}, i), &error)) << error;
    ASSERT_TRUE(video.finish(&error)) << error;
    ASSERT_TRUE(video.commit(&error)) << error;
  }
  EXPECT_TRUE(aviIsComplete(whole));
  const std::string bytes = readFile(whole);
  writeFile(dir / "short.avi", bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(aviIsComplete(dir / "short.avi"));
  writeFile(dir / "long.avi", bytes + "x");
  EXPECT_FALSE(aviIsComplete(dir / "long.avi"));
  std::string unfinished = bytes;
  unfinished.replace(4, 4, "\xff\xff\xff\xff");  // the size the writer puts there first
  writeFile(dir / "unfinished.avi", unfinished);
  EXPECT_FALSE(aviIsComplete(dir / "unfinished.avi"));
  writeFile(dir / "empty.avi", "");
  EXPECT_FALSE(aviIsComplete(dir / "empty.avi"));
  EXPECT_FALSE(aviIsComplete(dir / "missing.avi"));
}

}  // namespace
