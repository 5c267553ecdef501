/*
 * Serves a running tracker's picture, status and events over HTTP. publishFrame() and
 * publishEvent() update the shared state and queue messages; an encoder thread turns a copied
 * frame into the newest JPEG when it has asked for one. A listener thread gives each accepted
 * connection a thread of its own, which reads one request, passes it through screen() and answers
 * it in serve(), where the two streams wait on condition variables for new data. Pictures,
 * messages, status and connections each have their own mutex, so a slow viewer does not hold up
 * the tracker. start() comes first, and stop() ends the threads before the state is freed.
 */
#include "tools/live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "tools/http_connection.h"
#include "tools/live_page.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCookie[] = "target_tracker_token";
// Counts timeline entries, one for each second that had frames, so gaps in the source make the
// timeline reach further back than five minutes.
constexpr int kTimelineSeconds = 300;
constexpr size_t kEventsShown = 24;
// How long a viewer's thread waits for something new before it looks whether to end.
constexpr auto kViewerPoll = std::chrono::milliseconds(500);

// A JSON number of milliseconds, as the CSV writes it; null when the source gave none.
std::string jsonMs(double ms) {
  const std::string text = formatMilliseconds(ms);
  return text.empty() ? "null" : text;
}

// Gives the members without braces, so that callers can splice them into a larger object. Four
// 11-character integers and 28 characters of names make 72 at most, well within the buffer.
std::string rectJson(const cv::Rect& r) {
  char text[128];
  std::snprintf(text, sizeof text, "\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d", r.x, r.y,
                r.width, r.height);
  return text;
}

// Members without braces, like rectJson(). While the event is open, its end frame and end time are
// null, and the frame counts, picture and clip are left out. The two links use the paths that
// serve() hands to eventFile().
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

// Tells an address from a name as written in a Host header, where IPv6 stands in brackets: "[::1]"
// passes, a bare "::1" does not. inet_pton() knows no brackets, so they are taken off first.
bool isIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  if (parseIpv4(host, &v4)) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         parseIpv6(host.substr(1, host.size() - 2), &v6);
}

