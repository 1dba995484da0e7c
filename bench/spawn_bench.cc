// Starts a program many times (no shell), with a given environment, stdin from a file and stdout
// thrown away, and prints the mean wall time per run in microseconds.
//   spawn_bench <runs> <stdin-file> <program> [NAME=VALUE ...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s runs stdin-file program [NAME=VALUE...]\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  const char* input = argv[2];
  char* program = argv[3];
  std::vector<char*> envp;
  for (int i = 4; i < argc; ++i) envp.push_back(argv[i]);
  envp.push_back(nullptr);
  char* args[] = {program, nullptr};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input, O_RDONLY);
      int out = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(out, 1);
      execve(program, args, envp.data());
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run failed with status %d\n", status);
      return 1;
    }
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / runs;
  std::printf("%.1f\n", us);
  return 0;
}
