// The CGI response: "Status: %d %s", Set-Cookie lines, the header fields that have a value, an
// empty line and the body. The body is a string, an open file streamed in large blocks, or pieces
// written after the headers (for replies produced while they are computed). Sent once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "weblib/files.h"

namespace weblib {

class Response {
 public:
  explicit Response(int out_fd = 1) : out_fd_(out_fd) {}

  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  void SetStatus(int code, std::string reason) {
    code_ = code;
    reason_ = std::move(reason);
  }
  void set_code(int code) { code_ = code; }

  const std::string& content_type() const { return content_type_; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }

  // Header fields written after Content-Type and Content-Length, in the order set. Setting a name
  // again replaces its value; a field with an empty value is not written.
  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  void AddCookie(std::string cookie) { cookies_.push_back(std::move(cookie)); }

  const std::string& content() const { return content_; }
  void SetContent(std::string content);
  // The body is this open file, of `length` bytes from its current position.
  void SetContentFile(UniqueFd fd, int64_t length);
  // Content-Length is written only when set (SetContent and SetContentFile set it).
  void SetContentLength(int64_t length) { content_length_ = length; }
  int64_t content_length() const { return content_length_; }

  // Writes headers and body. A second call does nothing.
  void Send();
  // For a body produced piece by piece: headers now, then WriteBody, then Finish.
  void SendHeaders();
  void WriteBody(std::string_view data);
  void Finish() { content_sent_ = true; }

  bool headers_sent() const { return headers_sent_; }
  bool content_sent() const { return content_sent_; }

  // Test seam: everything written, as the web server would read it.
  std::string HeaderText() const;

 private:
  bool Write(std::string_view data);

  int out_fd_;
  int code_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> cookies_;
  std::string content_;
  UniqueFd content_file_;
  int64_t content_length_ = -1;
  bool headers_sent_ = false;
  bool content_sent_ = false;
};

}  // namespace weblib
