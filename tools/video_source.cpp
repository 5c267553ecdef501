#include "tools/video_source.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/ffmpeg_log.h"

extern "C" {
#include <libavformat/version.h>
}

namespace {

struct Scheme {
  const char* name;
  const char* port;  // the default port of a TCP protocol; nullptr for datagram ones
};

const Scheme kSchemes[] = {
    {"http", "80"},   {"https", "443"}, {"rtsp", "554"},  {"rtsps", "322"},
    {"rtmp", "1935"}, {"rtmps", "443"}, {"rtmpt", "80"},  {"rtmpts", "443"},
    {"rtp", nullptr}, {"srt", nullptr}, {"tcp", nullptr}, {"tls", nullptr},
    {"udp", nullptr}, {"mmsh", "80"},   {"mmst", "1755"}, {"ftp", "21"},
};

std::string schemeOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : "";
}

const Scheme* findScheme(const std::string& name) {
  for (const Scheme& s : kSchemes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string cannotOpen(const std::string& video, const std::string& reason) {
  return "cannot open video '" + hideCredentials(video) + "': " + reason;
}

struct UrlParts {
  std::string host, port, path;
  bool hasUser = false;
};

// scheme://[user@]host[:port][/path], host possibly in brackets (IPv6).
UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  const size_t start = url.find("://") + 3;
  const size_t pathStart = url.find_first_of("/?", start);
  std::string authority =
      url.substr(start, pathStart == std::string::npos ? std::string::npos : pathStart - start);
  parts.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (parts.path[0] == '?') parts.path = "/" + parts.path;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = authority.substr(at + 1);
    parts.hasUser = true;
  }
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      parts.port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) parts.port = authority.substr(colon + 1);
  }
  return parts;
}

// Connects to host:port within a few seconds; the socket, or -1 with *reason set.
int connectTo(const UrlParts& parts, std::string* reason) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  if (gai != 0) {
    *reason = "unknown host '" + parts.host + "' (" + gai_strerror(gai) + ")";
    return -1;
  }
  int err = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        err = ETIMEDOUT;
        if (poll(&p, 1, 5000) == 1) {
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
      if (err != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  freeaddrinfo(found);
  if (fd < 0) *reason = std::strerror(err);
  return fd;
}

// The head of what an HTTP server answers to the request that FFmpeg sends first: the same
// headers, the same Host (with the port when the URL gives one) and, as FFmpeg, no
// credentials until a challenge asks for them. Empty if no answer came.
std::string httpAnswerHead(int fd, const UrlParts& parts, bool portGiven) {
  const std::string request = "GET " + parts.path +
                              " HTTP/1.1\r\n"
                              "User-Agent: Lavf/" AV_STRINGIFY(LIBAVFORMAT_VERSION) "\r\n"
                              "Accept: */*\r\n"
                              "Range: bytes=0-\r\n"
                              "Connection: close\r\n"
                              "Host: " +
                              (parts.host.find(':') != std::string::npos ? "[" + parts.host + "]"
                                                                         : parts.host) +
                              (portGiven ? ":" + parts.port : "") +
                              "\r\n"
                              "Icy-MetaData: 1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "";
  std::string reply;
  char buffer[512];
  while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 8192) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, n);
  }
  return reply;
}

bool hasHeader(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\n" + name + ":") != std::string::npos;
}

// Why FFmpeg could not open a network URL: what FFmpeg met, or else found by connecting once
// more.
std::string networkFailure(const std::string& url) {
  // FFmpeg's own HTTP error, after any authentication it did.
  const std::string httpError = ffmpegNotes().httpError;
  if (!httpError.empty()) return "the server answered " + httpError;
  const std::string scheme = schemeOf(url);
  const Scheme* s = findScheme(scheme);
  // Datagrams give nothing to connect to: the stream either comes or does not.
  if (s->port == nullptr && scheme != "tcp" && scheme != "tls") return "no video arrived";
  UrlParts parts = splitUrl(url);
  if (parts.host.empty()) return "the URL names no host";
  const bool portGiven = !parts.port.empty();
  if (parts.port.empty()) parts.port = s->port != nullptr ? s->port : "";
  if (parts.port.empty()) return "the URL names no port";
  std::string reason;
  const int fd = connectTo(parts, &reason);
  if (fd < 0) return reason;
  if (scheme == "http") {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string head = httpAnswerHead(fd, parts, portGiven);
    close(fd);
    const std::string status = head.substr(0, head.find_first_of("\r\n"));
    // "HTTP/1.1 404 Not Found": what follows the version, when it is not a success.
    const size_t space = status.find(' ');
    if (status.rfind("HTTP/", 0) == 0 && space != std::string::npos &&
        status.compare(space + 1, 1, "2") != 0) {
      // A challenge that FFmpeg answered with the URL's credentials, and then met no HTTP error.
      const bool challenged = status.compare(space + 1, 3, "401") == 0 &&
                              hasHeader(head, "www-authenticate") && parts.hasUser;
      if (!challenged) return "the server answered " + status.substr(space + 1);
    }
    return "the server sent no video that FFmpeg can read";
  }
  close(fd);
  return "the server sent no video that FFmpeg can read";
}

