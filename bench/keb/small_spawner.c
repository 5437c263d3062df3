/* A small process that starts a program the way a process controller would, for the benchmark
 * to compare against: argv[1] is the program, the rest its arguments. Each byte read on
 * descriptor 3 is a request, answered on descriptor 4 with the child's pid (a native int); the
 * children inherit neither, only the standard descriptors:
 *   's' fork and exec the program, answered once the exec is done;
 *   'r' kill the current child (SIGKILL), reap it, then start it again as 's' does;
 *   'x' kill and reap the current child, answered with its pid.
 * End of input kills and reaps the child and ends. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t child;

static void stop_child(void) {
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
  }
}

static pid_t start(char** argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t p = fork();
  if (p == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) > 0) {
  }
  close(fds[0]);
  return p;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0 || fcntl(4, F_SETFD, FD_CLOEXEC) != 0) return 2;
  char c;
  while (read(3, &c, 1) == 1) {
    pid_t answer = -1;
    if (c == 'x') {
      answer = child;
      stop_child();
      child = 0;
    } else if (c == 's' || c == 'r') {
      if (c == 'r') stop_child();
      child = answer = start(argv + 1);
    }
    if (write(4, &answer, sizeof answer) != (ssize_t)sizeof answer) break;
  }
  stop_child();
  return 0;
}
