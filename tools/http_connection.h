// One HTTP/1.1 exchange on an accepted TCP connection, for the live view: the request's head
// read within fixed bounds by Boost.Beast's parser, and the reply written within a timeout.
#ifndef TARGET_TRACKER_TOOLS_HTTP_CONNECTION_H_
#define TARGET_TRACKER_TOOLS_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The most bytes of a request's head (request line and header lines together), and the most
// header lines.
constexpr size_t kMaxRequestHead = 8192;
constexpr size_t kMaxRequestFields = 64;
// The whole head must come within this long of the connection's start.
constexpr std::chrono::seconds kRequestTimeout(5);
// A write that makes no progress for this long ends the connection.
constexpr std::chrono::seconds kWriteTimeout(5);

struct HttpRequest {
  std::string method;  // as sent, such as "GET"
  std::string target;  // as sent: "/path?query" for the origin form
  std::string path;    // the target up to '?', not decoded
  std::string query;   // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  bool hasBody = false;  // a Content-Length above 0 or a chunked body

  // How many fields of `name` (lower case) there are, and the first one's value.
  size_t count(const std::string& name) const;
  std::string field(const std::string& name) const;
};

// "OK", "Not Found" and the like for the codes the live view answers with.
const char* httpStatusText(int status);

// Owns the descriptor of an accepted connection. Every reply carries "Connection: close": one
// request a connection. Closing (close() or the destructor) first ends the sending side and reads
// what the client still sends for a moment, so that a reply before an unread body is not lost to a
// reset.
//
// Thread safety: one thread uses an object, except that abort() may come from any thread.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  enum class Read { kRequest, kGone, kTooLarge, kBad };
  // Reads and parses the request's head: kRequest with *request filled; kGone when the client
  // left or kRequestTimeout passed; kTooLarge past kMaxRequestHead or kMaxRequestFields; kBad
  // when it is no HTTP/1.x request.
  Read readRequest(HttpRequest* request);

  // Writes all of `data`; false when the client left, a write made no progress for
  // kWriteTimeout, or abort() came.
  bool write(const char* data, size_t size);
  bool write(const std::string& data) { return write(data.data(), data.size()); }

  // The status line and header lines of a reply, with Connection: close and the given fields;
  // Content-Length when `length` is not negative.
  static std::string head(int status, const std::string& type, long long length,
                          const std::vector<std::pair<std::string, std::string>>& fields);
  // A whole reply; the body left out for HEAD.
  bool reply(int status, const std::string& type, const std::string& body, bool headOnly,
             const std::vector<std::pair<std::string, std::string>>& fields = {});

  // Ends the connection as the destructor says; later calls do nothing.
  void close();
  // Ends any wait of the connection at once (shutdown of both directions).
  void abort();
  int fd() const { return fd_; }

 private:
  std::mutex fdMutex_;  // between close() letting the descriptor go and abort()
  int fd_;
  bool closed_ = false;
};

#endif  // TARGET_TRACKER_TOOLS_HTTP_CONNECTION_H_
