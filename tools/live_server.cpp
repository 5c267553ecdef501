#include "tools/live_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "tools/csv_rows.h"
#include "tools/live_page.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCookie[] = "target_tracker_token";
constexpr int kTimelineSeconds = 300;
constexpr size_t kEventsShown = 24;
// How long a viewer's thread waits for something new before it looks whether to end.
constexpr auto kViewerPoll = std::chrono::milliseconds(500);

// A JSON number of milliseconds, as the CSV writes it; null when the source gave none.
std::string jsonMs(double ms) {
  const std::string text = formatMilliseconds(ms);
  return text.empty() ? "null" : text;
}

std::string rectJson(const cv::Rect& r) {
  char text[128];
  std::snprintf(text, sizeof text, "\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d", r.x, r.y,
                r.width, r.height);
  return text;
}

std::string eventJson(const EventRecord& e, bool ended) {
  char text[256];
  std::snprintf(text, sizeof text,
                "\"event\":\"%s\",\"start_frame\":%" PRId64 ",\"end_frame\":", e.name.c_str(),
                e.startFrame);
  std::string out = text;
  if (ended) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "%" PRId64 ",\"frames_motion\":%" PRId64 ",\"frames_template\":%" PRId64,
                  e.endFrame, e.framesMotion, e.framesTemplate);
    out += numbers;
  } else {
    out += "null";
  }
  out += ",\"start_time_ms\":" + jsonMs(e.startMs) +
         ",\"end_time_ms\":" + (ended ? jsonMs(e.endMs) : std::string("null")) + "," +
         rectJson(e.rect);
  if (ended) {
    out += ",\"picture\":\"/event/" + e.name + ".jpg\",\"clip\":\"/event/" + e.name + ".avi\"";
  }
  return out;
}

bool parseIpv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool parseIpv6(const std::string& text, in6_addr* out) {
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool isIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  if (parseIpv4(host, &v4)) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         parseIpv6(host.substr(1, host.size() - 2), &v6);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool isIpAddress(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  return parseIpv4(address, &v4) || parseIpv6(address, &v6);
}

bool isLocalOnlyAddress(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  if (parseIpv4(address, &v4)) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  return parseIpv6(address, &v6) && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool hostIsServed(const std::string& hostHeader, const std::string& address, int port) {
  std::string host = lower(hostHeader);
  // The port, if any, follows the last colon outside brackets.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    const std::string portText = host.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 || portText != std::to_string(port)) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  in6_addr v6;
  const bool v6Address = parseIpv6(address, &v6);
  const std::string served = v6Address ? "[" + lower(address) + "]" : lower(address);
  for (const char* name :
       {"localhost", "localhost.", "ip6-localhost", "ip6-loopback", "127.0.0.1", "[::1]"}) {
    if (host == name) return true;
  }
  if (host == served) return true;
  const bool wildcard = address == "0.0.0.0" || (v6Address && IN6_IS_ADDR_UNSPECIFIED(&v6));
  return wildcard && isIpLiteral(host);
}

bool readServeToken(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read --serve-token '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::string text;
  char block[4096];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxTokenBytes + 2) break;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const bool fits = std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c < 127 && c != ';' && c != ',' && c != '"' && c != '\\';
  });
  // The message tells what is wrong and never what the file holds.
  if (text.size() < kMinTokenBytes || text.size() > kMaxTokenBytes || !fits) {
    *error = "--serve-token '" + path + "' must hold one line of " +
             std::to_string(kMinTokenBytes) + " to " + std::to_string(kMaxTokenBytes) +
             " visible ASCII characters other than ; , \" \\";
    return false;
  }
  *token = text;
  return true;
}

bool sameSecret(const std::string& a, const std::string& b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    differ |= x ^ y;
  }
  return differ == 0;
}

struct LiveServer::State {
  Settings settings;
  int port = 0;
  httplib::Server http;
  std::thread listener, encoder;
  std::atomic<bool> stopping{false};
  std::atomic<int> viewers{0};

  // The frame handed to the encoder; the frame path copies one only when wantFrame is set.
  std::mutex frameMutex;
  std::condition_variable frameReady;
  cv::Mat pending;
  bool hasPending = false;
  std::atomic<bool> wantFrame{true};

  // The newest JPEG, shared by every viewer that sends it.
  std::mutex jpegMutex;
  std::condition_variable jpegReady;
  std::shared_ptr<const std::string> jpeg;
  uint64_t jpegSeq = 0;

  // The messages of /events: number firstSeq is messages.front().
  std::mutex messageMutex;
  std::condition_variable messageReady;
  std::deque<std::string> messages;
  uint64_t firstSeq = 1;

