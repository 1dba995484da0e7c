/*
 * Routes a CGI request to a registered module and then to one of its actions, and turns any
 * exception into an error page. Run reads the request and calls Application::HandleRequest. That
 * picks a module by the Module query field or the first path segment, builds a fresh module from
 * its factory, and lets it match the next path segment against its actions. Whatever throws along
 * the way reaches ShowException with the same Response, which writes the error page in whatever
 * form the response's state still allows.
 */
#include "weblib/web_module.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "weblib/text.h"

namespace weblib {

// Uses the dynamic type, so a derived exception caught as std::exception still gives its own name.
// When demangling fails, the mangled name is kept.
std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  size_t colon = name.rfind("::");
  // Keeps only the part after the last "::", so "weblib::sql::EDatabaseError" becomes
  // "EDatabaseError".
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// Case-insensitive; the first action with a matching name wins.
WebAction& WebModule::ActionByName(const std::string& name) {
  for (auto& a : actions_) {
    if (SameText(a.name, name)) return a;
  }
  throw EWebModuleError(Format("Unknown action: \"%s\"", name));
}

void WebModule::HandleRequest(Request& request, Response& response) {
  // Consumes the next path segment as the action name, matched case-insensitively.
  std::string name = request.GetNextPathInfo();
  if (name.empty()) throw EWebModuleError("No action name and no default action");
  WebAction* action = nullptr;
  for (auto& a : actions_) {
    if (SameText(a.name, name)) {
      action = &a;
      break;
    }
  }
  if (!action) throw EWebModuleError("Invalid action name and no default action");
  bool handled = false;
  // The handler runs first, and the producer gets the request only if the handler left handled
  // false.
  if (action->handler) action->handler(request, response, handled);
  if (!handled && action->producer) action->producer->HandleRequest(request, response, handled);
  if (!handled) throw EWebModuleError("Web request was not handled by actions.");
  // Sends the response only if the action has not already sent its content.
  if (!response.content_sent()) response.Send();
}

void Application::RegisterModule(std::string name, ModuleFactory factory) {
  modules_.push_back({std::move(name), std::move(factory)});
}

void Application::HandleRequest(Request& request, Response& response) {
  // The Module query field takes precedence over the path.
  std::string name = request.query_fields().Value("Module");
  if (name.empty()) {
    std::string_view p = request.path_info();
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // The first segment names a module only when more segments follow once the outer slashes are
    // dropped. "/mod/act/" gives "mod", while "/act" leaves the name empty for the action lookup.
    if (p.find('/') != std::string_view::npos) name = request.GetNextPathInfo();
  }
  // With a single registered module, a request that names none goes to it.
  if (name.empty() && modules_.size() == 1) name = modules_.front().name;
  const Registration* found = nullptr;
  for (const auto& m : modules_) {
    // No break, so when several names match, the last registration wins.
    if (SameText(m.name, name)) found = &m;
  }
  if (!found) throw EWebModuleError(Format("Could not determine HTTP module for request \"%s\"", name));
  // A new module instance serves each request and is destroyed when this call returns.
  std::unique_ptr<WebModule> module = found->factory();
  module->HandleRequest(request, response);
}

void Application::ShowException(const std::exception& e, Response& response, const std::string& admin_email) {
  // Once content has gone out nothing more is written. If only the headers have gone, the status
  // and type can no longer change.
  if (response.content_sent()) return;
  if (!response.headers_sent()) {
    response.SetStatus(500, "Application error " + ExceptionClassName(e));
    response.SetContentType("text/html");
  }
  std::string page;
  // The page is built only for HTML responses; any other content type gets an empty body.
  if (response.content_type() == "text/html") {
    // Messages carry text from the request (a module name from the path): escaped, so a crafted
    // path cannot put markup into the page.
    const std::string title = HtmlEscape(title_);
    page += "<html><head><title>" + title + ": Module Error</title></head>\n\n";
    page += "<body>\n";
    page += "<center><hr><h1>" + title + ": ERROR</h1><hr></center><br><br>\n";
    page += "The application encountered the following error:<br>\n";
    page += "<ul>\n";
    page += "<li>Error:  <b>" + HtmlEscape(e.what()) + "</b>\n";
    page += "<li> Stack trace:<br>\n";
    page += HtmlEscape(ExceptionClassName(e)) + "<br>\n";
    page += "</ul><hr>\n";
    if (!admin_email.empty()) {
      std::string mail = HtmlEscape(admin_email);
      page += "<h5><p><i>Notify: webmaster: <a href=\"mailto:" + mail + "\">" + mail + "</a></i></p></h5>\n";
    }
    page += "</body></html>\n";
  }
  if (response.headers_sent()) {
    response.WriteBody(page);
    response.Finish();
  } else {
    response.SetContent(page);
    response.Send();
  }
}

void Application::Run(const CgiEnvironment& env, int body_fd, int out_fd, const RequestLimits& limits) {
  // Created outside the try block so that ShowException can still use it when reading the request
  // fails.
  Response response(out_fd);
  try {
    std::unique_ptr<Request> request = Request::Read(env, body_fd, limits);
    HandleRequest(*request, response);
    if (!response.content_sent()) response.Send();
  } catch (const std::exception& e) {
    // The admin address shown on the error page comes from the server's SERVER_ADMIN variable, and
    // may be empty.
    ShowException(e, response, env.Get("SERVER_ADMIN"));
  }
}

}  // namespace weblib
