// --events on the sample video: the rows stay those of a run without it, events.csv follows
// from the rows, each clip holds the --annotate video's JPEG packets of its span (with or
// without --annotate) and each picture the frame of the largest rectangle; a run stopped
// mid-event closes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "run_tool.h"
#include "scratch_dir.h"

namespace {

// Runs the replay tool as a process and rebuilds, from the CSV rows it wrote, what its events
// folder should hold. The rows are parsed back and fed to a small model of the event rules, whose
// events are matched by position with the lines of events.csv. Clips are then read back twice, as
// decoded pictures and as coded packets, and compared with the same span of the annotated video.
// Rows and marked frames are indexed by frame number throughout, so row i must be frame i.
struct Row {
  int64_t frame;
  int status;
  cv::Rect rect;
  std::string timeMs;
};

// An empty field between two commas is kept, but one after a final comma is dropped: "a,,b" gives
// three fields and "a,b," two.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

// Skips the header line and needs eight fields in each row. The seventh is not used, and the time
// stays text so that it can be compared character for character with events.csv.
std::vector<Row> rowsOf(const std::string& csv) {
  std::vector<Row> rows;
  const std::vector<std::string> lines = linesOf(csv);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = fieldsOf(lines[i]);
    rows.push_back({std::stoll(f[0]), std::stoi(f[1]),
                    cv::Rect(std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5])),
                    f[7]});
  }
  return rows;
}

struct Event {
  std::string name;
  // end is the frame at which the event closes, not the last one with a target. motion counts the
  // rows of status 1, templ those of status 2.
  int64_t start, end, motion = 0, templ = 0;
  cv::Rect rect;
  int64_t largest;  // the frame of the largest rectangle
};

// The events of a run's rows as a person would mark them, for a source of `frameMs` a frame.
std::vector<Event> eventsFromRows(const std::vector<Row>& rows, double gapMs, double frameMs) {
  std::vector<Event> events;
  bool open = false;
  int64_t lastHeld = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.status != 0) {
      if (!open && (i == 0 || rows[i - 1].status == 0)) {
        // The counts start at 0 because the block below also runs for this first row and counts
        // it.
        events.push_back({"", r.frame, r.frame, 0, 0, r.rect, r.frame});
        open = true;
      }
      if (open) {
        Event& e = events.back();
        e.motion += r.status == 1;
        e.templ += r.status == 2;
        e.rect |= r.rect;
        // The strict comparison keeps the earliest frame when several rectangles share the largest
        // area.
        if (r.rect.area() > rows[e.largest].rect.area()) e.largest = r.frame;
        lastHeld = r.frame;
      }
    } else if (open && (r.frame - lastHeld) * frameMs >= gapMs) {
      // With a gap of 2000 ms and 100 ms a frame, a target last held at frame 50 leaves the event
      // open at frame 69 (1900 ms) and closes it at frame 70 (2000 ms), which becomes its end. A
      // held row in between moves lastHeld on, and the event continues.
      events.back().end = r.frame;
      open = false;
    }
  }
  // An event still open when the rows run out ends at the last row, however short the gap so far.
  if (open) events.back().end = rows.back().frame;
  return events;
}

// The order of the names is unspecified, and a folder that does not exist throws.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

std::vector<cv::Mat> framesOf(const std::string& video) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  std::vector<cv::Mat> frames;
  // Copies of a cv::Mat share their pixels, so each frame is cloned to keep a later read from
  // changing those already stored. A video that cannot be opened gives an empty list.
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

// The JPEG packets of an AVI, in order.
std::vector<std::string> packetsOf(const std::string& video) {
  std::vector<std::string> packets;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, video.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    // The bytes are copied with their explicit size, zeros included, before the unref below
    // releases the packet's buffer for the next read.
    packets.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return packets;
}

std::vector<std::vector<std::string>> eventRows(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> lines = linesOf(csv);
  for (size_t i = 1; i < lines.size(); ++i) rows.push_back(fieldsOf(lines[i]));
  return rows;
}

