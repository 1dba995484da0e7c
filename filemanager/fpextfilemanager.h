// The file manager: named directory repositories, directory listings as ExtJS tree nodes, and the
// file tree panel handler that serves the Files action (listing, new directory, rename, delete,
// upload, download).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "weblib/cgi_request.h"
#include "weblib/cgi_response.h"
#include "weblib/files.h"
#include "weblib/json.h"
#include "weblib/web_module.h"

namespace velmora {

// ---------------------------------------------------------------------------------------------
// Directory enumeration

// Attribute bits of a directory entry.
constexpr int32_t faReadOnly = 0x01;   // owner-write permission bit clear
constexpr int32_t faHidden = 0x02;     // ".name" (not "." nor "..")
constexpr int32_t faSysFile = 0x04;    // character or block device, FIFO, socket
constexpr int32_t faDirectory = 0x10;  // a directory, or a link that leads to one
constexpr int32_t faArchive = 0x20;    // always set
constexpr int32_t faSymLink = 0x40;    // a link, seen only when searched for (links are then not followed)

// One entry as the enumeration yields it.
struct TSearchRec {
  std::string name;   // no directory part
  int64_t size = 0;   // bytes
  int32_t attr = 0;   // attribute bits above
  int64_t time = 0;   // modification time, seconds since 1970-01-01 UTC
};

// Wildcard match of a whole name: "*" any run of characters (leading dots included), "?" one
// character, anything else itself (case-sensitive).
bool MatchesMask(std::string_view name, std::string_view mask);

// Enumerates the entries of Directory + Mask ("/srv/backups/*.fbk") in the order the file system
// returns them. The search attributes are widened by read-only and archive; an entry is taken only
// when all of its attribute bits are among them, so with no extra bits only regular files (and
// links to them) come out: no directories, hidden names, devices, FIFOs or sockets. Entries whose
// status cannot be read (dangling links) are skipped. A directory that is missing or unreadable
// yields nothing. "." and ".." are yielded like any directory when directories are searched for.
class TFileSearch {
 public:
  TFileSearch(const std::string& pattern, int32_t search_attributes);
  TFileSearch(const std::string& directory, const std::string& mask, int32_t search_attributes);
  ~TFileSearch();
  TFileSearch(const TFileSearch&) = delete;
  TFileSearch& operator=(const TFileSearch&) = delete;

  // Fills rec with the next entry taken; false when there are no more.
  bool Next(TSearchRec& rec);

 private:
  std::string directory_;  // with a trailing "/" unless empty
  std::string mask_;
  int32_t search_attributes_;
  void* dir_ = nullptr;  // DIR*
};

// All entries of a pattern, as TFileSearch yields them.
std::vector<TSearchRec> FindFiles(const std::string& pattern, int32_t search_attributes);

// Attribute bits of one entry from its status (as stat or lstat gave it).
int32_t FileAttributes(const std::string& name, unsigned mode, bool is_link);

// The path of FileName relative to BaseDirectory (which ends with "/"): the leading directory
// parts both share are dropped (compared without ASCII case), each remaining part of the base
// becomes "../", then the remaining directory parts of FileName and its name follow.
std::string ExtractRelativePath(const std::string& base_directory, const std::string& file_name);

// Local time in a date-time pattern: "c" (d-m-yy, then " hh:nn:ss" unless midnight), d dd m mm
// yy yyyy h hh n nn s ss, and text in double or single quotes copied as it stands.
std::string FormatDateTime(std::string_view pattern, int64_t unix_time);

// ---------------------------------------------------------------------------------------------
// Repositories

class EExtDirectoryTree : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDirectoryRepositoryItem {
 public:
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Directory() const { return directory_; }
  // Stores the directory; a non-empty one that ends in neither "/" nor "\" gets a "/".
  void SetDirectory(std::string directory);
  void Assign(const TDirectoryRepositoryItem& source) { *this = source; }

