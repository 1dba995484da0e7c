// A real lighttpd on 127.0.0.1 with a free port, serving the built velmora.cgi (tallyrun lies
// beside it) through mod_cgi with scripts/lighttpd.conf.in, the program running as an
// unprivileged user. The configurations of deploy/ (with authentication) are in web_server.h.
#pragma once

#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/web_server.h"

namespace testutil {

bool LighttpdAvailable();

class LighttpdServer : public WebServer {
 public:
  // velmora_config_file is handed to the program as VELMORA_CONFIG; it and the directories it
  // names must be readable by `user`.
  explicit LighttpdServer(const std::string& velmora_config_file, const std::string& user = "www-data");
  ~LighttpdServer() override;
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  // port() and Url(path_and_query) = "http://127.0.0.1:<port>/velmora.cgi" + path_and_query
  // come from WebServer.
  std::string ErrorLog() const override;
  // The program's TEMP (uploads, and command captures under "proc-output/"), ending with "/".
  std::string TempDir() const { return state_.path() + "/tmp/"; }
  // Where lighttpd itself keeps request bodies it buffers.
  std::string UploadDirectory() const { return state_.path() + "/uploads"; }

 private:
  ScopedTempDir state_{"/tmp"};
  ServerProcess server_;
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