  // What /status.json tells.
  std::mutex statusMutex;
  int64_t frame = -1;
  double timeMs = 0;
  int32_t status = 0, matchLevel = 0;
  cv::Rect rect;
  int64_t counts[3] = {0, 0, 0};
  std::deque<std::pair<int64_t, std::array<int64_t, 3>>> timeline;  // second, counts in it
  std::vector<EventRecord> events;
  bool eventOpen = false;
  EventRecord openEvent;
  Clock::time_point fpsSince = Clock::now();
  int64_t fpsFrames = 0;
  double fps = 0;

  void addMessage(std::string text) {
    {
      std::lock_guard<std::mutex> lock(messageMutex);
      messages.push_back(std::move(text));
      if (messages.size() > kLiveMessagesHeld) {
        messages.pop_front();
        ++firstSeq;
      }
    }
    messageReady.notify_all();
  }

  void encodeLoop() {
    auto nextAt = Clock::now();
    std::vector<uchar> bytes;
    while (true) {
      cv::Mat picture;
      {
        std::unique_lock<std::mutex> lock(frameMutex);
        frameReady.wait(lock, [this] { return hasPending || stopping; });
        if (stopping) return;
        std::swap(picture, pending);
        hasPending = false;
      }
      cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, kLiveJpegQuality});
      auto shared = std::make_shared<const std::string>(bytes.begin(), bytes.end());
      {
        std::lock_guard<std::mutex> lock(jpegMutex);
        jpeg = std::move(shared);
        ++jpegSeq;
      }
      jpegReady.notify_all();
      // At most the source's rate while someone watches, once a second for /snapshot.jpg.
      nextAt += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(viewers > 0 ? 1 / settings.fps : 1.0));
      if (nextAt < Clock::now()) nextAt = Clock::now();
      std::unique_lock<std::mutex> lock(frameMutex);
      frameReady.wait_until(lock, nextAt, [this] { return stopping.load(); });
      if (stopping) return;
      wantFrame = true;
    }
  }

  std::string statusJson() {
    std::lock_guard<std::mutex> lock(statusMutex);
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"frame\":%" PRId64 ",\"time_ms\":%s,\"status\":%" PRId32
                  ",\"match_level\":%" PRId32
                  ",%s,\"fps\":%.2f,\"viewers\":%d,"
                  "\"counts\":{\"no_target\":%" PRId64 ",\"motion\":%" PRId64
                  ",\"template\":%" PRId64 "},\"timeline\":[",
                  frame, frame < 0 ? "null" : jsonMs(timeMs).c_str(), status, matchLevel,
                  rectJson(rect).c_str(), fps, viewers.load(), counts[0], counts[1], counts[2]);
    std::string out = text;
    for (size_t i = 0; i < timeline.size(); ++i) {
      const auto& c = timeline[i].second;
      const int most = c[1] >= c[0] && c[1] >= c[2] ? 1 : c[2] > c[0] ? 2 : 0;
      out += (i ? "," : "") + std::to_string(most);
    }
    out += "],\"open_event\":";
    out += eventOpen ? "{" + eventJson(openEvent, false) + "}" : "null";
    out += ",\"events\":[";
    const size_t first = events.size() > kEventsShown ? events.size() - kEventsShown : 0;
    for (size_t i = first; i < events.size(); ++i) {
      out += (i > first ? ",{" : "{") + eventJson(events[i], true) + "}";
    }
    return out + "]}\n";
  }

  // The event of `name`, looked up among those recorded: the request's text is never part of
  // a path.
  bool findEvent(const std::string& name, EventRecord* event) {
    std::lock_guard<std::mutex> lock(statusMutex);
    for (const EventRecord& e : events) {
      if (e.name == name) {
        *event = e;
        return true;
      }
    }
    return false;
  }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    const auto refuse = [&res](int code, const char* text) {
      res.status = code;
      res.set_header("Connection", "close");
      res.set_content(text, "text/plain");
      return R::Handled;
    };
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      return refuse(405, "only GET and HEAD\n");
    }
    if (req.path.empty() || req.path[0] != '/' || req.target.empty() || req.target[0] != '/') {
      return refuse(400, "a path from / only\n");
    }
    if (req.headers.size() > static_cast<size_t>(kMaxRequestHeaders)) {
      return refuse(431, "too many header lines\n");
    }
    if (req.get_header_value_count("Host") != 1 ||
        !hostIsServed(req.get_header_value("Host"), settings.address, port)) {
      return refuse(403, "this server answers only to its own address\n");
    }
    if (settings.token.empty()) return R::Unhandled;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), settings.token)) {
      return R::Unhandled;
    }
    const std::string cookies = req.get_header_value("Cookie");
    const std::string wanted = std::string(kCookie) + "=";
    for (size_t at = 0; at < cookies.size();) {
      size_t end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      std::string part = cookies.substr(at, end - at);
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      if (part.rfind(wanted, 0) == 0 && sameSecret(part.substr(wanted.size()), settings.token)) {
        return R::Unhandled;
      }
      at = end + 1;
    }
    if (req.path == "/" && req.has_param("token") &&
        sameSecret(req.get_param_value("token"), settings.token)) {
      // Once: the cookie carries it from here on, and the address bar loses it.
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + settings.token +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      return R::Handled;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    return refuse(401, "a token is needed\n");
  }

  // Takes a viewer's place; false (and 503) when all are taken.
  bool admitViewer(httplib::Response& res) {
    if (++viewers > kMaxLiveViewers) {
      --viewers;
      res.status = 503;
      res.set_header("Retry-After", "10");
      res.set_content("too many viewers\n", "text/plain");
      return false;
    }
    return true;
  }

  void streamMjpeg(const httplib::Request& req, httplib::Response& res) {
    const char* type = "multipart/x-mixed-replace; boundary=frame";
    if (req.method == "HEAD") {
      res.set_header("Content-Type", type);
      return;
    }
    if (!admitViewer(res)) return;
    auto sent = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        type,
        [this, sent](size_t, httplib::DataSink& sink) {
          std::shared_ptr<const std::string> picture;
          {
            std::unique_lock<std::mutex> lock(jpegMutex);
            jpegReady.wait_for(lock, kViewerPoll,
                               [this, sent] { return stopping || jpegSeq > *sent; });
            if (stopping) return false;
            if (jpegSeq == *sent) return sink.is_writable();
            picture = jpeg;
            *sent = jpegSeq;
          }
          const std::string head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(picture->size()) + "\r\n\r\n";
          return sink.write(head.data(), head.size()) &&
                 sink.write(picture->data(), picture->size()) && sink.write("\r\n", 2);
        },
        [this](bool) { --viewers; });
  }

  void streamEvents(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.set_header("Content-Type", "text/event-stream");
      return;
    }
    if (!admitViewer(res)) return;
    uint64_t from;
    {
      std::lock_guard<std::mutex> lock(messageMutex);
      from = firstSeq + messages.size();
    }
    auto next = std::make_shared<uint64_t>(from);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, next](size_t, httplib::DataSink& sink) {
          std::string batch;
          {
            std::unique_lock<std::mutex> lock(messageMutex);
            messageReady.wait_for(lock, kViewerPoll, [this, next] {
              return stopping || firstSeq + messages.size() > *next;
            });
            if (stopping) return false;
            // A viewer that fell behind the messages held goes on from the oldest.
            if (*next < firstSeq) *next = firstSeq;
            for (; *next < firstSeq + messages.size() && batch.size() < 65536; ++*next) {
              batch += "data: " + messages[*next - firstSeq] + "\n\n";
            }
          }
          if (batch.empty()) return sink.write(": \n\n", 4);
          return sink.write(batch.data(), batch.size());
        },
        [this](bool) { --viewers; });
  }

  void eventFile(const httplib::Request& req, httplib::Response& res) {
    EventRecord event;
    const bool clip = req.matches[2] == "avi";
    if (!findEvent(req.matches[1], &event)) {
      res.status = 404;
      return;
    }
    auto in = std::make_shared<std::ifstream>(clip ? event.clipPath : event.picturePath,
                                              std::ios::binary);
    if (!*in) {
      res.status = 404;
      return;
    }
    in->seekg(0, std::ios::end);
    const size_t length = static_cast<size_t>(in->tellg());
    res.set_content_provider(length, clip ? "video/x-msvideo" : "image/jpeg",
                             [in](size_t offset, size_t size, httplib::DataSink& sink) {
                               char block[65536];
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(block,
                                        static_cast<std::streamsize>(std::min(size, sizeof block)));
                               const std::streamsize got = in->gcount();
                               return got > 0 && sink.write(block, static_cast<size_t>(got));
                             });
  }

  void routes() {
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "img-src 'self'; connect-src 'self'; media-src 'self'");
      res.set_content(livePage(), "text/html; charset=utf-8");
    });
    http.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(statusJson(), "application/json");
    });
    http.Get("/snapshot.jpg", [this](const httplib::Request&, httplib::Response& res) {
      std::shared_ptr<const std::string> picture;
      {
        std::lock_guard<std::mutex> lock(jpegMutex);
        picture = jpeg;
      }
      if (!picture) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("no frame yet\n", "text/plain");
        return;
      }
      res.set_content(*picture, "image/jpeg");
    });
    http.Get("/stream.mjpg", [this](const httplib::Request& req, httplib::Response& res) {
      streamMjpeg(req, res);
    });
    http.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      streamEvents(req, res);
    });
    http.Get(R"(/event/([0-9]{8}-[0-9]{6}-[0-9]{6}(?:-[0-9]+)?)\.(jpg|avi))",
             [this](const httplib::Request& req, httplib::Response& res) { eventFile(req, res); });
  }
};

