// The live view of a replay over HTTP: a page, the annotated video as MJPEG, the latest
// picture, the status as JSON, the rows and events as Server-Sent Events, and the event
// folder's clips and pictures.
#ifndef TARGET_TRACKER_TOOLS_LIVE_SERVER_H_
#define TARGET_TRACKER_TOOLS_LIVE_SERVER_H_

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tools/event_recorder.h"
#include "tracker/target_tracker.h"

// Viewers at once, of /stream.mjpg and /events together; the next one gets 503.
constexpr int kMaxLiveViewers = 64;
// Connections at once, each served on a thread of its own; the next one gets 503 at once.
constexpr int kMaxLiveConnections = 128;
// Messages of /events held for viewers that fall behind; one that falls further skips ahead.
constexpr size_t kLiveMessagesHeld = 2048;
// The JPEG quality of /stream.mjpg and /snapshot.jpg.
constexpr int kLiveJpegQuality = 80;

// Whether `address` is an IPv4 literal (dotted quad) or an IPv6 one (without brackets).
bool isIpAddress(const std::string& address);

// Whether `address` is 127.0.0.1 or ::1, where the live view is served without a token. Every
// other address needs one, also the rest of 127.0.0.0/8, which another program of this machine
// may be relaying.
bool isLocalOnlyAddress(const std::string& address);

// Whether a request's Host header names what is served: `address` (the literal served, bare
// or in brackets for IPv6) or a loopback name (localhost, localhost., ip6-localhost,
// ip6-loopback, 127.0.0.1, [::1]), with no port or `port`. For a wildcard bind (0.0.0.0 or ::)
// any IP literal too, since a rebinding attack comes under a name.
bool hostIsServed(const std::string& host, const std::string& address, int port);

// The token's bounds, in bytes.
constexpr size_t kMinTokenBytes = 16;
constexpr size_t kMaxTokenBytes = 4096;

// Reads the secret of --serve-token FILE: one line (a final line feed is dropped) of
// kMinTokenBytes to kMaxTokenBytes visible ASCII characters other than ; , " and \, which a
// cookie can carry. False with *error one line naming the file, never its content.
bool readServeToken(const std::string& path, std::string* token, std::string* error);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b);

// Serving runs on threads of its own, one a connection (HttpConnection: one request each, its
// head bounded in bytes, lines and time): the frame path only copies a picture now and then and
// appends a short message, and a slow, stalled or departed viewer holds only its own thread.
//
// Thread safety: start(), stop() and the publish operations are called by one thread (the
// frame path); the server's threads are internal.
class LiveServer {
 public:
  struct Settings {
    std::string address;              // an IP literal
    int port = 0;                     // 0: a free port
    std::string token;                // empty: no token asked for (loopback binds only)
    double fps = 25;                  // the stream's highest frame rate: the source's
    std::vector<EventRecord> events;  // the events folder's events so far
  };

  LiveServer();
  ~LiveServer();  // stops
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Binds and starts serving; false with *error one line saying why when it cannot bind.
  bool start(const Settings& settings, std::string* error);
  // "http://ADDR:PORT/" with the port bound, brackets around an IPv6 address.
  std::string url() const;
  // The frame just annotated and the cycle's outcome, as its CSV row has it.
  void publishFrame(const cv::Mat& annotated, int64_t frame, double timeMs,
                    const TargetTracker& tracker);
  // An event's start or end.
  void publishEvent(const EventChange& change);
  // Ends every connection and joins the threads; also done by the destructor.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // TARGET_TRACKER_TOOLS_LIVE_SERVER_H_
