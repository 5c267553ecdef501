// The floor of the replay tool end to end: every frame of a video read with cv::VideoCapture
// through FFmpeg, as the tool reads it, and nothing else done with it. bench/end_to_end.py times
// the tool against it.
//
// usage: target-tracker-read-only VIDEO     prints the number of frames read
#include <cstdio>
#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: target-tracker-read-only VIDEO\n");
    return 2;
  }
  cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
  if (!capture.isOpened()) {
    std::fprintf(stderr, "cannot open '%s'\n", argv[1]);
    return 1;
  }
  cv::Mat frame;
  long frames = 0;
  while (capture.read(frame)) ++frames;
  std::printf("%ld frames\n", frames);
  return 0;
}
