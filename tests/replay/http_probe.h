// A raw HTTP/1.1 client for the live view's tests: the exact bytes of a request go out, and
// what comes back is read within a bound of bytes and time.
#ifndef TARGET_TRACKER_TESTS_REPLAY_HTTP_PROBE_H_
#define TARGET_TRACKER_TESTS_REPLAY_HTTP_PROBE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

// A connection to address:port (IPv4), closed with the object.
class HttpProbe {
 public:
  HttpProbe(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close();
    }
  }
  ~HttpProbe() { close(); }
  HttpProbe(const HttpProbe&) = delete;
  HttpProbe& operator=(const HttpProbe&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the server has closed the connection (seen by receive()).
  bool closed() const { return closed_ || fd_ < 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false when the server closed or `seconds` passed first.
  bool send(const std::string& bytes, double seconds = 10) {
    const auto deadline = deadlineIn(seconds);
    for (size_t done = 0; done < bytes.size();) {
      if (!wait(POLLOUT, deadline)) return false;
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes, `limit` bytes came in all, or `seconds` pass; the bytes of
  // this call.
  std::string receive(size_t limit, double seconds) {
    const auto deadline = deadlineIn(seconds);
    std::string got;
    char block[65536];
    while (got.size() < limit && wait(POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, block, std::min(sizeof block, limit - got.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(block, static_cast<size_t>(n));
    }
    return got;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point deadlineIn(double seconds) {
    return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  bool wait(short events, Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & (events | POLLHUP));
  }

  int fd_ = -1;
  bool closed_ = false;
};

// The status code of a reply ("HTTP/1.1 404 Not Found" gives 404), 0 when there is none.
inline int httpStatus(const std::string& reply) {
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

// The value of header `name` (as written) in a reply's head; empty when it has none.
inline std::string httpHeader(const std::string& reply, const std::string& name) {
  const size_t end = reply.find("\r\n\r\n");
  const std::string head = reply.substr(0, end);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The body of a reply that has a Content-Length.
inline std::string httpBody(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// One request on a fresh connection, the whole reply (at most `limit` bytes, 10 s).
inline std::string httpExchange(const std::string& address, int port, const std::string& request,
                                size_t limit = 1 << 20) {
  HttpProbe probe(address, port);
  if (!probe.connected()) return "";
  // A server may answer before it has read all of a request it refuses.
  probe.send(request);
  return probe.receive(limit, 10);
}

#endif  // TARGET_TRACKER_TESTS_REPLAY_HTTP_PROBE_H_