 private:
  std::string name_;
  std::string directory_;
};

// Ordered repositories; names are compared without ASCII case.
class TDirectoryRepository {
 public:
  TDirectoryRepository() = default;
  TDirectoryRepository(const TDirectoryRepository& other) { Assign(other); }
  TDirectoryRepository& operator=(const TDirectoryRepository& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  void Assign(const TDirectoryRepository& source);

  // Raises "Duplicate repository: %s" when the name is taken.
  TDirectoryRepositoryItem& AddRepository(const std::string& name, const std::string& directory);
  // The last item of that name, or -1.
  int IndexOfRepository(std::string_view name) const;
  TDirectoryRepositoryItem* FindRepository(std::string_view name);
  // Raises "Unknown repository: %s" when there is none.
  TDirectoryRepositoryItem& RepositoryByName(std::string_view name);

  size_t Count() const { return items_.size(); }
  TDirectoryRepositoryItem& operator[](size_t index) { return *items_.at(index); }
  const TDirectoryRepositoryItem& operator[](size_t index) const { return *items_.at(index); }

 private:
  // Pointers, so references handed out stay valid while items are added.
  std::vector<std::unique_ptr<TDirectoryRepositoryItem>> items_;
};

// ---------------------------------------------------------------------------------------------
// Tree nodes

// JSON member names of a node; empty ID and Text fall back to "id" and "text", the other members
// are written only when named (Children is written even then, under the empty name).
struct TNodePropertyNames {
  std::string ID;
  std::string Text;
  std::string Extension;
  std::string DirectoryNode;
  std::string FileNode;
  std::string Size;
  std::string TimeStamp;
  std::string Children;
  void Assign(const TNodePropertyNames& source) { *this = source; }
};

// Objects that raise the tree's events pass themselves as Sender: the tree itself, or the file
// tree panel handler that forwards the events of its tree.
class TFileManagerComponent {
 public:
  virtual ~TFileManagerComponent() = default;
};

// Veto on one entry: Directory is the directory read (with its trailing "/"), Info the entry.
using TAllowFileEvent = std::function<void(TFileManagerComponent* Sender, const std::string& Directory,
                                           const TSearchRec& Info, bool& Allow)>;
// Last word on one node: ANode is the entry's object, already filled.
using TFillNodeEvent = std::function<void(TFileManagerComponent* Sender, const std::string& Directory,
                                          const TSearchRec& Info, weblib::JsonValue& ANode)>;

enum TDirectoryTreeOption : unsigned { dtoRecursive = 1, dtoFiles = 2, dtoDirectories = 4 };
using TDirectoryTreeOptions = unsigned;  // bits of TDirectoryTreeOption

inline constexpr const char* kDefaultTreeTraceFile = "/tmp/tree.log";

// Lists a directory as an array of ExtJS tree nodes. Every step is traced; the trace is written to
// the trace file when the tree is destroyed.
class TCustomExtJSDirectoryTree : public TFileManagerComponent {
 public:
  explicit TCustomExtJSDirectoryTree(std::string trace_file = kDefaultTreeTraceFile);
  ~TCustomExtJSDirectoryTree() override;
  TCustomExtJSDirectoryTree(const TCustomExtJSDirectoryTree&) = delete;
  TCustomExtJSDirectoryTree& operator=(const TCustomExtJSDirectoryTree&) = delete;

  // The nodes of root + Path (root: the directory of BaseRepository, else BaseDirectory).
  // Raises "Unknown repository: %s" for a BaseRepository that is not in Repositories.
  weblib::JsonValue GetDirectory(const std::string& path);

  // Properties.
  int32_t Attributes() const { return attributes_; }
  void SetAttributes(int32_t attributes) { attributes_ = attributes; }
  const TNodePropertyNames& PropertyNames() const { return property_names_; }
  TNodePropertyNames& PropertyNames() { return property_names_; }
  void SetPropertyNames(const TNodePropertyNames& names) { property_names_.Assign(names); }
  const std::string& TimeStampFormat() const { return time_stamp_format_; }
  void SetTimeStampFormat(std::string format) { time_stamp_format_ = std::move(format); }
  TDirectoryTreeOptions Options() const { return options_; }
  void SetOptions(TDirectoryTreeOptions options) { options_ = options; }
  // File extensions (without dot) that are listed when not empty; sorted, no duplicates,
  // compared without ASCII case.
  const std::vector<std::string>& Extensions() const { return extensions_; }
  void SetExtensions(const std::vector<std::string>& extensions);
  void AddExtension(const std::string& extension);
  // BaseDirectory and BaseRepository exclude each other: setting one to a non-empty value clears
  // the other.
  const std::string& BaseDirectory() const { return base_directory_; }
  void SetBaseDirectory(const std::string& directory);
  const std::string& BaseRepository() const { return base_repository_; }
  void SetBaseRepository(const std::string& name);
  const std::string& FileMask() const { return file_mask_; }
  void SetFileMask(std::string mask) { file_mask_ = std::move(mask); }
  TDirectoryRepository& Repositories() { return repositories_; }
  void SetRepositories(const TDirectoryRepository& repositories) { repositories_.Assign(repositories); }
  const TAllowFileEvent& OnAllowFile() const { return on_allow_file_; }
  void SetOnAllowFile(TAllowFileEvent handler) { on_allow_file_ = std::move(handler); }
  const TFillNodeEvent& OnFillNode() const { return on_fill_node_; }
  void SetOnFillNode(TFillNodeEvent handler) { on_fill_node_ = std::move(handler); }

