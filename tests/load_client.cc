#include "tests/load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testutil {

LoadReply LoadRequest(int port, const std::string& method, const std::string& target,
                      const std::string& content_type, const std::string& body, int timeout_seconds) {
  LoadReply reply;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    reply.error = "socket: " + std::string(strerror(errno));
    return reply;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply.error = "connect: " + std::string(strerror(errno));
    ::close(s);
    return reply;
  }
  // HTTP/1.0 makes the server close the connection after its reply, and that close (recv returning
  // 0) is what ends the read loop.
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t done = 0; done < request.size();) {
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error instead of a SIGPIPE
    // that would kill the test.
    ssize_t n = ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reply.error = "send: " + std::string(strerror(errno));
      ::close(s);
      return reply;
    }
    done += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    // The timeout applies to each wait for data, not to the whole reply, so a slow but steady
    // reply never trips it.
    int ready = ::poll(&p, 1, timeout_seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      reply.error = "no progress for " + std::to_string(timeout_seconds) + " s";
      ::close(s);
      return reply;
    }
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reply.error = "recv: " + std::string(strerror(errno));
      ::close(s);
      return reply;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
    reply.error = "not an HTTP reply: " + raw.substr(0, 200);
    return reply;
  }
  // For "HTTP/1.0 200 OK" atoi starts just after the first space and stops at the next one, giving
  // 200.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  reply.headers = raw.substr(0, end);
  // The body starts after the four bytes of the blank line that ends the headers.
  reply.body = raw.substr(end + 4);
  reply.ok = true;
  return reply;
}

}  // namespace testutil
