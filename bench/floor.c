/* The floor of a CGI request: a static program that writes a reply of a given size and exits. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  size_t size = argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0;
  static char buf[65536];
  memset(buf, 'x', sizeof buf);
  const char header[] = "Status: 500 Application error\r\nContent-Type: text/html\r\n\r\n";
  (void)!write(1, header, sizeof header - 1);
  while (size > 0) {
    size_t n = size < sizeof buf ? size : sizeof buf;
    (void)!write(1, buf, n);
    size -= n;
  }
  return 0;
}
