// Short MJPG AVI files for the tests, written with OpenCV's own writer, the count of a
// video's frames, and the sample video's first frames.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_TEST_VIDEO_H_
#define TARGET_TRACKER_TESTS_SUPPORT_TEST_VIDEO_H_

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace test_support {

// Writes `frames` (all of the first one's size, 8UC3) at `fps`. False when there is no frame or
// the writer does not open.
bool writeMjpgVideo(const std::string& path, double fps, const std::vector<cv::Mat>& frames);

// Writes `count` frames of `size` at `fps`, frame i drawn by `draw(image, i)` on an image filled
// with `background`.
bool writeMjpgVideo(const std::string& path, double fps, cv::Size size, int count,
                    const cv::Scalar& background, const std::function<void(cv::Mat&, int)>& draw);

// How many frames FFmpeg decodes from `video` (0 when it cannot be opened).
int framesIn(const std::string& video);

// The sample video's first `limit` frames (fewer if it is shorter), each its own copy, scaled
// to `size` with INTER_LINEAR unless `size` is empty or the video's own.
std::vector<cv::Mat> sampleFrames(const cv::Size& size, int limit);

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_TEST_VIDEO_H_
