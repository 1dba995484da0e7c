// The commands of the Commands action and their command lines: backup, statistics and restore of
// databases, packing and unpacking of backup files. The browser names files relative to the
// configured directories; the handlers check the names and turn them into full paths.
#include <algorithm>

#include "app/wmmanage.h"
#include "weblib/text.h"

namespace velmora {

namespace {

constexpr const char* kGbak = "/usr/bin/gbak";

// How many of args the browser sent: those after the item's fixed arguments.
size_t BrowserArgumentCount(const TCommandItem& sender, const std::vector<std::string>& args) {
  return args.size() > sender.Arguments().size() ? args.size() - sender.Arguments().size() : 0;
}

// A browser name with a ".." segment would leave the directory it is joined to. Firebird's own
// file name handling takes a backslash for a separator too (..\x reaches the parent directory),
// so both separators count here.
void CheckBrowserName(const std::string& name) {
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (weblib::HasDotDotSegment(slashed)) {
    throw ECustomCommandOutputProducer(weblib::Format("The name \"%s\" is not allowed: it has a \"..\" part.", name));
  }
}

// The browser's other arguments pass to gbak and fbstat unchanged: they are meant for switches
// and their values. Two kinds would reach files outside the configured directories: a path (a
// further file operand such as a second database, or the file of -y, -fe or -fetch), and gbak's
// -y, which sends gbak's messages to a file instead of the command's output.
void CheckPassedArguments(const TCommandItem& sender, const std::vector<std::string>& args, size_t named) {
  const size_t first = args.size() - std::min(args.size(), BrowserArgumentCount(sender, args));
  for (size_t i = first; i + named < args.size(); ++i) {
    const std::string& arg = args[i];
    if (weblib::LowerAscii(arg) == "-y") {
      throw ECustomCommandOutputProducer(
          weblib::Format("The switch \"%s\" is not allowed: gbak's messages go to the command's output.", arg));
    }
    if (arg.find_first_of("/\\") != std::string::npos) {
      throw ECustomCommandOutputProducer(
          weblib::Format("The argument \"%s\" is not allowed: only the last arguments name files.", arg));
    }
  }
}

std::string DirOf(const std::string& file) { return weblib::ExtractFilePath(file); }
std::string NameOf(const std::string& file) { return weblib::ExtractFileName(file); }

// The last extension of the file's name, in lower case, without its dot.
std::string ExtOf(const std::string& file) {
  std::string name = NameOf(file);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : weblib::LowerAscii(name.substr(dot + 1));
}

// The extension before the last one ("tar" for db.tar.gz).
std::string Ext2Of(const std::string& file) {
  std::string name = NameOf(file);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? ExtOf(file) : ExtOf(DirOf(file) + name.substr(0, dot));
}

// The file's name with its extension replaced by "." + kind, in the file's directory.
std::string ArchiveOf(const std::string& file, const std::string& kind) {
  std::string name = NameOf(file);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return DirOf(file) + name + "." + kind;
}

bool OneOf(const std::string& value, std::initializer_list<const char*> choices) {
  for (const char* c : choices) {
    if (value == c) return true;
  }
  return false;
}

}  // namespace

void TVelmoraModule::CreateCommandProducer() {
  command_producer_ = std::make_unique<TJSONCommandOutputProducer>();
  TCommands& commands = command_producer_->Commands();

  // gbak and fbstat read the login from the environment: it stays out of the process list.
  EnvironmentList login;
  if (!settings_.database_user.empty()) login.emplace_back("ISC_USER", settings_.database_user);
  if (!settings_.database_password.empty()) login.emplace_back("ISC_PASSWORD", settings_.database_password);

  using Handler = void (TVelmoraModule::*)(TCommandItem&, std::string&, std::string&, std::vector<std::string>&);
  auto bind = [this](Handler handler) -> TOnGetCommandLineEvent {
    return [this, handler](TCommandItem& sender, std::string& executable, std::string& working_dir,
                           std::vector<std::string>& args) { (this->*handler)(sender, executable, working_dir, args); };
  };
  struct Registration {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    bool needs_login;
    Handler handler;
  };
  const Registration registrations[] = {
      {"backup", kGbak, {"-V"}, true, &TVelmoraModule::BackupGetCommandLine},
      {"stats", ExecutableDirectory() + "tallyrun", {}, true, &TVelmoraModule::StatsGetCommandLine},
      {"restore", kGbak, {"-V"}, true, &TVelmoraModule::RestoreGetCommandLine},
      {"unpack", "/usr/bin/zip", {}, false, &TVelmoraModule::UnpackGetCommandLine},
      {"pack", "/usr/bin/zip", {}, false, &TVelmoraModule::PackGetCommandLine},
  };
  for (const Registration& r : registrations) {
    TCommandItem& item = commands.AddCommand(r.name, r.executable, r.arguments);
    if (r.needs_login) item.SetEnvironment(login);
    item.SetOnGetCommandLine(bind(r.handler));
  }
}

void TVelmoraModule::BackupGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                                          std::vector<std::string>& args) {
  if (BrowserArgumentCount(sender, args) < 2) return;
  CheckPassedArguments(sender, args, 2);
  std::string& database = args[args.size() - 2];
  std::string& backup = args[args.size() - 1];
  CheckBrowserName(database);
  CheckBrowserName(backup);
  database = "localhost:" + settings_.database_dir + database;
  backup = settings_.backup_dir + backup;
}

