// A real lighttpd on 127.0.0.1 with a free port, serving the built velmora.cgi (tallyrun lies
// beside it) through mod_cgi, the program running as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace testutil {

bool LighttpdAvailable();

class LighttpdServer {
 public:
  // velmora_config_file is handed to the program as VELMORA_CONFIG; it and the directories it
  // names must be readable by `user`.
  explicit LighttpdServer(const std::string& velmora_config_file, const std::string& user = "www-data");
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/velmora.cgi" + path_and_query
  std::string Url(const std::string& path_and_query) const;
  std::string ErrorLog() const;
  // The program's TEMP (uploads, and command captures under "proc-output/"), ending with "/".
  std::string TempDir() const { return state_.path() + "/tmp/"; }

 private:
  ScopedTempDir state_{"/tmp"};
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs curl (no shell) with --silent --show-error and the given arguments; stdout into output.
int Curl(const std::vector<std::string>& args, std::string* output);

}  // namespace testutil

#define REQUIRE_LIGHTTPD()                                                   \
  do {                                                                       \
    if (!testutil::LighttpdAvailable()) {                                    \
      if (testutil::ServicesRequired()) FAIL() << "lighttpd is not installed"; \
      GTEST_SKIP() << "lighttpd is not installed";                           \
    }                                                                        \
  } while (0)