  // The directory of the last listing, with its trailing "/"; node IDs are relative to it.
  const std::string& CurrentDirectory() const { return current_directory_; }
  // The trace so far, one line per step, each ending in "\n".
  const std::string& Trace() const { return trace_; }
  const std::string& TraceFile() const { return trace_file_; }

  // Appends the nodes of Directory (ending with "/") to Target; recursion goes through here.
  virtual void ReadDirectory(weblib::JsonValue& target, const std::string& directory);
  // Whether the entry is listed.
  virtual bool AllowFile(const std::string& directory, const TSearchRec& info);
  // Writes the members of one node.
  void FillNode(const std::string& directory, const TSearchRec& info, weblib::JsonValue& node);

 protected:
  void AddTrace(std::string_view line) {
    trace_.append(line);
    trace_.push_back('\n');
  }

 private:
  void WriteTraceFile() const;

  int32_t attributes_ = 0;
  TNodePropertyNames property_names_;
  std::string time_stamp_format_;
  TDirectoryTreeOptions options_ = 0;
  std::vector<std::string> extensions_;
  std::string base_directory_;
  std::string base_repository_;
  std::string file_mask_;
  TDirectoryRepository repositories_;
  TAllowFileEvent on_allow_file_;
  TFillNodeEvent on_fill_node_;
  std::string current_directory_;
  std::string trace_;
  std::string trace_file_;
};

// The tree as owners configure it; it adds nothing to the behaviour.
class TExtJSDirectoryTree : public TCustomExtJSDirectoryTree {
 public:
  using TCustomExtJSDirectoryTree::TCustomExtJSDirectoryTree;
};

// ---------------------------------------------------------------------------------------------
// File moves and downloads, shared by the file tree panel and the module's own actions

// Puts the file Source at the path Target. Same string: nothing to do. On one file system: one
// rename (an existing Target is replaced). Across file systems: a copy to a temporary name in
// Target's directory, flushed and renamed into place, then Source is removed; so Target shows the
// old file or the whole new one, never a part, and a failed copy leaves no trace. False on failure.
bool MoveFileIntoPlace(const std::string& source, const std::string& target);

// The last part of a file name a browser sent, after its last "/" or "\".
std::string ClientFileName(std::string_view file_name);

// The reply to an upload: { "success" : true }, or the per-field errors (an object, null when there
// were none) followed by "success" false.
weblib::JsonValue UploadReply(weblib::JsonValue errors);

// A download name as sent: one leading "/" dropped, every "\" turned into "/".
std::string DownloadName(std::string_view name);

// Opens a file for a download. Anything that is not a regular file (or a link to one) fails like
// a file that cannot be opened: a directory has no bytes, and a FIFO would block the request.
// Raises EInOutError "Unable to open file \"%s\"" with the full name.
weblib::UniqueFd OpenDownloadFile(const std::string& full_name, int64_t& size);

// Sends an opened file: the MIME type of the name's extension from the process table (no
// Content-Type when there is none), its length, its bytes streamed from the file, and
// "Content-Disposition:  attachment; filename=" + the last part of the name.
void SendDownload(weblib::Response& response, weblib::UniqueFd file, int64_t size, const std::string& name);

// ---------------------------------------------------------------------------------------------
// File tree panel handler

class EFileTreePanelHandler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TFileTreePanelOption : unsigned {
  ftoQtipFileSize = 1,
  ftoQtipFileDate = 2,
  ftoQtipDirectorySize = 4,
  ftoQtipDirectoryDate = 8,
};
using TFileTreePanelOptions = unsigned;  // bits of TFileTreePanelOption

enum TFileTreePanelOperation : unsigned {
  fpoGet = 1,
  fpoDelete = 2,
  fpoRename = 4,
  fpoNewDir = 8,
  fpoUpload = 16,
  fpoDownload = 32,
  fpoCustom = 64,
};
using TFileTreePanelOperations = unsigned;  // bits of TFileTreePanelOperation

// A command that is not built in: Cmd is the lower-cased command word.
using TCustomCommandEvent = std::function<void(TFileManagerComponent* Sender, const std::string& Cmd,
                                               weblib::Request& ARequest, weblib::Response& AResponse)>;

// The server side of an ExtJS file tree panel: every request names a command, a repository and
// the command's arguments in its form fields, and is answered in JSON (or with a file).
class TCustomFileTreePanelHandler : public weblib::ContentProducer, public TFileManagerComponent {
 public:
  explicit TCustomFileTreePanelHandler(std::string trace_file = kDefaultTreeTraceFile);
  ~TCustomFileTreePanelHandler() override;

