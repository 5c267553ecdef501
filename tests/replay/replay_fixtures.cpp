#include "replay_fixtures.h"

#include <opencv2/videoio.hpp>
#include <sstream>

#include "tracker/reference/plain_motion.h"
#include "tracker/target_tracker.h"

bool makeClip(const std::string& source, const std::string& clip, int frames, double fps) {
  cv::VideoCapture in(source);
  cv::Mat frame;
  if (!in.read(frame)) return false;
  cv::VideoWriter out(clip, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                      frame.size());
  if (!out.isOpened()) return false;
  for (int i = 0; i < frames; ++i) {
    if (i > 0 && !in.read(frame)) return false;
    out.write(frame);
  }
  return true;
}

std::string oracleCsv(const std::string& video, int32_t stages) {
  cv::VideoCapture capture(video);
  TargetTracker tracker(stages);
  std::ostringstream csv;
  csv << "frame,status,x,y,width,height,match_level\n";
  cv::Mat image;
  for (int frame = 0; capture.read(image); ++frame) {
    target_tracker::plainTrackingCycle(tracker, image);
    const cv::Rect r = tracker.getTargetRect();
    csv << frame << ',' << tracker.status << ',' << r.x << ',' << r.y << ',' << r.width << ','
        << r.height << ',' << tracker.matchLevel << '\n';
  }
  return csv.str();
}

std::map<int32_t, int64_t> statusCounts(const std::string& csv) {
  std::map<int32_t, int64_t> counts;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    ++counts[std::stoi(line.substr(comma + 1))];
  }
  return counts;
}
