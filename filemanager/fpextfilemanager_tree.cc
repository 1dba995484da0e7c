// Directory enumeration, repositories and the ExtJS directory tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "filemanager/fpextfilemanager.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace velmora {

// ---------------------------------------------------------------------------------------------
// Enumeration

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t n = 0, m = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

int32_t FileAttributes(const std::string& name, unsigned mode, bool is_link) {
  int32_t attr = faArchive;
  if ((mode & S_IWUSR) == 0) attr |= faReadOnly;
  if (name.size() >= 2 && name[0] == '.' && name[1] != '.') attr |= faHidden;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) attr |= faSysFile;
  if (S_ISDIR(mode)) attr |= faDirectory;
  if (is_link) attr |= faSymLink;
  return attr;
}

TFileSearch::TFileSearch(const std::string& pattern, int32_t search_attributes)
    : TFileSearch(weblib::ExtractFilePath(pattern), weblib::ExtractFileName(pattern), search_attributes) {}

TFileSearch::TFileSearch(const std::string& directory, const std::string& mask, int32_t search_attributes)
    : directory_(directory), mask_(mask), search_attributes_((search_attributes | faReadOnly | faArchive) & 0xFF) {
  if (!directory_.empty() && directory_.back() != '/') directory_.push_back('/');
  // O_CLOEXEC through opendir's own flags: glibc opens directories close-on-exec.
  dir_ = ::opendir(directory_.empty() ? "." : directory_.c_str());
}

TFileSearch::~TFileSearch() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

bool TFileSearch::Next(TSearchRec& rec) {
  if (!dir_) return false;
  DIR* dir = static_cast<DIR*>(dir_);
  const int dir_fd = ::dirfd(dir);
  const bool links_themselves = (search_attributes_ & faSymLink) != 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) return false;
    std::string name = entry->d_name;
    if (!MatchesMask(name, mask_)) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, links_themselves ? AT_SYMLINK_NOFOLLOW : 0) != 0) continue;
    int32_t attr = FileAttributes(name, st.st_mode, links_themselves && S_ISLNK(st.st_mode));
    if ((attr & ~search_attributes_) != 0) continue;
    rec.name = std::move(name);
    rec.size = static_cast<int64_t>(st.st_size);
    rec.attr = attr;
    rec.time = static_cast<int64_t>(st.st_mtime);
    return true;
  }
}

std::vector<TSearchRec> FindFiles(const std::string& pattern, int32_t search_attributes) {
  std::vector<TSearchRec> out;
  TFileSearch search(pattern, search_attributes);
  TSearchRec rec;
  while (search.Next(rec)) out.push_back(rec);
  return out;
}

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string ExtractRelativePath(const std::string& base_directory, const std::string& file_name) {
  const std::string file_dir = weblib::ExtractFilePath(file_name);
  std::vector<std::string_view> base = SplitPath(base_directory);
  std::vector<std::string_view> dir = SplitPath(file_dir);
  size_t common = 0;
  while (common < base.size() && common < dir.size() && weblib::SameText(base[common], dir[common])) ++common;
  std::string out;
  for (size_t i = common; i < base.size(); ++i) out += "../";
  for (size_t i = common; i < dir.size(); ++i) {
    out.append(dir[i]);
    out.push_back('/');
  }
  out += weblib::ExtractFileName(file_name);
  return out;
}