bool endsWith(const std::string& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

std::string lower(std::string text) {
  // The cast matters: std::tolower() is undefined for negative values, which a plain char above
  // 127 can have.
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

// Decides by the name the client asked for, not by where the connection arrived, so a foreign name
// that merely resolves to this machine is refused. Comparison is in lower case, and a missing port
// is accepted.
bool hostIsServed(const std::string& hostHeader, const std::string& address, int port) {
  std::string host = lower(hostHeader);
  // The port, if any, follows the last colon outside brackets.
  const size_t colon = host.rfind(':');
  // A colon counts as the port's only after a bracketed address or when it is the sole one.
  // "[::1]:8080" splits into "[::1]" and "8080"; in "[::1]" a bracket follows the last colon, so
  // nothing is split; a bare "::1" stays whole and matches nothing below.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    const std::string portText = host.substr(colon + 1);
    // Compared as text, so "08080" does not pass for 8080.
    if (portText.empty() || portText.size() > 5 || portText != std::to_string(port)) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  in6_addr v6;
  const bool v6Address = parseIpv6(address, &v6);
  const std::string served = v6Address ? "[" + lower(address) + "]" : lower(address);
  // These loopback names are accepted whatever address the server is bound to.
  for (const char* name :
       {"localhost", "localhost.", "ip6-localhost", "ip6-loopback", "127.0.0.1", "[::1]"}) {
    if (host == name) return true;
  }
  if (host == served) return true;
  // Bound to every interface, the server cannot tell which of the machine's addresses a client
  // used, so any IP literal will do. Host names still have to be in the list above.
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
  // The last block is usually short: read() then reports failure although gcount() is above zero,
  // and those bytes still count.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<size_t>(in.gcount()));
    // Two bytes beyond the maximum leave room for a line ending of CR and LF. A longer text stays
    // too long after both are removed, so the rest of the file need not be read.
    if (text.size() > kMaxTokenBytes + 2) break;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // The token is written unescaped into a Set-Cookie header, where a semicolon would end the
  // value. Spaces and control characters fail too, so a second line in the file makes the token
  // invalid.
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

// Walks the full longer length and gathers differences instead of returning at the first one, so
// the time taken does not tell how many leading characters agree. Unequal lengths start `differ`
// at 1, which no later step can clear.
bool sameSecret(const std::string& a, const std::string& b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    differ |= x ^ y;
  }
  return differ == 0;
}

// Apart from stop(), no method here holds two of these mutexes at once; keeping it so avoids
// deadlocks. `settings` and `port` are written before the threads start and need no lock.
struct LiveServer::State {
  Settings settings;
  int port = 0;
  int listenFd = -1;
  std::thread listener, encoder;
  std::atomic<bool> stopping{false};
  // Open streams of both kinds. The encoder reads it without a lock to choose its pace.
  std::atomic<int> viewers{0};

  // The connections being served, each on a thread of its own, for stop() to end.
  std::mutex connectionMutex;
  std::condition_variable connectionsDone;
  // Entries belong to their connection threads, which remove and delete them under
  // connectionMutex. A pointer taken from here is good only while that mutex is held.
  std::vector<HttpConnection*> connections;

  // The frame handed to the encoder; the frame path copies one only when wantFrame is set.
  std::mutex frameMutex;
  std::condition_variable frameReady;
  cv::Mat pending;
  bool hasPending = false;
  // Starts true, so the very first frame is encoded and /snapshot.jpg has a picture even when
  // nobody watches.
  std::atomic<bool> wantFrame{true};

  // The newest JPEG, shared by every viewer that sends it.
  std::mutex jpegMutex;
  std::condition_variable jpegReady;
  // The encoder replaces the pointer and never changes the bytes, so a viewer still sending an
  // older picture keeps it alive through its own reference.
  std::shared_ptr<const std::string> jpeg;
  // Zero means no picture yet. Viewers start from zero as well, so a new one gets the current
  // picture without waiting for the next.
  uint64_t jpegSeq = 0;

  // The messages of /events: number firstSeq is messages.front().
  std::mutex messageMutex;
  std::condition_variable messageReady;
  std::deque<std::string> messages;
  uint64_t firstSeq = 1;

  // What /status.json tells.
  std::mutex statusMutex;
  // Stays -1 until the first frame is published; statusJson() then gives null for the time.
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

  // Dropping the oldest message raises firstSeq by one, so the remaining ones keep their numbers:
  // with 1 to N held, adding N + 1 leaves 2 to N + 1. Waiters are notified after the lock is
  // released, so they do not wake only to block on it.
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

  // One round waits for a frame, takes it, encodes it without a lock, publishes it, sleeps out the
  // period and then asks for the next. Frames arriving in between are not copied, which bounds the
  // cost of encoding however fast the tracker runs.
  void encodeLoop() {
    auto nextAt = Clock::now();
    std::vector<uchar> bytes;
    while (true) {
      cv::Mat picture;
      {
        std::unique_lock<std::mutex> lock(frameMutex);
        frameReady.wait(lock, [this] { return hasPending || stopping; });
        if (stopping) return;
        // Leaves an empty matrix in `pending`, so the next copyTo() allocates its own buffer and
        // cannot write into the picture being encoded.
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
      // Adding to nextAt keeps a steady rate, and this line stops lost time from being made up in
      // a burst. At 25 frames per second the period is 40 ms: a picture ready 10 ms after the last
      // mark waits 30 ms more, one ready after 50 ms moves the mark to now.
      if (nextAt < Clock::now()) nextAt = Clock::now();
      std::unique_lock<std::mutex> lock(frameMutex);
      // The predicate looks at `stopping` alone, so a new viewer does not cut the wait short;
      // after a pause without viewers the faster pace begins up to a second later.
      frameReady.wait_until(lock, nextAt, [this] { return stopping.load(); });
      if (stopping) return;
      wantFrame = true;
    }
  }

  // Holds statusMutex throughout, so the frame, counts, timeline and events belong to the same
  // moment.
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
      // The status with the most frames in that second. Motion wins its ties, and no target wins a
      // tie with template: {3, 3, 1} gives 1, {2, 1, 2} gives 0 and {2, 1, 5} gives 2.
      const int most = c[1] >= c[0] && c[1] >= c[2] ? 1 : c[2] > c[0] ? 2 : 0;
      out += (i ? "," : "") + std::to_string(most);
    }
    out += "],\"open_event\":";
    out += eventOpen ? "{" + eventJson(openEvent, false) + "}" : "null";
    out += ",\"events\":[";
    // With 30 events and 24 shown, the list starts at index 6. Older events stay reachable by name
    // through findEvent().
    const size_t first = events.size() > kEventsShown ? events.size() - kEventsShown : 0;
    for (size_t i = first; i < events.size(); ++i) {
      out += (i > first ? ",{" : "{") + eventJson(events[i], true) + "}";
    }
    return out + "]}\n";
  }

  // The event of `name`, looked up among those recorded: the request's text is never part of
  // a path.
  bool findEvent(const std::string& name, EventRecord* event) {
    // The record is copied out under the lock because publishEvent() may grow the vector and move
    // its elements while the caller is reading files.
    std::lock_guard<std::mutex> lock(statusMutex);
    for (const EventRecord& e : events) {
      if (e.name == name) {
        *event = e;
        return true;
      }
    }
    return false;
  }

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // A value of the query, percent-decoded; empty when it has none.
  static std::string queryValue(const std::string& query, const std::string& name) {
    // The first parameter of that name wins. After the last part `at` becomes size + 1, which ends
    // the loop; an empty query gets one pass over an empty part.
    for (size_t at = 0; at <= query.size();) {
      size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const std::string part = query.substr(at, end - at);
      if (part.rfind(name + "=", 0) == 0) {
        std::string value;
        for (size_t i = name.size() + 1; i < part.size(); ++i) {
          // "%41" becomes "A", while a cut-off or non-hex sequence such as "%4" is kept as
          // written. A plus sign is not turned into a space.
          if (part[i] == '%' && i + 2 < part.size() && std::isxdigit(part[i + 1]) &&
              std::isxdigit(part[i + 2])) {
            value += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            value += part[i];
          }
        }
        return value;
      }
      at = end + 1;
    }
    return "";
  }

  // The refusals that come before any path is served: method, target, Host, token. True when
  // the request may go on.
  bool screen(const HttpRequest& req, HttpConnection& c) {
    const bool head = req.method == "HEAD";
    // Always returns false, so `return refuse(...)` both answers the request and stops it.
    const auto refuse = [&](int code, const char* text, const Fields& fields = {}) {
      c.reply(code, "text/plain", text, head, fields);
      return false;
    };
    if (req.method != "GET" && !head) {
      return refuse(405, "only GET and HEAD\n", {{"Allow", "GET, HEAD"}});
    }
    if (req.target.empty() || req.target[0] != '/') return refuse(400, "a path from / only\n");
    // Exactly one Host field is required, as with two it would be unclear which one was meant.
    if (req.count("host") != 1 || !hostIsServed(req.field("host"), settings.address, port)) {
      return refuse(403, "this server answers only to its own address\n");
    }
    if (req.hasBody) return refuse(413, "no body here\n");
    // With no token configured, the checks above are the only ones.
    if (settings.token.empty()) return true;
    const std::string auth = req.field("authorization");
    if (auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), settings.token)) return true;
    const std::string cookies = req.field("cookie");
    const std::string wanted = std::string(kCookie) + "=";
    // Splits the header at semicolons: "a=1; b=2" gives "a=1" and " b=2", whose leading space is
    // trimmed. A cookie of the right name with a wrong value does not end the search.
    for (size_t at = 0; at < cookies.size();) {
      size_t end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      std::string part = cookies.substr(at, end - at);
      while (!part.empty() && part.front() == ' ') part.erase(0, 1);
      if (part.rfind(wanted, 0) == 0 && sameSecret(part.substr(wanted.size()), settings.token)) {
        return true;
      }
      at = end + 1;
    }
    // The query is looked at for the start page alone; other paths need the header or the cookie.
    // The page's image and event stream cannot set an Authorization header, so in a browser the
    // cookie is what lets them through.
    const std::string given = req.path == "/" ? queryValue(req.query, "token") : "";
    if (!given.empty() && sameSecret(given, settings.token)) {
      // Once: the cookie carries it from here on, and the address bar loses it.
      c.reply(303, "text/plain", "", head,
              {{"Location", "/"},
               {"Set-Cookie", std::string(kCookie) + "=" + settings.token +
                                  "; HttpOnly; SameSite=Strict; Path=/"}});
      // False although the token was right: the redirect is the whole reply, and the browser comes
      // back with the cookie.
      return false;
    }
    return refuse(401, "a token is needed\n", {{"WWW-Authenticate", "Bearer"}});
  }

  // Takes a viewer's place; false (and 503) when all are taken. leaveViewer() gives it back.
  bool admitViewer(HttpConnection& c, bool head) {
    // Counts first and checks afterwards, in one atomic step. Checking first would let two threads
    // both take the last place.
    if (++viewers > kMaxLiveViewers) {
      --viewers;
      c.reply(503, "text/plain", "too many viewers\n", head, {{"Retry-After", "10"}});
      return false;
    }
    return true;
  }

  void streamMjpeg(HttpConnection& c, bool head) {
    const char* type = "multipart/x-mixed-replace; boundary=frame";
    // A HEAD request ends here, before admitViewer(), so it takes no viewer's place. The same
    // holds in streamEvents().
    if (head) {
      c.write(HttpConnection::head(200, type, -1, {}));
      return;
    }
    if (!admitViewer(c, false)) return;
    uint64_t sent = 0;
    bool open = c.write(HttpConnection::head(200, type, -1, {}));
    while (open) {
      std::shared_ptr<const std::string> picture;
      {
        std::unique_lock<std::mutex> lock(jpegMutex);
        jpegReady.wait_for(lock, kViewerPoll, [&] { return stopping || jpegSeq > sent; });
        if (stopping) break;
        // The wait timed out with nothing new. Going round again is what lets an idle viewer's
        // thread notice `stopping`.
        if (jpegSeq == sent) continue;
        // Takes the newest picture, not the next in line: a viewer that last sent number 5 when 9
        // is current goes straight to 9. Only the pointer is copied under the lock, and the writes
        // below happen outside it.
        picture = jpeg;
        sent = jpegSeq;
      }
      const std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(picture->size()) + "\r\n\r\n";
      open = c.write(part) && c.write(*picture) && c.write("\r\n", 2);
    }
    // Reached both when a write fails and when the server stops, so the place is given back either
    // way. An early return from the loop would lose it for good.
    --viewers;
  }

  void streamEvents(HttpConnection& c, bool head) {
    const std::string top = HttpConnection::head(200, "text/event-stream", -1, {});
    if (head) {
      c.write(top);
      return;
    }
    if (!admitViewer(c, false)) return;
    uint64_t next;
    {
      std::lock_guard<std::mutex> lock(messageMutex);
      // The number the next message will get: with firstSeq 11 and 5 messages held, it is 16. A
      // new viewer therefore gets no backlog. It is taken before the response head is written, so
      // messages added during that write are still sent.
      next = firstSeq + messages.size();
    }
    bool open = c.write(top);
    while (open) {
      std::string batch;
      {
        std::unique_lock<std::mutex> lock(messageMutex);
        messageReady.wait_for(lock, kViewerPoll,
                              [&] { return stopping || firstSeq + messages.size() > next; });
        if (stopping) break;
        // A viewer that fell behind the messages held goes on from the oldest.
        if (next < firstSeq) next = firstSeq;
        // A batch stops growing once it reaches 65536 bytes. The rest goes out in the next round,
        // whose wait ends at once because messages are still left.
        for (; next < firstSeq + messages.size() && batch.size() < 65536; ++next) {
          batch += "data: " + messages[next - firstSeq] + "\n\n";
        }
      }
      // A comment line now and then finds a viewer that has gone.
      open = c.write(batch.empty() ? std::string(": \n\n") : batch);
    }
    --viewers;
  }

  // `name` is the request path without its 7-character "/event/" and 4-character extension, so
  // "/event/ab.jpg" gives "ab". An unknown event and a file that cannot be opened get the same
  // 404.
  void eventFile(HttpConnection& c, const std::string& name, bool clip, bool head) {
    EventRecord event;
    std::ifstream in;
    if (findEvent(name, &event))
      in.open(clip ? event.clipPath : event.picturePath, std::ios::binary);
    if (!in.is_open() || !in) {
      c.reply(404, "text/plain", "no such event\n", head);
      return;
    }
    // The length is found by seeking to the end, and the stream must be set back to the start
    // before the body is read.
    in.seekg(0, std::ios::end);
    const long long length = static_cast<long long>(in.tellg());
    in.seekg(0);
    // For HEAD the header still carries the file's real length, but no body follows.
    if (!c.write(HttpConnection::head(200, clip ? "video/x-msvideo" : "image/jpeg", length, {})) ||
        head) {
      return;
    }
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
      if (!c.write(block, static_cast<size_t>(in.gcount()))) return;
    }
  }

  // One connection, from its request to its reply.
  void serve(HttpConnection& c) {
    HttpRequest req;
    // Where no request could be read, the method is unknown, so those replies are sent as for GET,
    // with a body.
    switch (c.readRequest(&req)) {
      case HttpConnection::Read::kGone:
        return;
      case HttpConnection::Read::kTooLarge:
        c.reply(431, "text/plain", "the request's head is too large\n", false);
        return;
      case HttpConnection::Read::kBad:
        c.reply(400, "text/plain", "not an HTTP request\n", false);
        return;
      case HttpConnection::Read::kRequest:
        break;
    }
    if (!screen(req, c)) return;
    const bool head = req.method == "HEAD";
    if (req.path == "/") {
      // The policy has to match the page: its script and style are inline, and pictures, fetches
      // and the event stream come from this server. A page that loads from elsewhere would need
      // this header changed too.
      c.reply(200, "text/html; charset=utf-8", livePage(), head,
              {{"Content-Security-Policy",
                "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                "img-src 'self'; connect-src 'self'; media-src 'self'"}});
    } else if (req.path == "/status.json") {
      c.reply(200, "application/json", statusJson(), head);
    } else if (req.path == "/snapshot.jpg") {
      std::shared_ptr<const std::string> picture;
      {
        std::lock_guard<std::mutex> lock(jpegMutex);
        picture = jpeg;
      }
      // Sent outside jpegMutex, so a slow client does not block the encoder.
      if (picture) {
        c.reply(200, "image/jpeg", *picture, head);
      } else {
        c.reply(503, "text/plain", "no frame yet\n", head, {{"Retry-After", "1"}});
      }
    } else if (req.path == "/stream.mjpg") {
      streamMjpeg(c, head);
    } else if (req.path == "/events") {
      streamEvents(c, head);
    } else if (req.path.rfind("/event/", 0) == 0 && req.path.size() > 11 &&
               (endsWith(req.path, ".jpg") || endsWith(req.path, ".avi"))) {
      // The name is only compared with those of the events recorded.
      eventFile(c, req.path.substr(7, req.path.size() - 11), endsWith(req.path, ".avi"), head);
    } else {
      c.reply(404, "text/plain", "no such page\n", head);
    }
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      // stop() has no way to wake this call, so the 200 ms timeout is what brings the loop back to
      // its check of `stopping`.
      if (poll(&p, 1, 200) <= 0) continue;
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::unique_lock<std::mutex> lock(connectionMutex);
      if (connections.size() >= static_cast<size_t>(kMaxLiveConnections)) {
        // The lock is not needed for the refusal. The send neither waits for a slow client nor
        // raises SIGPIPE for one that has gone, so the listener keeps accepting; 12 is the length
        // of "server busy\n".
        lock.unlock();
        // No thread for it: the answer goes out at once, or not at all.
        const std::string busy =
            HttpConnection::head(503, "text/plain", 12, {{"Retry-After", "10"}}) + "server busy\n";
        (void)!send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        continue;
      }
      auto* connection = new HttpConnection(fd);
      // Listed before its thread starts, so stop() cannot overlook a connection that is just
      // beginning.
      connections.push_back(connection);
      lock.unlock();
      std::thread([this, connection] {
        serve(*connection);
        connection->close();
        // The last use of the server's state: stop() may free it once the list is empty.
        std::lock_guard<std::mutex> done(connectionMutex);
        connections.erase(std::find(connections.begin(), connections.end(), connection));
        // Erased and deleted under one lock, so stop(), which aborts connections under the same
        // mutex, never meets a deleted one.
        delete connection;
        connectionsDone.notify_all();
      }).detach();
    }
  }

  // Listens on address:port; the port bound, or -1 with errno set.
  int listenOn(const std::string& address, int wanted) {
    sockaddr_storage storage{};
    socklen_t size;
    in6_addr v6;
    const bool ipv6 = inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = v6;
      a->sin6_port = htons(static_cast<uint16_t>(wanted));
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
        // inet_pton() leaves errno alone when the text is no address; setting it gives start() a
        // reason to report.
        errno = EINVAL;
        return -1;
      }
      a->sin_port = htons(static_cast<uint16_t>(wanted));
      size = sizeof *a;
    }
    listenFd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // The chain ends at the first failing call, which leaves its errno for start(). The socket
    // stays open on failure, and start() closes it. SO_REUSEADDR lets a restarted server bind
    // while old connections still linger.
    if (listenFd < 0 || setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        // [::] serves IPv6 only: the address given and no other.
        (ipv6 && setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        bind(listenFd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        listen(listenFd, 128) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      return -1;
    }
    // Read back from the socket because a wanted port of 0 lets the system choose one.
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
};

LiveServer::LiveServer() : state_(std::make_unique<State>()) {}

// Needed even after a plain run: destroying a joinable std::thread ends the program, and detached
// connection threads still use the state.
LiveServer::~LiveServer() {
  stop();
}

// Call it once per object: stop() sets `stopping` and nothing clears it. On failure no thread has
// been started and stop() does nothing.
bool LiveServer::start(const Settings& settings, std::string* error) {
  State& s = *state_;
  s.settings = settings;
  s.events = settings.events;
  s.port = s.listenOn(settings.address, settings.port);
  if (s.port <= 0) {
    const std::string where = settings.address.find(':') != std::string::npos
                                  ? "[" + settings.address + "]"
                                  : settings.address;
    *error = "cannot serve on " + where + ":" + std::to_string(settings.port) + ": " +
             std::strerror(errno);
    // Closed only after the message has been built from errno, which close() could change.
    if (s.listenFd >= 0) close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  s.listener = std::thread([&s] { s.acceptLoop(); });
  s.encoder = std::thread([&s] { s.encodeLoop(); });
  return true;
}

std::string LiveServer::url() const {
  const std::string& a = state_->settings.address;
  const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  // Uses the port actually bound, which differs from the one in the settings when that was 0.
  return "http://" + host + ":" + std::to_string(state_->port) + "/";
}

void LiveServer::publishFrame(const cv::Mat& annotated, int64_t frame, double timeMs,
                              const TargetTracker& tracker) {
  State& s = *state_;
  // Tests and clears the flag in one step, so each request of the encoder costs one copy and other
  // frames cost none.
  if (s.wantFrame.exchange(false)) {
    {
      std::lock_guard<std::mutex> lock(s.frameMutex);
      // A deep copy, so the caller may draw on or reuse its picture as soon as this returns.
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
  // Every frame gets a message even when its picture is not encoded, so viewers see more status
  // updates than pictures.
  s.addMessage(text);
  std::lock_guard<std::mutex> lock(s.statusMutex);
  s.frame = frame;
  s.timeMs = timeMs;
  s.status = tracker.status;
  s.matchLevel = tracker.matchLevel;
  s.rect = rect;
  // A status outside 0 to 2 is counted as no target, while the message and s.status keep the
  // original value.
  const int index = tracker.status >= 0 && tracker.status <= 2 ? tracker.status : 0;
  ++s.counts[index];
  const int64_t second = std::isfinite(timeMs) ? static_cast<int64_t>(timeMs / 1000) : 0;
  // 61999 ms falls into second 61; a time that is not finite goes to second 0. Only the last entry
  // is compared, so a source that jumps back in time opens a new entry, and seconds without frames
  // get none.
  if (s.timeline.empty() || s.timeline.back().first != second) {
    s.timeline.push_back({second, {0, 0, 0}});
    while (s.timeline.size() > kTimelineSeconds) s.timeline.pop_front();
  }
  ++s.timeline.back().second[index];
  ++s.fpsFrames;
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - s.fpsSince).count();
  // Measured by the clock, not by the source's times, so it shows how fast frames are processed:
  // 26 frames in 1.04 s give 25. The last value stays when frames stop coming.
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
  // Sent after the status is updated, because the page answers this message by fetching
  // status.json and must find the change there.
  s.addMessage(std::string("{\"type\":\"") + (ended ? "end" : "start") + "\"," +
               eventJson(change.event, ended) + "}");
}

void LiveServer::stop() {
  State& s = *state_;
  // Covers a server that never started and a second call, since the listener is no longer joinable
  // after the first.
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
  // Joined before the connections are ended, so none can be added to the list afterwards. The
  // listening socket is closed only once its thread no longer polls it.
  s.listener.join();
  s.encoder.join();
  close(s.listenFd);
  // Viewers see the flag within kViewerPoll; a connection still waiting on its client is cut.
  std::unique_lock<std::mutex> lock(s.connectionMutex);
  for (HttpConnection* c : s.connections) c->abort();
  // The wait releases connectionMutex, which the connection threads need to remove themselves.
  // They are detached, so an empty list is the sign that the state may be freed.
  s.connectionsDone.wait(lock, [&s] { return s.connections.empty(); });
}
