// Fuzzes the command lines of the Commands action: the browser's arguments for pack, unpack,
// backup, restore and stats as the handlers turn them into a program and its arguments. Input:
// the first byte picks the command, the rest is the argument list, one argument per line.
// Whatever the handlers accept names no file outside the configured directories: the arguments
// that name files have no ".." part (with "/" or "\" as separator), the others no separator at
// all, and the archive tools are the configured ones.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/wmmanage.h"
#include "weblib/files.h"
#include "weblib/text.h"

namespace {

velmora::TVelmoraModule& Module() {
  static std::unique_ptr<velmora::TVelmoraModule> module = [] {
    char dir[] = "/tmp/velmora-fuzz-cmdline-XXXXXX";
    if (!mkdtemp(dir)) abort();
    const std::string config = std::string(dir) + "/velmora.cfg";
    weblib::WriteFileAtomically(config,
                                "[Global]\nDatabases=/srv/db\nBackups=/srv/bk/\n"
                                "[Tools]\nrar=/opt/rar\nunrar=/opt/unrar\ntar=/opt/tar\ngzip=/opt/gzip\n"
                                "bzip=/opt/bzip2\nzip=/opt/zip\nunzip=/opt/unzip\n");
    velmora::ModuleEnvironment env;
    env.config_file = config;
    env.executable_path = "/usr/lib/cgi-bin/velmora.cgi";
    return std::make_unique<velmora::TVelmoraModule>(env);
  }();
  return *module;
}

// What the program would see: execve ends an argument at its first NUL byte.
bool ClimbsOut(std::string arg) {
  arg.resize(std::min(arg.size(), arg.find('\0')));
  std::replace(arg.begin(), arg.end(), '\\', '/');
  return weblib::HasDotDotSegment(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCommands[] = {"pack", "unpack", "backup", "restore", "stats"};
  const std::string name = kCommands[data[0] % 5];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> browser;
  for (size_t start = 0; start <= rest.size() && browser.size() < 16;) {
    size_t nl = rest.find('\n', start);
    browser.emplace_back(rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  velmora::TCommandItem& item = Module().command_producer().Commands().CommandByName(name);
  std::string executable = item.Command();
  std::string working_dir = item.WorkingDir();
  std::vector<std::string> args = item.Arguments();
  args.insert(args.end(), browser.begin(), browser.end());
  try {
    item.OnGetCommandLine()(item, executable, working_dir, args);
  } catch (const velmora::ECustomCommandOutputProducer&) {
    return 0;
  }
  const bool archive = name == "pack" || name == "unpack";
  if (archive) {
    static const char* const kTools[] = {"/opt/rar", "/opt/unrar", "/opt/tar", "/opt/gzip", "/opt/bzip2", "/opt/zip", "/opt/unzip"};
    if (std::none_of(std::begin(kTools), std::end(kTools), [&](const char* t) { return executable == t; })) abort();
  }
  // Too few arguments for the database commands leave the list as it was: gbak or fbstat then
  // reports it. Otherwise nothing may climb out.
  const size_t needed = name == "stats" ? 1 : 2;
  if (!archive && browser.size() < needed) return 0;
  // The browser's passed-through arguments (switches and their values) hold no separator at all;
  // the rewritten ones (all of them for the archive tools) climb nowhere.
  const size_t browser_first = args.size() - (archive ? args.size() : needed);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string seen = args[i].substr(0, args[i].find('\0'));
    if (i < browser_first && i >= item.Arguments().size() && seen.find_first_of("/\\") != std::string::npos) abort();
    if (i >= browser_first && ClimbsOut(args[i])) abort();
  }
  if (ClimbsOut(working_dir)) abort();
  return 0;
}