LiveServer::LiveServer() : state_(std::make_unique<State>()) {}

LiveServer::~LiveServer() {
  stop();
}

bool LiveServer::start(const Settings& settings, std::string* error) {
  State& s = *state_;
  s.settings = settings;
  s.events = settings.events;
  s.http.new_task_queue = [] {
    return new httplib::ThreadPool(kMaxLiveViewers + kMaxLiveRequests);
  };
  s.http.set_read_timeout(5, 0);
  s.http.set_write_timeout(5, 0);
  s.http.set_keep_alive_timeout(5);
  s.http.set_keep_alive_max_count(100);
  s.http.set_payload_max_length(1024);
  s.routes();
  s.port = settings.port == 0
               ? s.http.bind_to_any_port(settings.address)
               : (s.http.bind_to_port(settings.address, settings.port) ? settings.port : -1);
  if (s.port <= 0) {
    *error = "cannot serve on " + settings.address + ":" + std::to_string(settings.port) + ": " +
             std::strerror(errno);
    return false;
  }
  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  s.encoder = std::thread([&s] { s.encodeLoop(); });
  return true;
}

std::string LiveServer::url() const {
  const std::string& a = state_->settings.address;
  const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(state_->port) + "/";
}

void LiveServer::publishFrame(const cv::Mat& annotated, int64_t frame, double timeMs,
                              const TargetTracker& tracker) {
  State& s = *state_;
  if (s.wantFrame.exchange(false)) {
    {
      std::lock_guard<std::mutex> lock(s.frameMutex);
      annotated.copyTo(s.pending);
      s.hasPending = true;
    }
    s.frameReady.notify_one();
  }
  const cv::Rect rect = tracker.getTargetRect();
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"type\":\"frame\",\"frame\":%" PRId64 ",\"status\":%" PRId32
                ",%s,\"match_level\":%" PRId32 ",\"time_ms\":%s}",
                frame, tracker.status, rectJson(rect).c_str(), tracker.matchLevel,
                jsonMs(timeMs).c_str());
  s.addMessage(text);
  std::lock_guard<std::mutex> lock(s.statusMutex);
  s.frame = frame;
  s.timeMs = timeMs;
  s.status = tracker.status;
  s.matchLevel = tracker.matchLevel;
  s.rect = rect;
  const int index = tracker.status >= 0 && tracker.status <= 2 ? tracker.status : 0;
  ++s.counts[index];
  const int64_t second = std::isfinite(timeMs) ? static_cast<int64_t>(timeMs / 1000) : 0;
  if (s.timeline.empty() || s.timeline.back().first != second) {
    s.timeline.push_back({second, {0, 0, 0}});
    while (s.timeline.size() > kTimelineSeconds) s.timeline.pop_front();
  }
  ++s.timeline.back().second[index];
  ++s.fpsFrames;
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - s.fpsSince).count();
  if (elapsed >= 1) {
    s.fps = s.fpsFrames / elapsed;
    s.fpsFrames = 0;
    s.fpsSince = now;
  }
}

void LiveServer::publishEvent(const EventChange& change) {
  State& s = *state_;
  if (change.kind == EventChange::kNone) return;
  const bool ended = change.kind == EventChange::kEnd;
  {
    std::lock_guard<std::mutex> lock(s.statusMutex);
    s.eventOpen = !ended;
    s.openEvent = change.event;
    if (ended) s.events.push_back(change.event);
  }
  s.addMessage(std::string("{\"type\":\"") + (ended ? "end" : "start") + "\"," +
               eventJson(change.event, ended) + "}");
}

void LiveServer::stop() {
  State& s = *state_;
  if (!s.listener.joinable()) return;
  {
    // Under each mutex, so that no waiter misses the flag between its check and its wait.
    std::lock_guard<std::mutex> a(s.frameMutex);
    std::lock_guard<std::mutex> b(s.jpegMutex);
    std::lock_guard<std::mutex> c(s.messageMutex);
    s.stopping = true;
  }
  s.frameReady.notify_all();
  s.jpegReady.notify_all();
  s.messageReady.notify_all();
  s.http.stop();
  s.listener.join();
  s.encoder.join();
}
