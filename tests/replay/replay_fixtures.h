// What the replay tool's process tests compare with: a short clip of the sample video, and the
// CSV that the plain-call motion stage gives for a video.
#ifndef TARGET_TRACKER_TESTS_REPLAY_REPLAY_FIXTURES_H_
#define TARGET_TRACKER_TESTS_REPLAY_REPLAY_FIXTURES_H_

#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <string>

// Writes the first `frames` frames of `source` to `clip` as an MJPG AVI at `fps`. False when
// the source gives fewer frames or the clip cannot be written.
bool makeClip(const std::string& source, const std::string& clip, int frames, double fps);

// The replay CSV of `video` as the plain-call cycle (plainTrackingCycle) sees it with the
// given enabled stages, formatted here rather than by the tool's own row code: the first
// `maxFrames` frames (-1: all), each scaled to `resize` with cv::INTER_AREA first unless that
// is empty.
std::string oracleCsv(const std::string& video, int32_t stages, int maxFrames = -1,
                      cv::Size resize = cv::Size());

// How many rows of a replay CSV carry each status.
std::map<int32_t, int64_t> statusCounts(const std::string& csv);

#endif  // TARGET_TRACKER_TESTS_REPLAY_REPLAY_FIXTURES_H_
