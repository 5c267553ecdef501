// A small HTTP server on 127.0.0.1 for the network tests, run on a thread of the test: each
// request gets what the test's handler returns, which may also be a body cut short, a
// connection held open after part of a body (a stalled source) or no answer at all.
#ifndef TARGET_TRACKER_TESTS_REPLAY_LOCAL_HTTP_SERVER_H_
#define TARGET_TRACKER_TESTS_REPLAY_LOCAL_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LocalHttpServer {
 public:
  struct Reply {
    std::string head;       // status line and headers, without the blank line; empty: no answer
    std::string body;       // sent after the head as it is, whatever Content-Length says
    bool holdOpen = false;  // keep the connection open after the body, until the server stops
  };
  using Handler = std::function<Reply(const std::string& requestHead)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listen_, 8) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }

  ~LocalHttpServer() {
    stop_ = true;
    {
      // A send blocked on a reader that went away is woken by the shutdown.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : open_) close(fd);
    if (listen_ >= 0) close(listen_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // The port, or -1 when the server could not start.
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The heads of the requests so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Waits until `count` replies were sent in full (a held connection counts once its body is
  // out), at most `bound`.
  bool waitForReplies(size_t count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return replies_ >= count; });
  }

 private:
  static constexpr int kMaxConnections = 32;  // no test needs more; a runaway client ends here

  void serve() {
    for (int served = 0; !stop_ && served < kMaxConnections;) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++served;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.push_back(fd);
      }
      const std::string head = readHead(fd);
      const Reply reply = handler_(head);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      bool sent = true;
      if (!reply.head.empty()) {
        sent = sendAll(fd, reply.head + "\r\n\r\n") && sendAll(fd, reply.body);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent) ++replies_;
      changed_.notify_all();
      if (!reply.holdOpen && !reply.head.empty()) {
        shutdown(fd, SHUT_WR);
        close(fd);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
      }
    }
  }

  // The request line and headers; whatever came within a few seconds.
  std::string readHead(int fd) {
    std::string head;
    char buffer[1024];
    for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 100 && !stop_;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        ++waits;
        continue;
      }
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, n);
    }
    return head.substr(0, head.find("\r\n\r\n"));
  }

  bool sendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0 || stop_) return false;
      done += n;
    }
    return true;
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> open_;  // connections not closed yet
  std::vector<std::string> requests_;
  size_t replies_ = 0;
};

#endif  // TARGET_TRACKER_TESTS_REPLAY_LOCAL_HTTP_SERVER_H_
