/*
 * Carries one request and its reply over a socket the object owns. readRequest() collects bytes
 * until the parser has a complete head and copies it into an HttpRequest; the caller then answers
 * with reply(), or with head() and write() for a body sent in pieces. Reads and writes first wait
 * in waitFor(), so a silent client cannot hold the thread past a deadline. close() ends the
 * exchange, and abort() wakes a waiting thread from another one.
 */
#include "tools/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

// GCC 12 with the sanitizers warns that Beast 1.74's parser reads an optional before it is
// set, which it does not; only these headers are spared the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// What a closing connection reads and drops at most, so that the client, still sending a
// request refused, reads the refusal rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t(2) << 20;

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // Waits in slices of at most a second and recomputes the time left on each pass, so an
  // interrupting signal does not extend the deadline. A hang-up or socket error also counts as
  // ready; the recv() or send() that follows reports it.
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string lower(std::string text) {
  // std::tolower() is undefined for negative values, which a plain char may hold, hence the cast
  // to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

size_t HttpRequest::count(const std::string& name) const {
  return static_cast<size_t>(std::count_if(fields.begin(), fields.end(),
                                           [&name](const auto& f) { return f.first == name; }));
}

std::string HttpRequest::field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  // A missing field and an empty one look the same here; count() tells them apart, and also shows
  // repeats, of which only the first is returned.
  return "";
}

const char* httpStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

void HttpConnection::close() {
  if (closed_) return;
  closed_ = true;
  // The client sees the end of the reply while this side can still read.
  shutdown(fd_, SHUT_WR);
  // What the client still sends (a body not read, say) is read and dropped for a moment.
  const auto until = Clock::now() + kLingerTime;
  char block[16384];
  for (size_t drained = 0; drained < kLingerBytes && waitFor(fd_, POLLIN, until);) {
    const ssize_t n = recv(fd_, block, sizeof block, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  // abort() takes the same lock, so it cannot shut down a descriptor number that the system has
  // already given to another file.
  std::lock_guard<std::mutex> lock(fdMutex_);
  ::close(fd_);
  fd_ = -1;
}

void HttpConnection::abort() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  // Only shuts down: the descriptor stays open, and the thread using the connection remains the
  // one to close it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

HttpConnection::Read HttpConnection::readRequest(HttpRequest* request) {
  // One deadline for the whole head, so a client sending a byte at a time gains no extra time.
  const auto deadline = Clock::now() + kRequestTimeout;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  // Makes the parser stop at the end of the head rather than go on into a body.
  parser.eager(false);
  std::string buffer;
  char block[4096];
  while (!parser.is_header_done()) {
    if (!waitFor(fd_, POLLIN, deadline)) return Read::kGone;
    const ssize_t n = recv(fd_, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::kGone;
    buffer.append(block, static_cast<size_t>(n));
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(buffer), ec);
    // Bytes the parser did not take stay in the buffer and are offered again together with the
    // next ones.
    buffer.erase(0, used);
    if (ec == http::error::need_more) {
      // The parser keeps the head whole until it ends; more than the limit is refused here
      // too, whatever the parser would still take.
      if (buffer.size() > kMaxRequestHead) return Read::kTooLarge;
      continue;
    }
    if (ec == http::error::header_limit) return Read::kTooLarge;
    if (ec) return Read::kBad;
  }
  const auto& header = parser.get();
  request->method = std::string(header.method_string());
  request->target = std::string(header.target());
  // "/a?b=1" gives the path "/a" and the query "b=1"; without a '?' the path is the whole target
  // and the query is empty.
  const size_t question = request->target.find('?');
  request->path = request->target.substr(0, question);
  request->query = question == std::string::npos ? "" : request->target.substr(question + 1);
  request->fields.clear();
  for (const auto& f : header) {
    // Checked before adding, so 64 header lines pass and a 65th is refused.
    if (request->fields.size() == kMaxRequestFields) return Read::kTooLarge;
    request->fields.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
  }
  const auto length = header.find(http::field::content_length);
  request->hasBody = parser.chunked() ||
                     (length != header.end() && length->value() != "0" && !length->value().empty());
  return Read::kRequest;
}

bool HttpConnection::write(const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    // The deadline starts anew after each partial send, so it limits a stall and not the time of a
    // long reply.
    if (!waitFor(fd_, POLLOUT, Clock::now() + kWriteTimeout)) return false;
    // MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE. MSG_DONTWAIT keeps
    // send() from blocking beyond the timed wait when the data exceeds the socket's free space.
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string HttpConnection::head(int status, const std::string& type, long long length,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + httpStatusText(status) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  // With a negative length the client learns the body's end from the connection closing.
  if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  for (const auto& f : fields) out += f.first + ": " + f.second + "\r\n";
  return out + "\r\n";
}

bool HttpConnection::reply(int status, const std::string& type, const std::string& body,
                           bool headOnly,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  // For HEAD too, the length is that of the body left out.
  const std::string top = head(status, type, static_cast<long long>(body.size()), fields);
  return write(top) && (headOnly || write(body));
}
