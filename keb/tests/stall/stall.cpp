// qk_keb_stall HOST SECONDS: a requester that opens the secure channel to the process
// controller on HOST (its first token sent, the master's answer read) and then says nothing
// more for SECONDS, holding the connection. Prints "waiting" once it is there.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/keb/keb_secure.h"
#include "platform/sec/sec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qk_keb_stall HOST SECONDS\n");
    return 2;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  std::string port = std::to_string(keb::kebgetport());
  if (::getaddrinfo(argv[1], port.c_str(), &hints, &res) != 0 || !res) return 1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) return 1;
  ::freeaddrinfo(res);
  sec_context_t ctx = nullptr;
  if (sec_client_setup(fd, 1, &ctx) != SEC_OK) return 1;
  sec_buffer_t t1{};
  if (sec_client_initial_token(ctx, SEC_METHOD_HOST, &t1) != SEC_OK) return 1;
  if (keb::kebsendtcppkt(fd, t1.value, t1.length, 0, keb::KEBSEC_METHOD_HOST) < 0) return 1;
  sec_release_buffer(&t1);
  std::vector<uint8_t> t2;
  uint32_t m = 0;
  if (keb::kebrecvtcppkt(fd, t2, 16384, 10000, &m) <= 0 || m != keb::KEBSEC_METHOD_HOST) return 1;
  std::printf("waiting\n");
  std::fflush(stdout);
  ::sleep(unsigned(std::atoi(argv[2])));
  sec_end_context(ctx);
  ::close(fd);
  return 0;
}
