// Web modules and actions: a table of modules by name, each module a table of actions that have a
// handler, a content producer, or both; the application selects module and action from the path,
// runs the action and turns an escaping error into the error page.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "weblib/cgi_request.h"
#include "weblib/cgi_response.h"

namespace weblib {

// Errors of module and action selection and handling.
class EWebModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The class name of an exception as the error page shows it ("EInOutError"), without namespaces.
std::string ExceptionClassName(const std::exception& e);

class ContentProducer {
 public:
  virtual ~ContentProducer() = default;
  // Produces the reply; sets handled when it did.
  virtual void HandleRequest(Request& request, Response& response, bool& handled) = 0;
};

using ActionHandler = std::function<void(Request& request, Response& response, bool& handled)>;

struct WebAction {
  std::string name;
  ActionHandler handler;                // may be empty
  ContentProducer* producer = nullptr;  // not owned
};

class WebModule {
 public:
  virtual ~WebModule() = default;

  // Selects the action from the next path segment, runs it and sends the response if the action
  // did not.
  void HandleRequest(Request& request, Response& response);

  std::vector<WebAction>& actions() { return actions_; }
  // Raises EWebModuleError "Unknown action: \"%s\"" when there is no such action.
  WebAction& ActionByName(const std::string& name);

 protected:
  void AddAction(std::string name, ActionHandler handler = nullptr) {
    actions_.push_back({std::move(name), std::move(handler), nullptr});
  }

 private:
  std::vector<WebAction> actions_;
};

using ModuleFactory = std::function<std::unique_ptr<WebModule>()>;

class Application {
 public:
  void RegisterModule(std::string name, ModuleFactory factory);
  void set_title(std::string title) { title_ = std::move(title); }

  // Serves one request: reads it from env and body_fd, answers on out_fd. Never throws.
  void Run(const CgiEnvironment& env, int body_fd, int out_fd, const RequestLimits& limits = {});

  // Module selection and handling for a request that has been read (raises on failure).
  void HandleRequest(Request& request, Response& response);

  // The error page for an error that escaped; writes nothing when the body went out already.
  void ShowException(const std::exception& e, Response& response, const std::string& admin_email);

 private:
  struct Registration {
    std::string name;
    ModuleFactory factory;
  };
  std::vector<Registration> modules_;
  std::string title_;
};

}  // namespace weblib
