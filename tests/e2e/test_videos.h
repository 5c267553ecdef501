// Short MJPG videos for the live program's tests, written with OpenCV's own writer.
#ifndef TARGET_TRACKER_TESTS_E2E_TEST_VIDEOS_H_
#define TARGET_TRACKER_TESTS_E2E_TEST_VIDEOS_H_

#include <opencv2/core.hpp>
#include <string>

// Every video is 640x480 at 25 frames per second.
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;

// The flat background of every video (BGR); neither red nor green, so no mark can hide in it.
const cv::Scalar kVideoBackground(128, 96, 64);

// The moving target: a 100x100 checkerboard of 4-pixel cells, riding on a horizontal line.
constexpr int kSquareSide = 100;
constexpr int kSquareTop = 280;
constexpr int kSquareStep = 4;  // pixels per frame; a step of one cell inverts the overlap
// Its left edge in frame `index`: back and forth between x = 220 and x = 520.
int squareLeft(int index);

// A scene where nothing moves. False when the file could not be written.
bool writeStillVideo(const std::string& path, int frames);
// The checkerboard square crossing the still background.
bool writeMovingVideo(const std::string& path, int frames);

#endif  // TARGET_TRACKER_TESTS_E2E_TEST_VIDEOS_H_
