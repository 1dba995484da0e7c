/* The floor of a CGI request: a static program that writes a reply of FLOOR_SIZE bytes and exits. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  const char* size_text = getenv("FLOOR_SIZE");
  size_t size = size_text ? (size_t)strtoul(size_text, NULL, 10) : 0;
  static char buf[65536];
  memset(buf, 'x', sizeof buf);
  while (size > 0) {
    size_t n = size < sizeof buf ? size : sizeof buf;
    if (write(1, buf, n) < 0) return 1;
    size -= n;
  }
  return 0;
}
