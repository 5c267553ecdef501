/*
 * Cuts short clips from a video and builds the CSV that a replay is compared with. The CSV comes
 * from reading each frame, scaling it if asked, running one plain tracking cycle and printing the
 * tracker's state. A separate count sums up the statuses in such a CSV. Nothing is shared between
 * calls.
 */
#include "replay_fixtures.h"

#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"

bool makeClip(const std::string& source, const std::string& clip, int frames, double fps) {
  cv::VideoCapture in(source);
  cv::Mat frame;
  // The first frame is read early because the writer needs its size; the loop then writes it
  // without reading again.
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

std::string oracleCsv(const std::string& video, int32_t stages, int maxFrames, cv::Size resize) {
  // OpenCV's own choice of backend, so that a comparison also shows that the tool's forcing
  // of FFmpeg changes nothing.
  cv::VideoCapture capture(video);
  // One tracker serves all frames, since each cycle builds on the state left by the last.
  TargetTracker tracker(stages);
  std::ostringstream csv;
  csv << "frame,status,x,y,width,height,match_level,time_ms\n";
  cv::Mat image, scaled;
  // A limit of -1 never equals the counter, so the video is read to its end.
  for (int frame = 0; frame != maxFrames && capture.read(image); ++frame) {
    const double ms = capture.get(cv::CAP_PROP_POS_MSEC);
    if (!resize.empty()) cv::resize(image, scaled, resize, 0, 0, cv::INTER_AREA);
    target_tracker::plainTrackingCycle(tracker, resize.empty() ? image : scaled);
    const cv::Rect r = tracker.getTargetRect();
    // The time as "%.3f" with the trailing zeros and point dropped.
    char time[64];
    std::snprintf(time, sizeof time, "%.3f", ms);
    std::string t = time;
    // "40.000" becomes "40." and then "40", while "33.330" becomes "33.33".
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t.pop_back();
    csv << frame << ',' << tracker.status << ',' << r.x << ',' << r.y << ',' << r.width << ','
        << r.height << ',' << tracker.matchLevel << ',' << t << '\n';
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
    // stoi stops at the next comma, so only the status is read.
    ++counts[std::stoi(line.substr(comma + 1))];
  }
  return counts;
}