TEST(ReplayEventsTest, EventsFollowTheRowsAndClipsHoldTheAnnotatedFrames) {
  ScratchDir dir;
  ToolRun plain;
  plain.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--csv", dir / "plain.csv"};
  ASSERT_EQ(runTool(REPLAY_TOOL, plain).exitCode, 0);
  ToolRun run;
  run.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--csv",    dir / "rows.csv", "--annotate",
              dir / "marked.avi",          "--events", dir / "events"};
  const ToolResult result = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string csv = readFile(dir / "rows.csv");
  ASSERT_EQ(csv, readFile(dir / "plain.csv"));

  // The sample is 10 frames a second: a gap of 2 s is 20 frames, a pre-roll of 2 s too.
  const std::vector<Row> rows = rowsOf(csv);
  const std::vector<Event> expected = eventsFromRows(rows, 2000, 100);
  const std::vector<std::vector<std::string>> got = eventRows(readFile(dir / "events/events.csv"));
  // Several events are required so that the checks between neighbours, such as the order of names
  // and the shortened pre-roll, really run.
  ASSERT_GE(expected.size(), 3u);
  ASSERT_EQ(got.size(), expected.size());
  const std::vector<cv::Mat> marked = framesOf(dir / "marked.avi");
  ASSERT_EQ(marked.size(), rows.size());
  const std::vector<std::string> markedPackets = packetsOf(dir / "marked.avi");
  ASSERT_EQ(markedPackets.size(), rows.size());
  int64_t previousEnd = -1;
  for (size_t e = 0; e < got.size(); ++e) {
    SCOPED_TRACE("event " + std::to_string(e));
    const std::vector<std::string>& f = got[e];
    const Event& want = expected[e];
    ASSERT_EQ(f.size(), 11u);
    if (e > 0) {
      // The names must rise strictly as text, which also rules out duplicates.
      EXPECT_LT(got[e - 1][0], f[0]);
    }
    const cv::Rect rect(std::stoi(f[7]), std::stoi(f[8]), std::stoi(f[9]), std::stoi(f[10]));
    EXPECT_EQ(std::stoll(f[1]), want.start);
    EXPECT_EQ(std::stoll(f[2]), want.end);
    EXPECT_EQ(f[3], rows[want.start].timeMs);
    EXPECT_EQ(f[4], rows[want.end].timeMs);
    EXPECT_EQ(std::stoll(f[5]), want.motion);
    EXPECT_EQ(std::stoll(f[6]), want.templ);
    EXPECT_EQ(rect, want.rect);

    // The clip: 20 frames of pre-roll (fewer after the previous event's end or the video's
    // start), then the event's frames, which are written as --annotate writes them.
    const std::vector<cv::Mat> clip = framesOf(dir / ("events/" + f[0] + ".avi"));
    // An event from 50 to 70 with no earlier one near has a clip from frame 30, 41 frames long. If
    // the previous event ended at 45, the clip starts at 45, so that frame is in both clips. A
    // start at 12 gives frame 0.
    const int64_t first = std::max({int64_t{0}, want.start - 20, previousEnd});
    ASSERT_EQ(static_cast<int64_t>(clip.size()), want.end - first + 1);
    for (size_t i = 0; i < clip.size(); ++i) {
      // A maximum norm of 0 means that no channel of any pixel differs.
      ASSERT_EQ(cv::norm(clip[i], marked[first + i], cv::NORM_INF), 0) << "frame " << first + i;
    }
    // Pre-roll included, the clip holds the video's own JPEG packets.
    const std::vector<std::string> clipPackets = packetsOf(dir / ("events/" + f[0] + ".avi"));
    ASSERT_EQ(clipPackets.size(), clip.size());
    for (size_t i = 0; i < clipPackets.size(); ++i) {
      ASSERT_TRUE(clipPackets[i] == markedPackets[first + i]) << "frame " << first + i;
    }
    const cv::Mat picture = cv::imread(dir / ("events/" + f[0] + ".jpg"));
    ASSERT_FALSE(picture.empty());
    // The picture is only required to be close to the marked frame, not equal to it.
    EXPECT_GT(cv::PSNR(picture, marked[want.largest]), 30);
    previousEnd = want.end;
  }
  for (const std::string& name : namesIn(dir / "events"))
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;

  // Without --annotate the frames are coded the same way: the same clips, byte for byte.
  ToolRun alone;
  alone.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--events", dir / "alone"};
  const ToolResult aloneResult = runTool(REPLAY_TOOL, alone);
  ASSERT_EQ(aloneResult.exitCode, 0) << aloneResult.err;
  const std::vector<std::vector<std::string>> aloneRows =
      eventRows(readFile(dir / "alone/events.csv"));
  ASSERT_EQ(aloneRows.size(), got.size());
  for (size_t e = 0; e < got.size(); ++e) {
    SCOPED_TRACE("event " + std::to_string(e));
    // Each run's clip is found through its own events.csv, so the two runs need not give an event
    // the same name.
    EXPECT_TRUE(readFile(dir / ("alone/" + aloneRows[e][0] + ".avi")) ==
                readFile(dir / ("events/" + got[e][0] + ".avi")));
  }
}