  // Serves one request; every failure becomes the error reply.
  void HandleRequest(weblib::Request& request, weblib::Response& response, bool& handled) override;

  // Properties.
  const TNodePropertyNames& NodePropertyNames() const { return tree_->PropertyNames(); }
  void SetNodePropertyNames(const TNodePropertyNames& names) { tree_->SetPropertyNames(names); }
  const std::string& BaseDirectory() const { return base_directory_; }
  void SetBaseDirectory(const std::string& directory);
  TDirectoryRepository& Repositories() { return tree_->Repositories(); }
  void SetRepositories(const TDirectoryRepository& repositories) { tree_->SetRepositories(repositories); }
  const TAllowFileEvent& OnAllowFile() const { return on_allow_file_; }
  void SetOnAllowFile(TAllowFileEvent handler) { on_allow_file_ = std::move(handler); }
  const TFillNodeEvent& OnFillNode() const { return on_fill_node_; }
  void SetOnFillNode(TFillNodeEvent handler) { on_fill_node_ = std::move(handler); }
  TFileTreePanelOptions Options() const { return options_; }
  void SetOptions(TFileTreePanelOptions options) { options_ = options; }
  TFileTreePanelOperations Operations() const { return operations_; }
  void SetOperations(TFileTreePanelOperations operations) { operations_ = operations; }
  const TCustomCommandEvent& OnCustomCommand() const { return on_custom_command_; }
  void SetOnCustomCommand(TCustomCommandEvent handler) { on_custom_command_ = std::move(handler); }
  const std::string& MimeTypesFile() const { return mime_types_file_; }
  void SetMimeTypesFile(std::string file) { mime_types_file_ = std::move(file); }

  // The resolved base directory of the request being served, ending with "/".
  const std::string& CurrentDirectory() const { return current_directory_; }
  TCustomExtJSDirectoryTree& Tree() { return *tree_; }

  // Raises "Operation \"%s\" not allowed" when the operation is not in Operations.
  void CheckOperation(TFileTreePanelOperation operation) const;
  // Raises "Invalid path: \"%s\"" for a name with a ".." part or a NUL byte.
  static void CheckPath(const std::string& name);
  void SendSuccess(weblib::Response& response);
  // Sends the error reply unless the reply went out already.
  void SendError(weblib::Response& response, const std::string& message);
  // Raises "Failed to move file \"%s\" to \"%s\"." when the move fails.
  void MoveUploadedFile(const std::string& source, const std::string& target);
  // Loads the process MIME-type table from MimeTypesFile, at most once for this handler.
  void LoadMimeTypes();

 protected:
  virtual void TreeFillNode(TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                            weblib::JsonValue& node);
  virtual void TreeAllowFile(TFileManagerComponent* sender, const std::string& directory, const TSearchRec& info,
                             bool& allow);
  virtual void CreateDirectory(weblib::Request& request, weblib::Response& response);
  virtual void DeleteEntry(weblib::Request& request, weblib::Response& response);
  virtual void ListDirectory(weblib::Request& request, weblib::Response& response);
  virtual void RenameEntry(weblib::Request& request, weblib::Response& response);
  virtual void UploadFiles(weblib::Request& request, weblib::Response& response);
  virtual void DownloadFile(weblib::Request& request, weblib::Response& response);
  virtual void CustomCommand(const std::string& cmd, weblib::Request& request, weblib::Response& response);
  virtual void DispatchCommand(const std::string& cmd, weblib::Request& request, weblib::Response& response);

 private:
  std::unique_ptr<TCustomExtJSDirectoryTree> tree_;
  std::string base_directory_;
  TAllowFileEvent on_allow_file_;
  TFillNodeEvent on_fill_node_;
  TFileTreePanelOptions options_ = ftoQtipFileSize | ftoQtipFileDate | ftoQtipDirectorySize | ftoQtipDirectoryDate;
  TFileTreePanelOperations operations_ = fpoGet | fpoDelete | fpoRename | fpoNewDir | fpoUpload | fpoCustom;
  TCustomCommandEvent on_custom_command_;
  std::string mime_types_file_;
  std::string current_directory_;
  bool mime_types_loaded_ = false;
};

// The handler as owners configure it; it adds nothing to the behaviour.
class TFileTreePanelHandler : public TCustomFileTreePanelHandler {
 public:
  using TCustomFileTreePanelHandler::TCustomFileTreePanelHandler;
};

}  // namespace velmora
