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
#include <cstring>
#include <string>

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
  return "cannot open video '" + video + "': " + reason;
}

struct UrlParts {
  std::string host, port, path;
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
  if (at != std::string::npos) authority = authority.substr(at + 1);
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

// The status line an HTTP server gives for `parts`, without its line end; empty if none came.
std::string httpStatus(int fd, const UrlParts& parts) {
  const std::string request = "GET " + parts.path + " HTTP/1.0\r\nHost: " + parts.host +
                              "\r\nUser-Agent: target-tracker-replay\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "";
  std::string reply;
  char buffer[512];
  while (reply.find('\n') == std::string::npos && reply.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, n);
  }
  const size_t end = reply.find_first_of("\r\n");
  return end == std::string::npos ? "" : reply.substr(0, end);
}

// Why FFmpeg could not open a network URL, found by connecting once more.
std::string networkFailure(const std::string& url) {
  const std::string scheme = schemeOf(url);
  const Scheme* s = findScheme(scheme);
  // Datagrams give nothing to connect to: the stream either comes or does not.
  if (s->port == nullptr && scheme != "tcp" && scheme != "tls") return "no video arrived";
  UrlParts parts = splitUrl(url);
  if (parts.host.empty()) return "the URL names no host";
  if (parts.port.empty()) parts.port = s->port != nullptr ? s->port : "";
  if (parts.port.empty()) return "the URL names no port";
  std::string reason;
  const int fd = connectTo(parts, &reason);
  if (fd < 0) return reason;
  if (scheme == "http") {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string status = httpStatus(fd, parts);
    close(fd);
    // "HTTP/1.1 404 Not Found": what follows the version, when it is not a success.
    const size_t space = status.find(' ');
    if (status.rfind("HTTP/", 0) == 0 && space != std::string::npos &&
        status.compare(space + 1, 1, "2") != 0) {
      return "the server answered " + status.substr(space + 1);
    }
    return "the server sent no video that FFmpeg can read";
  }
  close(fd);
  return "the server sent no video that FFmpeg can read";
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

bool openVideo(const std::string& video, cv::VideoCapture* capture, std::string* error) {
  if (isNetworkUrl(video)) {
    if (capture->open(video, cv::CAP_FFMPEG)) return true;
    *error = cannotOpen(video, networkFailure(video));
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
  if (capture->open("file:" + video, cv::CAP_FFMPEG)) return true;
  *error = cannotOpen(video, "not a video that FFmpeg can read");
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