void TVelmoraModule::RestoreGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                                           std::vector<std::string>& args) {
  if (BrowserArgumentCount(sender, args) < 2) return;
  CheckPassedArguments(sender, args, 2);
  std::string& backup = args[args.size() - 2];
  std::string& database = args[args.size() - 1];
  CheckBrowserName(backup);
  CheckBrowserName(database);
  backup = settings_.backup_dir + backup;
  database = "localhost:" + settings_.database_dir + database;
}

void TVelmoraModule::StatsGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                                         std::vector<std::string>& args) {
  if (BrowserArgumentCount(sender, args) < 1) return;
  CheckPassedArguments(sender, args, 1);
  std::string& database = args.back();
  CheckBrowserName(database);
  database = settings_.database_dir + database;
}

void TVelmoraModule::PackGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                                        std::vector<std::string>& args) {
  const size_t count = BrowserArgumentCount(sender, args);
  if (count == 0) throw ECustomCommandOutputProducer("No filename passed");
  const size_t first = args.size() - count;
  const std::string file = args[first];
  CheckBrowserName(file);
  // The tar rows pass the bare name as an operand of its own, where a leading "-" reads as an option.
  if (NameOf(file).starts_with('-')) {
    throw ECustomCommandOutputProducer(weblib::Format("The name \"%s\" is not allowed: it begins with \"-\".", file));
  }
  const std::string& b = settings_.backup_dir;
  const ArchiveTools& tools = settings_.tools;
  if (count == 1) {
    executable = tools.bzip;
    args = {"-v", b + file};
    return;
  }
  const std::string kind = weblib::LowerAscii(args[first + 1]);
  if (kind == "gz") {
    executable = tools.gzip;
    args = {"-v", b + file};
  } else if (kind == "bz2") {
    executable = tools.bzip;
    args = {"-v", b + file};
  } else if (OneOf(kind, {"tgz", "tar.gz"})) {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-cvzf", b + ArchiveOf(file, kind), NameOf(file)};
  } else if (OneOf(kind, {"tbz", "tbz2", "tar.bz2", "tar.bz"})) {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-cvjf", b + ArchiveOf(file, kind), NameOf(file)};
  } else if (kind == "tar") {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-cvf", b + ArchiveOf(NameOf(file), kind), NameOf(file)};
  } else if (kind == "zip") {
    executable = tools.zip;
    args = {"-vj", b + ArchiveOf(file, kind), b + file};
  } else if (kind == "rar") {
    executable = tools.rar;
    args = {"a", "-ep", b + ArchiveOf(file, kind), b + file};
  } else {
    throw ECustomCommandOutputProducer("Unknown archive format : " + kind);
  }
}

void TVelmoraModule::UnpackGetCommandLine(TCommandItem& sender, std::string& executable, std::string& working_dir,
                                          std::vector<std::string>& args) {
  const size_t count = BrowserArgumentCount(sender, args);
  if (count == 0) throw ECustomCommandOutputProducer("No filename passed");
  const std::string file = args[args.size() - count];
  CheckBrowserName(file);
  const std::string ext = ExtOf(file);
  const std::string ext2 = Ext2Of(file);
  const std::string& b = settings_.backup_dir;
  const ArchiveTools& tools = settings_.tools;
  if (OneOf(ext, {"gz", "tgz"}) && (ext2 == "tar" || ext == "tgz")) {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-xvzf", b + file};
  } else if (ext == "gz") {
    executable = tools.gzip;
    args = {"-dv", b + file};
  } else if (OneOf(ext, {"bz2", "tbz", "tbz2"}) && (ext2 == "tar" || OneOf(ext, {"tbz", "tbz2"}))) {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-xvjf", b + file};
  } else if (ext == "bz2") {
    executable = tools.bzip;
    args = {"-dv", b + file};
  } else if (ext == "tar") {
    executable = tools.tar;
    args = {"-C", b + DirOf(file), "-xvf", b + file};
  } else if (ext == "zip") {
    executable = tools.unzip;
    args = {"-o", b + file};
    working_dir = b + DirOf(file);
  } else if (ext == "rar") {
    executable = tools.unrar;
    args = {"x", "-o+", b + file};
    working_dir = b + DirOf(file);
  } else {
    throw ECustomCommandOutputProducer("Unknown extension : ." + ext);
  }
}

}  // namespace velmora
