// velmora: a CGI program; the web server starts it once per request.
#include <csignal>

#include "app/config.h"
#include "app/wmmanage.h"
#include "weblib/cgi_request.h"
#include "weblib/files.h"
#include "weblib/web_module.h"

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not kill the process before it cleans up; started
  // programs get the default disposition back before they are executed.
  std::signal(SIGPIPE, SIG_IGN);
  // The web server's SIGTERM (its client went away) aborts the request with a clean-up.
  weblib::InstallTerminationHandler();

  const weblib::CgiEnvironment env = weblib::CgiEnvironment::FromProcess();
  velmora::ModuleEnvironment module_env;
  module_env.executable_path = weblib::ExecutablePath(argc > 0 ? argv[0] : "velmora.cgi");
  module_env.config_file = velmora::ConfigFileName(module_env.executable_path, env.Get("VELMORA_CONFIG"));

  weblib::Application app;
  app.RegisterModule("Manage", [&module_env]() -> std::unique_ptr<weblib::WebModule> {
    return std::make_unique<velmora::TVelmoraModule>(module_env);
  });
  app.Run(env, 0, 1);
  return 0;
}
