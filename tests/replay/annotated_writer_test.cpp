// The annotated video byte for byte as cv::VideoWriter's FFmpeg MJPG writer leaves it, on
// made-up frames and on the sample video, and what the lead-in through the writer's rate
// control is for.
#include "tools/annotated_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tests/support/test_video.h"
#include "tools/ordered_encoder.h"

namespace {

using Frames = std::function<cv::Mat(int)>;

// A steady scene as a camera gives it: a gradient, a moving box, a little grain.
Frames scene(cv::Size size) {
  return [size](int i) {
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / size.width, y * 255 / size.height, 90);
      }
    }
    cv::rectangle(image,
                  cv::Rect(5 + 3 * i, size.height / 3, size.width / 5 + 1, size.height / 4 + 1),
                  cv::Scalar(20, 200, 240), cv::FILLED);
    cv::Mat grain(size, CV_8UC3);
    cv::RNG rng(i);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 6);
    image += grain;
    return image;
  };
}

cv::Mat noiseFrame(cv::Size size, int seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// What the tool wrote before: cv::VideoWriter on the frames padded to annotatedVideoSize.
void writeWithOpenCv(const std::string& path, double fps, int count, const Frames& frames) {
  const cv::Size size = frames(0).size(), video = annotatedVideoSize(size);
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         video, true);
  ASSERT_TRUE(writer.isOpened());
  cv::Mat padded;
  for (int i = 0; i < count; ++i) {
    cv::copyMakeBorder(frames(i), padded, 0, video.height - size.height, 0,
                       video.width - size.width, cv::BORDER_REPLICATE);
    writer.write(padded);
  }
}

// With `given`, the frames are given away as the tool gives them: coded where they lie.
void writeWithWriter(const std::string& path, double fps, int count, const Frames& frames,
                     bool given = false) {
  std::string error;
  AnnotatedWriter writer;
  ASSERT_TRUE(writer.create(path, fps, &error)) << error;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(given ? writer.give(frames(i), 0, &error) : writer.write(frames(i), &error))
        << error;
  }
  ASSERT_TRUE(writer.finish(&error)) << error;
  ASSERT_TRUE(writer.commit(&error)) << error;
}

struct LeadIn {
  explicit LeadIn(int frames) { OrderedEncoder::TEST_setLeadInFrames(frames); }
  ~LeadIn() { OrderedEncoder::TEST_setLeadInFrames(OrderedEncoder::kLeadInFrames); }
};

struct Case {
  const char* name;
  double fps;
  int count;
  Frames frames;
};

std::vector<Case> cases() {
  return {
      {"scene 768x576 at 25", 25, 60, scene({768, 576})},
      {"scene of odd sides at 29.97", 30000.0 / 1001, 50, scene({321, 241})},
      {"scene narrower than 8 at 7.5", 7.5, 40, scene({5, 3})},
      {"noise over the whole picture", 25, 30,
       [](int i) {
         return noiseFrame({320, 240}, i);
       }},
      {"noise then scene", 10, 60,
       [](int i) {
         return i < 20 ? noiseFrame({320, 240}, i) : scene({320, 240})(i);
       }},
  };
}

TEST(AnnotatedWriter, TheFileIsOpenCvsWriterFileByteForByte) {
  ScratchDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    writeWithOpenCv(dir / "opencv.avi", c.fps, c.count, c.frames);
    const std::string want = readFile(dir / "opencv.avi");
    ASSERT_GT(want.size(), 1000u);
    for (const bool given : {false, true}) {
      SCOPED_TRACE(given ? "given" : "copied");
      writeWithWriter(dir / "ours.avi", c.fps, c.count, c.frames, given);
      EXPECT_TRUE(readFile(dir / "ours.avi") == want);
    }
  }
}

// Without the lead-in the first frames come out at the floor, where the writer's rate control
// starts higher on a camera's picture, and the file differs.
TEST(AnnotatedWriter, WithoutTheLeadInTheFileDiffers) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames({}, 40);
  ASSERT_EQ(frames.size(), 40u);
  ScratchDir dir;
  const Frames take = [&frames](int i) { return frames[i]; };
  writeWithOpenCv(dir / "opencv.avi", 25, 40, take);
  writeWithWriter(dir / "with.avi", 25, 40, take);
  EXPECT_TRUE(readFile(dir / "with.avi") == readFile(dir / "opencv.avi"));
  const LeadIn none(0);
  writeWithWriter(dir / "without.avi", 25, 40, take);
  EXPECT_FALSE(readFile(dir / "without.avi") == readFile(dir / "opencv.avi"));
}

TEST(AnnotatedWriter, TheSampleVideoGivesOpenCvsFileByteForByte) {
  const std::vector<cv::Mat> frames = test_support::sampleFrames({}, 100000);
  ASSERT_GT(frames.size(), 100u);
  ScratchDir dir;
  const Frames take = [&frames](int i) { return frames[i]; };
  const int count = static_cast<int>(frames.size());
  writeWithOpenCv(dir / "opencv.avi", 25, count, take);
  writeWithWriter(dir / "ours.avi", 25, count, take);
  EXPECT_TRUE(readFile(dir / "ours.avi") == readFile(dir / "opencv.avi"));
  writeWithWriter(dir / "given.avi", 25, count, take, true);
  EXPECT_TRUE(readFile(dir / "given.avi") == readFile(dir / "opencv.avi"));
}

// The limit: only a long stretch of noise over the whole picture (here 40 s) pushes the
// writer's rate control above its floor after the lead-in; from where the files part, the
// frames come out better than the writer's, not in its bytes.
TEST(AnnotatedWriter, LongNoiseAfterTheLeadInComesOutAtAHigherQualityThanTheWriters) {
  ScratchDir dir;
  const cv::Size size(160, 120);
  constexpr int kScene = 30, kCount = kScene + 1000;
  const Frames frames = [&](int i) { return i < kScene ? scene(size)(i) : noiseFrame(size, i); };
  writeWithOpenCv(dir / "opencv.avi", 25, kCount, frames);
  writeWithWriter(dir / "ours.avi", 25, kCount, frames);
  cv::VideoCapture opencv(dir / "opencv.avi", cv::CAP_FFMPEG),
      ours(dir / "ours.avi", cv::CAP_FFMPEG);
  cv::Mat a, b;
  int parted = -1;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(opencv.read(a) && ours.read(b)) << i;
    if (parted < 0 && cv::norm(a, b, cv::NORM_INF) != 0) parted = i;
    if (parted >= 0) {
      ASSERT_GE(cv::PSNR(b, frames(i)), cv::PSNR(a, frames(i))) << i;
    }
  }
  // Well past the lead-in and the first seconds of noise.
  EXPECT_GT(parted, kScene + 250);
}

TEST(AnnotatedWriter, AFrameOfAnotherSizeFailsAndLeavesNoFile) {
  ScratchDir dir;
  std::string error;
  {
    AnnotatedWriter writer;
    ASSERT_TRUE(writer.create(dir / "sized.avi", 25, &error)) << error;
    ASSERT_TRUE(writer.write(scene({64, 48})(0), &error)) << error;
    EXPECT_FALSE(writer.write(scene({66, 48})(1), &error));
    EXPECT_EQ(error, "cannot write '" + (dir / "sized.avi") +
                         "': the frame size changed within the video");
  }
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
