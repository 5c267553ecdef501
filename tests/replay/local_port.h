// TCP ports on 127.0.0.1 for the servers that the network tests start.
#ifndef TARGET_TRACKER_TESTS_REPLAY_LOCAL_PORT_H_
#define TARGET_TRACKER_TESTS_REPLAY_LOCAL_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

// A port that nothing listens on now: the system picks it, and it is let go at once.
inline int freeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether a program listens on 127.0.0.1:`port`, read from /proc/net/tcp so that asking does
// not take the one connection a listening ffmpeg serves.
inline bool listensOn(int port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
    const size_t at = line.find(wanted);
    if (at != std::string::npos && line.find(" 0A ", at) == at + 27) return true;
  }
  return false;
}

#endif  // TARGET_TRACKER_TESTS_REPLAY_LOCAL_PORT_H_
