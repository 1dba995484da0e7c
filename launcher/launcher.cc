/*
 * Starts a program as a child with fork and execv, waits for it, and turns its outcome into the
 * launcher's exit status. A normal exit passes its code through, except 127, which is also what
 * the child exits with when execv fails. That case, a failed fork or wait, and a death by signal
 * each write a report to report_fd and return kFailureExitCode.
 */
#include "launcher/launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tallyrun {
namespace {

// The message is capped at the 4096-byte buffer; write is retried on EINTR and continued after
// short writes until all is sent or write fails.
int Fail(const char* program, int error_code, int report_fd) {
  char report[4096];
  int n = std::snprintf(report, sizeof report,
                        "tallyrun: the statistics tool did not complete\n"
                        "Failed to execute \"%s\", error code: %d\n",
                        program, error_code);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof report ? static_cast<size_t>(n) : sizeof report - 1;
    const char* p = report;
    while (len > 0) {
      ssize_t w = ::write(report_fd, p, len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      len -= static_cast<size_t>(w);
    }
  }
  return kFailureExitCode;
}

}  // namespace

int RunLauncher(const char* program, int n, char* const* args, int report_fd) {
  std::vector<char*> argv;
  argv.reserve(static_cast<size_t>(n) + 2);
  argv.push_back(const_cast<char*>(program));
  for (int i = 0; i < n; ++i) argv.push_back(args[i]);
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return Fail(program, -1, report_fd);
  if (child == 0) {
    ::execv(program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(program, -1, report_fd);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 127) return Fail(program, 127, report_fd);
    return code;
  }
  // A death by signal reports the negated raw status: kill -9 gives a status of 9, reported as
  // error code -9.
  return Fail(program, -status, report_fd);
}

}  // namespace tallyrun
