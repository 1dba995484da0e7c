// Streaming multipart/form-data parser: the body is read in large blocks and file parts go
// straight to temporary files, so memory stays bounded whatever the size of an upload.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "weblib/cgi_request.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace weblib {
namespace {

constexpr size_t kBlockSize = 256 * 1024;
constexpr size_t kMaxHeaderBlock = 16 * 1024;

class BodyReader {
 public:
  BodyReader(int fd, int64_t length) : fd_(fd), left_(length) { buf_.resize(2 * kBlockSize); }

  // Calls sink with the bytes up to the delimiter and consumes the delimiter. Returns false when
  // the body ended before the delimiter (the bytes before the end have been passed to sink).
  bool ReadUntil(std::string_view delimiter, const std::function<void(std::string_view)>& sink) {
    for (;;) {
      std::string_view data(buf_.data() + begin_, end_ - begin_);
      const void* hit = memmem(data.data(), data.size(), delimiter.data(), delimiter.size());
      if (hit) {
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
        if (at) sink(data.substr(0, at));
        begin_ += at + delimiter.size();
        return true;
      }
      // Keep a tail that may be the start of the delimiter; pass on the rest.
      size_t keep = std::min(data.size(), delimiter.size() - 1);
      if (data.size() > keep) {
        sink(data.substr(0, data.size() - keep));
        begin_ += data.size() - keep;
      }
      if (!Fill()) {
        return false;
      }
    }
  }

  // Ensures at least n bytes are buffered; false when the body ends first.
  bool Need(size_t n) {
    while (end_ - begin_ < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  std::string_view Peek(size_t n) const { return std::string_view(buf_.data() + begin_, std::min(n, end_ - begin_)); }
  void Skip(size_t n) { begin_ += n; }

 private:
  bool Fill() {
    if (left_ <= 0) return false;
    if (begin_ > 0) {
      memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    size_t room = buf_.size() - end_;
    if (room == 0) {
      buf_.resize(buf_.size() * 2);
      room = buf_.size() - end_;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(room)));
    ssize_t n;
    do {
      if (TerminationRequested()) throw ECGIError(kRequestAbandoned);
      n = ::read(fd_, buf_.data() + end_, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ECGIError("Error reading the request body");
    if (n == 0) {
      left_ = 0;
      return false;
    }
    end_ += static_cast<size_t>(n);
    left_ -= n;
    return true;
  }

  int fd_;
  int64_t left_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct PartHeaders {
  std::string name;
  std::string file_name;
  bool has_file_name = false;
  std::string content_type;
};

PartHeaders ParsePartHeaders(std::string_view block) {
  PartHeaders h;
  size_t start = 0;
  while (start < block.size()) {
    size_t eol = block.find("\r\n", start);
    std::string_view line = block.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (SameText(key, "Content-Disposition")) {
        h.name = HeaderParameter(value, "name");
        // "filename" may be present but empty (a file input left empty).
        std::optional<std::string> file_name = FindHeaderParameter(value, "filename");
        h.has_file_name = file_name.has_value();
        h.file_name = file_name.value_or(std::string());
      } else if (SameText(key, "Content-Type")) {
        h.content_type = std::string(value);
      }
    }
    if (eol == std::string_view::npos) break;
    start = eol + 2;
  }
  return h;
}

}  // namespace

void ParseMultipart(int fd, int64_t length, std::string_view boundary, const RequestLimits& limits, FieldList& fields,
                    std::vector<UploadedFile>& files) {
  BodyReader reader(fd, length);
  const std::string delimiter = "--" + std::string(boundary);
  const std::string part_delimiter = "\r\n" + delimiter;
  if (!reader.ReadUntil(delimiter, [](std::string_view) {})) {
    throw ECGIError("Malformed multipart body: no boundary found");
  }
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise the rest of the line is skipped.
    if (!reader.Need(2)) throw ECGIError("Truncated multipart body");
    if (reader.Peek(2) == "--") return;
    std::string ignored;
    if (!reader.ReadUntil("\r\n", [&](std::string_view s) {
          ignored.append(s);
          if (ignored.size() > kMaxHeaderBlock) throw ECGIError("Malformed multipart body");
        })) {
      throw ECGIError("Truncated multipart body");
    }
    std::string header_block;
    // Headers end at an empty line; a part without headers starts with that empty line at once.
    if (reader.Need(2) && reader.Peek(2) == "\r\n") {
      reader.Skip(2);
    } else if (!reader.ReadUntil("\r\n\r\n", [&](std::string_view s) {
                 header_block.append(s);
                 if (header_block.size() > kMaxHeaderBlock) throw ECGIError("Multipart part headers too large");
               })) {
      throw ECGIError("Truncated multipart body");
    }
    PartHeaders h = ParsePartHeaders(header_block);
    if (h.has_file_name) {
      UploadedFile file;
      file.field_name = h.name;
      file.file_name = h.file_name;
      file.content_type = h.content_type;
      std::string templ = IncludeTrailingSlash(limits.upload_dir) + "velmora-upload-XXXXXX";
      int raw = mkostemp(templ.data(), O_CLOEXEC);
      if (raw < 0) throw ECGIError("Cannot create a temporary file for an upload in " + limits.upload_dir);
      UniqueFd out(raw);
      file.local_file_name = templ;
      // Registered before it is written, so a failure below still removes the temporary file.
      files.push_back(file);
      int64_t size = 0;
      bool ok = reader.ReadUntil(part_delimiter, [&](std::string_view s) {
        if (!WriteAll(out.get(), s)) {
          throw ECGIError("Cannot write the temporary file of an upload: " + std::string(strerror(errno)));
        }
        size += static_cast<int64_t>(s.size());
      });
      if (!ok) throw ECGIError("Truncated multipart body");
      if (::close(out.Release()) != 0) throw ECGIError("Cannot write the temporary file of an upload");
      files.back().size = size;
    } else {
      std::string value;
      bool ok = reader.ReadUntil(part_delimiter, [&](std::string_view s) {
        value.append(s);
        if (value.size() > limits.max_field_size) throw ECGIError("Form field " + h.name + " is too large");
      });
      if (!ok) throw ECGIError("Truncated multipart body");
      fields.Add(h.name, std::move(value));
    }
  }
}

}  // namespace weblib