TEST(ReplayEventsTest, AStopMidEventClosesItWithCompleteFiles) {
  ScratchDir dir;
  const std::string longVideo = dir / "long.avi";
  // A stream_loop of 3 repeats the input three times after the first pass, four passes in all,
  // copied without recoding.
  const std::string command =
      std::string("ffmpeg -nostdin -loglevel error -y -stream_loop 3 -i '") +
      TARGET_TRACKER_SAMPLE_VIDEO + "' -c copy '" + longVideo + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ToolRun run;
  // With a gap longer than the video the first event lasts until the signal.
  run.args = {longVideo,     "--csv", dir / "rows.csv", "--events", dir / "events",
              "--event-gap", "3600"};
  ToolProcess tool(REPLAY_TOOL, run);
  ASSERT_TRUE(tool.started());
  const auto clipPending = [&dir] {
    std::error_code ec;
    // The folder may not exist yet. The error_code overload then gives false, where listing the
    // folder would throw.
    if (!std::filesystem::is_directory(dir / "events", ec)) return false;
    for (const std::string& name : namesIn(dir / "events"))
      if (name.find(".partial") != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!clipPending() && tool.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above also ends when the tool exits or time runs out, so the condition is tested
  // again before the signal is sent.
  ASSERT_TRUE(clipPending()) << "no event began within 120 s";
  tool.sendSignal(SIGTERM);
  const ToolResult result = tool.wait();
  // 143 is 128 plus 15, the number of SIGTERM.
  ASSERT_EQ(result.exitCode, 143) << result.err;

  const std::vector<Row> rows = rowsOf(readFile(dir / "rows.csv"));
  const std::vector<std::vector<std::string>> got = eventRows(readFile(dir / "events/events.csv"));
  ASSERT_EQ(got.size(), 1u);
  // The stop closes the event at the last row written, with no gap needed.
  EXPECT_EQ(std::stoll(got[0][2]), rows.back().frame);
  const int64_t start = std::stoll(got[0][1]);
  // No earlier event can shorten the pre-roll here. A start at 35 and a last row at 90 give 90 -
  // 15 + 1 = 76 frames.
  EXPECT_EQ(static_cast<int64_t>(framesOf(dir / ("events/" + got[0][0] + ".avi")).size()),
            rows.back().frame - std::max<int64_t>(0, start - 20) + 1);
  EXPECT_FALSE(cv::imread(dir / ("events/" + got[0][0] + ".jpg")).empty());
  for (const std::string& name : namesIn(dir / "events"))
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

}  // namespace
