// --serve as its users and abusers meet it: the documented answer to each bad request, the
// token of a non-local address, and many viewers with a stalled one that leave the rows,
// the tracking and the memory as they are without them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_probe.h"
#include "local_port.h"
#include "run_tool.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stream's readers; with the stalled viewer, the reader of /events and the viewers that
// leave mid-frame, every viewer's place.
constexpr int kStreamReaders = 56;
constexpr int kLeavers = 6;
// What the viewers may add to the tool's peak resident memory: each holds at most one JPEG of
// about 80 kB, and a thread whose stack it barely touches; the messages held are 2048 lines.
constexpr int64_t kViewersMemoryKb = 64 * 1024;

// The text of a JSON object's member `name` in `line`: a number as written, a string without its
// quotes; empty when there is none.
std::string jsonField(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  const size_t end = line.find_first_of(",}", from);
  return line.substr(from, end - from);
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

// The sample looped `loops` times, long enough that a run outlasts what a test does with it.
std::string loopedSample(const ScratchDir& dir, int loops) {
  const std::string video = dir / "long.avi";
  const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop " +
                              std::to_string(loops - 1) + " -i '" + TARGET_TRACKER_SAMPLE_VIDEO +
                              "' -c copy '" + video + "'";
  return std::system(command.c_str()) == 0 ? video : "";
}

// The tool with --serve, its standard error in a file, so that the test can read the URL line
// while it runs.
class ServedTool {
 public:
  ServedTool(const ScratchDir& dir, const std::vector<std::string>& args)
      : errPath_(dir / "tool.err"), process_(options(args)) {}

  // Waits for "serving http://ADDR:PORT/" (60 s at most); the port, or 0 when it did not come.
  int port() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && process_.running()) {
      // "serving http://ADDR:PORT/"
      const std::string err = readFile(errPath_);
      const size_t at = err.find("serving http://");
      const size_t end = at == std::string::npos ? at : err.find("/\n", at);
      if (end != std::string::npos) return std::stoi(err.substr(err.rfind(':', end) + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Stops it with SIGTERM; the exit code.
  int stop() {
    process_.sendSignal(SIGTERM);
    return process_.wait().exitCode;
  }
  int wait() { return process_.wait().exitCode; }
  std::string err() const { return readFile(errPath_); }

 private:
  test_support::ChildOptions options(const std::vector<std::string>& args) const {
    ToolRun run;
    run.args = args;
    test_support::ChildOptions o = toolOptions(REPLAY_TOOL, run);
    o.stderrPath = errPath_;
    return o;
  }

  std::string errPath_;
  test_support::ChildProcess process_;
};

std::string get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

struct RequestCase {
  const char* what;
  std::string request;
  int status;
};

void expectAnswers(const std::vector<RequestCase>& cases, const std::string& address, int port) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = httpExchange(address, port, c.request, 64 * 1024);
    EXPECT_EQ(httpStatus(reply), c.status) << reply.substr(0, 300);
  }
}

TEST(ReplayLiveServerTest, EachBadRequestGetsItsDocumentedAnswer) {
  ScratchDir dir;
  const std::string video = loopedSample(dir, 20);
  ASSERT_FALSE(video.empty());
  ServedTool tool(dir, {video, "--serve", "127.0.0.1:0", "--events", dir / "events"});
  const int port = tool.port();
  ASSERT_GT(port, 0) << tool.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The first picture is there before the snapshot is asked for.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (httpStatus(httpExchange("127.0.0.1", port, get("/snapshot.jpg", host))) != 200 &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::string bigHeader = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 100; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  const std::vector<RequestCase> cases = {
      {"the page", get("/", host), 200},
      {"the page by name", get("/", "localhost:" + std::to_string(port)), 200},
      {"the page, HEAD", "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 200},
      {"the status", get("/status.json", host), 200},
      {"the snapshot", get("/snapshot.jpg", host), 200},
      {"POST",
       "POST / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab",
       405},
      {"PUT", "PUT /status.json HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 405},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 405},
      {"a path out with ..", get("/../../etc/passwd", host), 404},
      {"a path out, encoded", get("/%2e%2e/%2e%2e/etc/passwd", host), 404},
      {"an event path out", get("/event/../../etc/passwd.jpg", host), 404},
      {"an event that is none", get("/event/20990101-000000-000001.jpg", host), 404},
      {"a path of no page", get("/index.html", host), 404},
      {"an absolute URL", get("http://" + host + "/", host), 400},
      {"a 1 MB header", get("/", host, bigHeader), 431},
      {"100 header lines", get("/", host, manyHeaders), 431},
      {"a 10 kB path", get("/" + std::string(10000, 'a'), host), 431},
      {"a body", "GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\nabc", 413},
      {"no HTTP", "HELLO\r\n\r\n", 400},
      {"another host", get("/", "attacker.example"), 403},
      {"another host, our port", get("/", "attacker.example:" + std::to_string(port)), 403},
      {"our address, another port", get("/", "127.0.0.1:1"), 403},
      {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"two hosts", get("/", host, "Host: attacker.example\r\n"), 403},
  };
  expectAnswers(cases, "127.0.0.1", port);
  const std::string page = httpExchange("127.0.0.1", port, get("/", host));
  EXPECT_EQ(httpHeader(page, "Content-Type"), "text/html; charset=utf-8");
  // No resource from elsewhere: every URL of the page is its own.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  // With every connection's place taken by one that has not sent its request yet, the next is
  // answered 503 at once. Those places come free after 5 s without a request, so a machine too
  // slow to open them all within that time gets another try.
  int beyond = 0;
  for (int attempt = 0; attempt < 3 && beyond != 503; ++attempt) {
    std::vector<std::unique_ptr<HttpProbe>> idle;
    for (int i = 0; i < 128; ++i) idle.push_back(std::make_unique<HttpProbe>("127.0.0.1", port));
    HttpProbe next("127.0.0.1", port);
    beyond = httpStatus(next.receive(12, 10) + "            ");
  }
  EXPECT_EQ(beyond, 503);
  ASSERT_TRUE(tool.running());
  EXPECT_EQ(tool.stop(), 143) << tool.err();
}

// Another address than 127.0.0.1 or ::1 is refused without a token before anything listens; a
// token, once given, is the only way in on any address, so its answers are checked where the
// tests listen, on 127.0.0.1.
TEST(ReplayLiveServerTest, AnAddressOtherThanTheLocalOnesNeedsATokenAndATokenIsTheOnlyWayIn) {
  ScratchDir dir;
  const std::string video = loopedSample(dir, 20);
  ASSERT_FALSE(video.empty());
  ToolRun bare;
  bare.args = {video, "--serve", "127.0.0.2:0"};
  const ToolResult refused = runTool(REPLAY_TOOL, bare);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--serve-token"), std::string::npos) << refused.err;

  const std::string token = "s3cret-token-of-this-test-0123456789";
  writeFile(dir / "token", token + "\n");
  chmod((dir / "token").c_str(), 0600);
  ServedTool tool(dir, {video, "--serve", "127.0.0.1:0", "--serve-token", dir / "token"});
  const int port = tool.port();
  ASSERT_GT(port, 0) << tool.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::vector<RequestCase> cases = {
      {"no token", get("/", host), 401},
      {"no token, status", get("/status.json", host), 401},
      {"no token, stream", get("/stream.mjpg", host), 401},
      {"no token, bad path", get("/../etc/passwd", host), 401},
      {"a wrong token", get("/", host, "Authorization: Bearer " + token + "x\r\n"), 401},
      {"a short token", get("/", host, "Authorization: Bearer s3cret\r\n"), 401},
      {"a wrong cookie", get("/", host, "Cookie: target_tracker_token=nothing\r\n"), 401},
      {"the token in the query", get("/status.json?token=" + token, host), 401},
      {"a wrong token in the page's query", get("/?token=" + token + "x", host), 401},
      {"the token", get("/status.json", host, bearer), 200},
      {"the token, another host", get("/", "attacker.example", bearer), 403},
      {"the cookie",
       get("/status.json", host, "Cookie: a=b; target_tracker_token=" + token + "\r\n"), 200},
  };
  expectAnswers(cases, "127.0.0.1", port);

  const std::string refusal = httpExchange("127.0.0.1", port, get("/", host));
  EXPECT_EQ(httpHeader(refusal, "WWW-Authenticate"), "Bearer");
  EXPECT_EQ(httpBody(refusal), "a token is needed\n");
  // The page's query gives the cookie and sends the browser on to a URL without the token.
  const std::string once = httpExchange("127.0.0.1", port, get("/?token=" + token, host));
  EXPECT_EQ(httpStatus(once), 303);
  EXPECT_EQ(httpHeader(once, "Location"), "/");
  EXPECT_EQ(httpHeader(once, "Set-Cookie"),
            "target_tracker_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(tool.stop(), 143);
  EXPECT_EQ(tool.err().find(token), std::string::npos);
}

// A reader of /stream.mjpg on its own thread: counts the JPEG parts that came whole, and
// decodes the last.
struct StreamReader {
  std::atomic<int> parts{0};
  std::atomic<bool> decoded{false};
  std::string first;  // the start of the reply
  std::thread thread;

  void start(int port, const std::string& host, const std::atomic<bool>& done) {
    thread = std::thread([this, port, host, &done] {
      HttpProbe probe("127.0.0.1", port);
      if (!probe.connected() || !probe.send(get("/stream.mjpg", host))) return;
      std::string buffer;
      const auto deadline = Clock::now() + std::chrono::seconds(180);
      while (!done && Clock::now() < deadline) {
        const std::string got = probe.receive(1 << 20, 0.2);
        buffer += got;
        if (first.empty() && buffer.size() > 200) first = buffer.substr(0, 200);
        // Parts: "Content-Length: N" and a blank line, then, after the framing of the chunk
        // that carries it, N bytes of JPEG.
        for (size_t at; (at = buffer.find("Content-Length: ")) != std::string::npos;) {
          const size_t headEnd = buffer.find("\r\n\r\n", at);
          if (headEnd == std::string::npos) break;
          const size_t jpegAt = buffer.find("\xff\xd8", headEnd);
          const size_t length = std::stoul(buffer.substr(at + 16));
          if (jpegAt == std::string::npos || buffer.size() < jpegAt + length) break;
          if (!decoded) {
            const std::vector<uchar> jpeg(buffer.begin() + jpegAt,
                                          buffer.begin() + jpegAt + length);
            decoded = !cv::imdecode(jpeg, cv::IMREAD_COLOR).empty();
          }
          ++parts;
          buffer.erase(0, jpegAt + length);
        }
        if (probe.closed()) break;
      }
    });
  }
};

int64_t peakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Runs the tool to its end on the sample served by ffmpeg at four times its speed, as a live
// source; the peak of its resident memory.
int64_t runOnStream(const ScratchDir& dir, const std::vector<std::string>& extra,
                    const std::function<void(ServedTool&)>& whileRunning, std::string* csv) {
  const int sourcePort = freeLocalPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(sourcePort) + "/live.mkv";
  ToolRun serve;
  serve.args = {
      "-nostdin", "-loglevel", "error", "-readrate", "4",       "-i", TARGET_TRACKER_SAMPLE_VIDEO,
      "-c",       "copy",      "-f",    "matroska",  "-listen", "1",  url};
  ToolProcess source("/usr/bin/ffmpeg", serve);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!listensOn(sourcePort) && source.running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!listensOn(sourcePort)) return -1;
  std::vector<std::string> args = {url, "--csv", dir / "rows.csv"};
  args.insert(args.end(), extra.begin(), extra.end());
  ServedTool tool(dir, args);
  whileRunning(tool);
  int64_t peak = 0;
  const auto end = Clock::now() + std::chrono::seconds(240);
  while (tool.running() && Clock::now() < end) {
    peak = std::max(peak, peakRssKb(tool.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (tool.wait() != 0) return -1;
  *csv = readFile(dir / "rows.csv");
  return peak;
}

TEST(ReplayLiveServerTest, ViewersStalledDepartedHalfOpenAndFloodsCostTheTrackingNothing) {
  ScratchDir plainDir, servedDir;
  std::string plainCsv, servedCsv;
  // The same run with no viewer: the events' coding holds frames ahead of its threads as the
  // machine's load allows, so only a run with it too leaves the viewers' share alone.
  const int64_t plainPeak = runOnStream(
      plainDir, {"--serve", "127.0.0.1:0", "--events", plainDir / "events"}, [](ServedTool&) {},
      &plainCsv);
  ASSERT_GT(plainPeak, 0);

  std::vector<StreamReader> readers(kStreamReaders);
  std::atomic<bool> done{false};
  std::vector<int> overLimit;
  std::unique_ptr<HttpProbe> stalled;
  std::vector<std::unique_ptr<HttpProbe>> extra, halfOpen;
  std::atomic<int> floodAnswers{0};
  std::string events;
  std::thread eventsReader;
  const int64_t servedPeak = runOnStream(
      servedDir, {"--serve", "127.0.0.1:0", "--events", servedDir / "events"},
      [&](ServedTool& tool) {
        const int port = tool.port();
        ASSERT_GT(port, 0) << tool.err();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        // A viewer that asks and never reads: its socket fills, and it is let go.
        stalled = std::make_unique<HttpProbe>("127.0.0.1", port);
        ASSERT_TRUE(stalled->send(get("/stream.mjpg", host)));
        eventsReader = std::thread([&events, port, host] {
          HttpProbe probe("127.0.0.1", port);
          if (!probe.send(get("/events", host))) return;
          const auto deadline = Clock::now() + std::chrono::seconds(180);
          while (!probe.closed() && Clock::now() < deadline) events += probe.receive(1 << 24, 0.5);
        });
        for (StreamReader& r : readers) r.start(port, host, done);
        // Every reader holds its place before the next viewer asks.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
          int started = 0;
          for (StreamReader& r : readers) started += r.parts > 0;
          if (started == kStreamReaders) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Viewers that leave mid-frame, connections that never finish their request, and a
        // flood of requests, good and bad, from four threads at once.
        for (int i = 0; i < kLeavers; ++i) {
          HttpProbe leaver("127.0.0.1", port);
          leaver.send(get("/stream.mjpg", host));
          leaver.receive(2000, 10);
        }
        for (int i = 0; i < 20; ++i) {
          halfOpen.push_back(std::make_unique<HttpProbe>("127.0.0.1", port));
          halfOpen.back()->send("GET /stream.mjpg HTTP/1.1\r\nHo");
        }
        std::vector<std::thread> flood;
        for (int t = 0; t < 4; ++t) {
          flood.emplace_back([port, host, &floodAnswers] {
            const std::string requests[] = {
                get("/status.json", host), get("/snapshot.jpg", host), get("/../../x", host),
                "POST / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"};
            for (int i = 0; i < 200; ++i) {
              if (httpStatus(httpExchange("127.0.0.1", port, requests[i % 4], 1 << 20)) != 0)
                ++floodAnswers;
            }
          });
        }
        for (std::thread& t : flood) t.join();
        // The places of the viewers that left, and the stalled viewer's once its write times
        // out, come free; with them taken, the next viewer finds none.
        for (int i = 0; i < kLeavers + 4; ++i) {
          extra.push_back(std::make_unique<HttpProbe>("127.0.0.1", port));
          extra.back()->send(get("/stream.mjpg", host));
          const std::string head = extra.back()->receive(12, 10);
          overLimit.push_back(httpStatus(head + "                "));
          if (overLimit.back() == 503) break;
        }
      },
      &servedCsv);
  done = true;
  for (StreamReader& r : readers) r.thread.join();
  if (eventsReader.joinable()) eventsReader.join();
  ASSERT_GT(servedPeak, 0);
  EXPECT_EQ(servedCsv, plainCsv);
  ASSERT_FALSE(overLimit.empty());
  EXPECT_EQ(overLimit.back(), 503);
  EXPECT_EQ(floodAnswers, 800);

  // /events: each frame's message holds its row's fields, from the first message on with none
  // left out; each event's start and end come with its row of events.csv.
  const std::vector<std::string> rows = linesOf(servedCsv);
  int64_t expectFrame = -1, frames = 0;
  std::string ends;
  for (const std::string& line : linesOf(events)) {
    if (line.rfind("data: {\"type\":\"frame\",", 0) == 0) {
      const int64_t frame = std::stoll(jsonField(line, "frame"));
      if (expectFrame >= 0) {
        ASSERT_EQ(frame, expectFrame);
      }
      expectFrame = frame + 1;
      ++frames;
      ASSERT_LT(static_cast<size_t>(frame + 1), rows.size());
      const std::vector<std::string> f = fieldsOf(rows[frame + 1]);
      ASSERT_EQ(f.size(), 8u) << rows[frame + 1];
      EXPECT_EQ(line, "data: {\"type\":\"frame\",\"frame\":" + f[0] + ",\"status\":" + f[1] +
                          ",\"x\":" + f[2] + ",\"y\":" + f[3] + ",\"width\":" + f[4] +
                          ",\"height\":" + f[5] + ",\"match_level\":" + f[6] +
                          ",\"time_ms\":" + f[7] + "}");
    } else if (line.rfind("data: {\"type\":\"end\"", 0) == 0) {
      ends += jsonField(line, "event") + "," + jsonField(line, "start_frame") + "," +
              jsonField(line, "end_frame") + "\n";
    }
  }
  EXPECT_GT(frames, 100);
  std::string rowsEnds;
  for (const std::string& line : linesOf(readFile(servedDir / "events/events.csv"))) {
    const std::vector<std::string> f = fieldsOf(line);
    if (f[0] != "event" && std::stoll(f[1]) < expectFrame && std::stoll(f[1]) > 0)
      rowsEnds += f[0] + "," + f[1] + "," + f[2] + "\n";
  }
  EXPECT_FALSE(ends.empty());
  EXPECT_NE(rowsEnds.find(ends), std::string::npos) << ends << "\nnot in\n" << rowsEnds;
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    EXPECT_GT(readers[i].parts, 0);
    EXPECT_TRUE(readers[i].decoded);
    EXPECT_NE(readers[i].first.find("multipart/x-mixed-replace; boundary=frame"),
              std::string::npos);
  }
  // The viewers' share: a JPEG each at most, their threads and the messages held. AddressSanitizer
  // keeps freed blocks and gives each thread its own shadow, so the bound holds for plain builds.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(servedPeak - plainPeak, kViewersMemoryKb)
      << "peak resident memory " << plainPeak << " kB without viewers, " << servedPeak
      << " kB with";
#endif
}

}  // namespace
