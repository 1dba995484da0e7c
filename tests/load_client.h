// A minimal HTTP/1.0 client for load and fault tests: one request per connection, the reply read
// until the server closes it. No shell, no curl process per request.
#pragma once

#include <string>

namespace testutil {

struct LoadReply {
  bool ok = false;      // a whole reply was read
  std::string error;    // why not
  int status = 0;
  std::string headers;  // the header block as received
  std::string body;
};

// Sends one request to 127.0.0.1:port; gives up after timeout_seconds without progress.
LoadReply LoadRequest(int port, const std::string& method, const std::string& target,
                      const std::string& content_type, const std::string& body, int timeout_seconds = 120);

}  // namespace testutil