std::string timeoutText(int seconds) {
  return "nothing came within " + std::to_string(seconds) + " s (--timeout)";
}

// Opens `name` with FFmpeg, giving up after `timeoutSeconds` without data. False with
// *timedOut set when the time ran out.
bool openWithFfmpeg(const std::string& name, int timeoutSeconds, cv::VideoCapture* capture,
                    bool* timedOut) {
  // Read once, at the first open: the user's own value as it was before the tool's.
  static const std::string userOptions = [] {
    const char* value = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
    return std::string(value != nullptr ? value : "");
  }();
  setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS",
         ffmpegCaptureOptions(userOptions.empty() ? nullptr : userOptions.c_str(), timeoutSeconds)
             .c_str(),
         1);
  const int ms = timeoutSeconds * 1000;
  clearFfmpegNotes();
  const auto start = std::chrono::steady_clock::now();
  // OpenCV's own bounds of the open and of each read, over FFmpeg's interrupt callback; with
  // rw_timeout FFmpeg also ends a read that gets no data.
  const bool opened =
      capture->open(name, cv::CAP_FFMPEG,
                    {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, ms, cv::CAP_PROP_READ_TIMEOUT_MSEC, ms});
  *timedOut = !opened && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms);
  return opened;
}

}  // namespace

bool isNetworkUrl(const std::string& video) {
  return findScheme(schemeOf(video)) != nullptr;
}

std::string networkSchemes() {
  std::string list;
  for (const Scheme& s : kSchemes) list += std::string(list.empty() ? "" : ", ") + s.name;
  return list;
}

std::string hideCredentials(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", from)) {
    const size_t start = mark + 3;
    // The authority ends where the path, the query or the surrounding text begins.
    const size_t end = text.find_first_of("/?#'\" \t\r\n<>", start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    const size_t at = text.rfind('@', stop == 0 ? 0 : stop - 1);
    out += text.substr(from, start - from);
    from = start;
    if (at == std::string::npos || at < start || at >= stop) continue;
    const size_t colon = text.find(':', start);
    out += colon < at ? text.substr(start, colon - start) + ":***" : std::string("***");
    from = at;
  }
  return out + text.substr(from);
}

std::string ffmpegCaptureOptions(const char* userOptions, int timeoutSeconds) {
  // Microseconds; options are "key;value" pairs joined by "|".
  const std::string timeout =
      "rw_timeout;" + std::to_string(static_cast<int64_t>(timeoutSeconds) * 1000000);
  if (userOptions == nullptr || *userOptions == '\0') return "rtsp_flags;prefer_tcp|" + timeout;
  return timeout + "|" + userOptions;
}

bool openVideo(const std::string& video, int timeoutSeconds, cv::VideoCapture* capture,
               std::string* error) {
  bool timedOut = false;
  if (isNetworkUrl(video)) {
    if (openWithFfmpeg(video, timeoutSeconds, capture, &timedOut)) return true;
    *error = cannotOpen(video, timedOut ? timeoutText(timeoutSeconds) : networkFailure(video));
    return false;
  }
  struct stat st;
  if (stat(video.c_str(), &st) != 0) {
    const std::string scheme = schemeOf(video);
    if (!scheme.empty() && errno == ENOENT) {
      *error =
          cannotOpen(video, "'" + scheme + "' is not a network protocol that the tool reads (" +
                                networkSchemes() + ")");
    } else {
      *error = cannotOpen(video, errno == ENOENT ? "no such file" : std::strerror(errno));
    }
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = cannotOpen(video, "it is a folder");
    return false;
  }
  // FFmpeg would not say why it cannot read the file; opening it here does.
  const int fd = open(video.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = cannotOpen(video, std::strerror(errno));
    return false;
  }
  close(fd);
  // "file:" keeps FFmpeg from reading a name such as "concat:a|b" or "pipe:0" as a protocol.
  if (openWithFfmpeg("file:" + video, timeoutSeconds, capture, &timedOut)) return true;
  *error = cannotOpen(video,
                      timedOut ? timeoutText(timeoutSeconds) : "not a video that FFmpeg can read");
  return false;
}

bool openCamera(int index, cv::VideoCapture* capture, std::string* error) {
  const std::string device = "/dev/video" + std::to_string(index);
  const std::string name = "cannot open camera " + std::to_string(index) + " (" + device + "): ";
  if (access(device.c_str(), F_OK) != 0) {
    *error = name + "no such device";
    return false;
  }
  if (access(device.c_str(), R_OK | W_OK) != 0) {
    *error = name + std::strerror(errno);
    return false;
  }
  if (capture->open(index, cv::CAP_V4L2)) return true;
  *error = name + "the V4L2 backend could not open it (busy, or not a camera)";
  return false;
}
