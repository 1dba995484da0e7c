// tallyrun's logic: start a program with the given arguments, wait for it and turn its outcome
// into tallyrun's exit status. The program path is a parameter so tests can use stand-ins.
#pragma once

namespace tallyrun {

constexpr int kFailureExitCode = 217;

// Runs `program` with argv[0] = program and the n arguments `args`, in the unchanged environment.
// Returns the exit status tallyrun ends with; on a failure the report goes to report_fd.
int RunLauncher(const char* program, int n, char* const* args, int report_fd);

}  // namespace tallyrun
