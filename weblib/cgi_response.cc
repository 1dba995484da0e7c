/*
 * Builds a CGI response and writes it to out_fd_. Header fields are collected in order and
 * rendered once by HeaderText. Send then writes either the string body or the file body, while
 * SendHeaders and WriteBody serve bodies produced in pieces. The flags headers_sent_ and
 * content_sent_ make repeated calls do nothing.
 */
#include "weblib/cgi_response.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "weblib/text.h"

namespace weblib {

// A case-insensitive match replaces the value in place, keeping the field's first position and
// original spelling. An empty value keeps the slot, but HeaderText skips it.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& h : headers_) {
    if (SameText(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (SameText(h.first, name)) return h.second;
  }
  return std::string();
}

// Drops any file body so only one source of content remains, and derives Content-Length from the
// string.
void Response::SetContent(std::string content) {
  content_ = std::move(content);
  content_file_.Reset();
  content_length_ = static_cast<int64_t>(content_.size());
}

void Response::SetContentFile(UniqueFd fd, int64_t length) {
  content_.clear();
  content_file_ = std::move(fd);
  content_length_ = length;
}

std::string Response::HeaderText() const {
  // Values never carry control characters, so no value can end the header or add a line.
  std::string out = "Status: " + std::to_string(code_) + " " + HeaderValueEscape(reason_) + "\r\n";
  for (const auto& c : cookies_) out += "Set-Cookie: " + HeaderValueEscape(c) + "\r\n";
  if (!content_type_.empty()) out += "Content-Type: " + HeaderValueEscape(content_type_) + "\r\n";
  if (content_length_ >= 0) out += "Content-Length: " + std::to_string(content_length_) + "\r\n";
  for (const auto& [name, value] : headers_) {
    if (!value.empty()) out += HeaderValueEscape(name) + ": " + HeaderValueEscape(value) + "\r\n";
  }
  out += "\r\n";
  return out;
}

bool Response::Write(std::string_view data) { return WriteAll(out_fd_, data); }

void Response::SendHeaders() {
  if (headers_sent_) return;
  // The flag is set before writing, so a failed write is not attempted again.
  headers_sent_ = true;
  Write(HeaderText());
}

void Response::WriteBody(std::string_view data) {
  SendHeaders();
  Write(data);
}

void Response::Send() {
  if (content_sent_) return;
  SendHeaders();
  content_sent_ = true;
  if (!content_file_.valid()) {
    Write(content_);
    return;
  }
  // Large files go out without passing through user memory where the kernel allows it.
  int64_t left = content_length_;
  bool use_sendfile = true;
  std::string buffer;
  while (left > 0) {
    if (use_sendfile) {
      // Each call moves at most 1 GiB; with no offset pointer, sendfile advances the file's own
      // position.
      ssize_t n = ::sendfile(out_fd_, content_file_.get(), nullptr, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // EINVAL or ENOSYS means sendfile cannot serve these descriptors, so the rest is copied
      // through a 1 MiB buffer; any other error ends the body.
      if (errno != EINVAL && errno != ENOSYS) break;
      use_sendfile = false;
      buffer.resize(1 << 20);
    }
    ssize_t n = ::read(content_file_.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
    left -= n;
  }
  // Closes the file whether or not every byte was sent.
  content_file_.Reset();
}

}  // namespace weblib