std::string FormatDateTime(std::string_view pattern, int64_t unix_time) {
  time_t t = static_cast<time_t>(unix_time);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::string out;
  size_t i = 0;
  auto run = [&](char c) {  // length of the run of c (either case) at i
    size_t j = i;
    while (j < pattern.size() && weblib::LowerAscii(pattern[j]) == c) ++j;
    return j - i;
  };
  while (i < pattern.size()) {
    char c = weblib::LowerAscii(pattern[i]);
    if (pattern[i] == '"' || pattern[i] == '\'') {
      size_t close = pattern.find(pattern[i], i + 1);
      if (close == std::string_view::npos) close = pattern.size();
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t len = run(c);
    switch (c) {
      case 'c':
        // Fixed settings: d-m-yy and a 24-hour time, whatever the locale.
        out += std::to_string(tm.tm_mday) + "-" + std::to_string(tm.tm_mon + 1) + "-" + TwoDigits(tm.tm_year % 100);
        if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
          out += " " + TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec);
        }
        i += 1;
        continue;
      case 'y':
        if (len >= 4) {
          out += std::to_string(tm.tm_year + 1900);
          i += 4;
        } else {
          out += TwoDigits(tm.tm_year % 100);
          i += std::min<size_t>(len, 2);
        }
        continue;
      case 'm':
      case 'd':
      case 'h':
      case 'n':
      case 's': {
        int v = c == 'm' ? tm.tm_mon + 1 : c == 'd' ? tm.tm_mday : c == 'h' ? tm.tm_hour : c == 'n' ? tm.tm_min : tm.tm_sec;
        out += len >= 2 ? TwoDigits(v) : std::to_string(v);
        i += std::min<size_t>(len, 2);
        continue;
      }
      default:
        out.push_back(pattern[i]);
        ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Repositories

void TDirectoryRepositoryItem::SetDirectory(std::string directory) {
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory.push_back('/');
  directory_ = std::move(directory);
}

void TDirectoryRepository::Assign(const TDirectoryRepository& source) {
  std::vector<std::unique_ptr<TDirectoryRepositoryItem>> copy;
  copy.reserve(source.items_.size());
  for (const auto& item : source.items_) copy.push_back(std::make_unique<TDirectoryRepositoryItem>(*item));
  items_ = std::move(copy);
}

TDirectoryRepositoryItem& TDirectoryRepository::AddRepository(const std::string& name, const std::string& directory) {
  if (IndexOfRepository(name) != -1) throw EExtDirectoryTree(weblib::Format("Duplicate repository: %s", name));
  auto item = std::make_unique<TDirectoryRepositoryItem>();
  item->SetName(name);
  item->SetDirectory(directory);
  items_.push_back(std::move(item));
  return *items_.back();
}

int TDirectoryRepository::IndexOfRepository(std::string_view name) const {
  for (int i = static_cast<int>(items_.size()) - 1; i >= 0; --i) {
    if (weblib::SameText(items_[static_cast<size_t>(i)]->Name(), name)) return i;
  }
  return -1;
}

TDirectoryRepositoryItem* TDirectoryRepository::FindRepository(std::string_view name) {
  int i = IndexOfRepository(name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
}

TDirectoryRepositoryItem& TDirectoryRepository::RepositoryByName(std::string_view name) {
  TDirectoryRepositoryItem* item = FindRepository(name);
  if (!item) throw EExtDirectoryTree(weblib::Format("Unknown repository: %s", name));
  return *item;
}

// ---------------------------------------------------------------------------------------------
// Tree

TCustomExtJSDirectoryTree::TCustomExtJSDirectoryTree(std::string trace_file) : trace_file_(std::move(trace_file)) {}

TCustomExtJSDirectoryTree::~TCustomExtJSDirectoryTree() { WriteTraceFile(); }

void TCustomExtJSDirectoryTree::WriteTraceFile() const {
  if (trace_file_.empty()) return;
  // The default name lies in a shared temporary directory: a link planted there must not redirect
  // the write. A failure is not reported; the reply went out already.
  weblib::UniqueFd fd = weblib::OpenFile(trace_file_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd.valid()) return;
  weblib::WriteAll(fd.get(), trace_);
}

void TCustomExtJSDirectoryTree::SetExtensions(const std::vector<std::string>& extensions) {
  extensions_.clear();
  for (const std::string& e : extensions) AddExtension(e);
}

namespace {
bool LessText(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(weblib::LowerAscii(x)) < static_cast<unsigned char>(weblib::LowerAscii(y));
  });
}
}  // namespace

void TCustomExtJSDirectoryTree::AddExtension(const std::string& extension) {
  auto it = std::lower_bound(extensions_.begin(), extensions_.end(), extension, LessText);
  if (it != extensions_.end() && weblib::SameText(*it, extension)) return;
  extensions_.insert(it, extension);
}

void TCustomExtJSDirectoryTree::SetBaseDirectory(const std::string& directory) {
  if (directory == base_directory_) return;
  base_directory_ = directory;
  if (!base_directory_.empty()) {
    if (base_directory_.back() != '/' && base_directory_.back() != '\\') base_directory_.push_back('/');
    base_repository_.clear();
  }
}

void TCustomExtJSDirectoryTree::SetBaseRepository(const std::string& name) {
  if (name == base_repository_) return;
  base_repository_ = name;
  if (!base_repository_.empty()) base_directory_.clear();
}

weblib::JsonValue TCustomExtJSDirectoryTree::GetDirectory(const std::string& path) {
  AddTrace("Getting directory " + path);
  std::string root =
      base_repository_.empty() ? base_directory_ : repositories_.RepositoryByName(base_repository_).Directory();
  if (!root.empty() && root.back() != '/') root.push_back('/');
  std::string directory = root + path;
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  current_directory_ = directory;
  weblib::JsonValue result = weblib::JsonValue::Array();
  ReadDirectory(result, directory);
  return result;
}

void TCustomExtJSDirectoryTree::ReadDirectory(weblib::JsonValue& target, const std::string& directory) {
  AddTrace("Checking directory : " + directory);
  int32_t search = attributes_;
  if (options_ & (dtoDirectories | dtoRecursive)) search |= faDirectory;
  TFileSearch enumeration(directory, file_mask_.empty() ? "*" : file_mask_, search);
  TSearchRec info;
  while (enumeration.Next(info)) {
    AddTrace("Found file : " + directory + info.name);
    if (info.name == "." || info.name == "..") continue;
    if (!AllowFile(directory, info)) continue;
    weblib::JsonValue node = weblib::JsonValue::Object();
    FillNode(directory, info, node);
    weblib::JsonValue& added = target.Add(std::move(node));
    if (options_ & dtoRecursive) {
      weblib::JsonValue& children = added.Add(property_names_.Children, weblib::JsonValue::Array());
      ReadDirectory(children, directory + info.name + "/");
    }
  }
}

bool TCustomExtJSDirectoryTree::AllowFile(const std::string& directory, const TSearchRec& info) {
  AddTrace("Allowing file " + directory + "/" + info.name + " ?");
  bool allow = true;
  AddTrace("Options : " + std::to_string(options_));
  if (info.attr & faDirectory) {
    AddTrace(std::string("File is directory file : ") + BoolText(true));
    allow = (options_ & dtoDirectories) != 0;
  } else {
    AddTrace(std::string("File is regular file : ") + BoolText(true));
    allow = (options_ & dtoFiles) != 0;
    if (allow && !extensions_.empty()) {
      size_t dot = info.name.rfind('.');
      std::string extension = dot == std::string::npos ? std::string() : info.name.substr(dot + 1);
      auto it = std::lower_bound(extensions_.begin(), extensions_.end(), extension, LessText);
      allow = it != extensions_.end() && weblib::SameText(*it, extension);
    }
  }
  if (on_allow_file_) on_allow_file_(this, directory, info, allow);
  AddTrace("Allowing file : " + directory + "/" + info.name + " : " + BoolText(allow));
  return allow;
}

void TCustomExtJSDirectoryTree::FillNode(const std::string& directory, const TSearchRec& info,
                                         weblib::JsonValue& node) {
  const std::string full_name = directory + info.name;
  AddTrace("Converting file : " + full_name);
  // Entries of the listed directory itself (all of them in a flat listing) are their own names.
  std::string id = directory == current_directory_ ? info.name : ExtractRelativePath(current_directory_, full_name);
  AddTrace("ID : " + id);
  const TNodePropertyNames& names = property_names_;
  node.Add(names.ID.empty() ? "id" : names.ID, weblib::JsonValue::String(id));
  const std::string text_name = names.Text.empty() ? "text" : names.Text;
  if (!names.Extension.empty()) {
    size_t dot = info.name.rfind('.');
    node.Add(text_name, weblib::JsonValue::String(dot == std::string::npos ? info.name : info.name.substr(0, dot)));
    node.Add(names.Extension,
             weblib::JsonValue::String(dot == std::string::npos ? std::string() : info.name.substr(dot)));
  } else {
    node.Add(text_name, weblib::JsonValue::String(info.name));
  }
  const bool is_directory = (info.attr & faDirectory) != 0;
  if (!names.DirectoryNode.empty()) node.Add(names.DirectoryNode, weblib::JsonValue::Boolean(is_directory));
  if (!names.FileNode.empty()) node.Add(names.FileNode, weblib::JsonValue::Boolean(!is_directory));
  if (!names.Size.empty()) node.Add(names.Size, weblib::JsonValue::Integer(info.size));
  if (!names.TimeStamp.empty()) {
    node.Add(names.TimeStamp,
             weblib::JsonValue::String(FormatDateTime(time_stamp_format_.empty() ? "c" : time_stamp_format_, info.time)));
  }
  if (on_fill_node_) on_fill_node_(this, directory, info, node);
}

}  // namespace velmora
