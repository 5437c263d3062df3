/* The smallest honest metrics reader: the files the host's dynamic attributes come from, each
 * read whole, every number of every line written out as "name_field value" (users: the size of
 * the login records), in one write. The floor the whole-host query is measured against. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char in[65536];
static char out[1 << 18];
static size_t used;

static void put(const char* name, int k, double v) {
  if (used + 160 > sizeof out) return;
  int n = snprintf(out + used, sizeof out - used, "%s_%d %g\n", name, k, v);
  if (n > 0) used += (size_t)n;
}

int main(void) {
  static const char* const files[] = {"/proc/stat", "/proc/meminfo", "/proc/vmstat",
                                      "/proc/loadavg", "/var/run/utmp"};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    int fd = open(files[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, in, sizeof in - 1);
    close(fd);
    if (n <= 0) continue;
    in[n] = 0;
    if (strstr(files[i], "utmp")) {
      put("users_bytes", 0, (double)n);
      continue;
    }
    for (char* line = in; line && *line;) {
      char* nl = strchr(line, '\n');
      if (nl) *nl = 0;
      char* save = NULL;
      char* name = strtok_r(line, " :\t", &save);
      int k = 0;
      for (char* tok; name && (tok = strtok_r(NULL, " \t", &save));) {
        char* end = NULL;
        double v = strtod(tok, &end);
        if (end == tok) continue;
        put(name, k++, v);
      }
      line = nl ? nl + 1 : NULL;
    }
  }
  return write(1, out, used) == (ssize_t)used ? 0 : 1;
}
