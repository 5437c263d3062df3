// Request dispatch and the text output of requests, in process: the test plays the process
// controller on one socket and the requester on another.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/dae/dae_internal.h"
#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_subsys.h"
#include "testing/temp_root.h"

namespace {

using namespace keb;

std::string g_calls;
int g_other_rc = 0;

void h_normal() { g_calls += "normal;"; }
void h_forced() { g_calls += "forced;"; }
void h_trace_on(int l) { g_calls += "trace_on " + std::to_string(l) + ";"; }
void h_trace_off() { g_calls += "trace_off;"; }
void h_refresh() {
  g_calls += "refresh;";
  dae_error_puts("a\n");
  dae_error_puts("b\n");
}
void h_status() {
  g_calls += "status;";
  dae_status_puts("row\n");
}
int h_other(short code, short p1, short p2, char* arg, int len) {
  g_calls += "other " + std::to_string(code) + " " + std::to_string(p1) + " " + std::to_string(p2) +
             " [" + std::string(arg ? arg : "(null)", arg ? size_t(len) : 6) + "];";
  dae_error_puts("ignored unless handled\n");
  return g_other_rc;
}

int bind_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    chan_path = root.dir() + "/chan";
    reply_path = root.dir() + "/reply";
    chan = bind_at(chan_path);
    reply = bind_at(reply_path);
    auto& p = dae_prof__INTERNAL__;
    p.form = DAE_KEB_SOCK;
    p.h = dae_KEB_handlers_t{h_normal,    h_forced,  nullptr,  h_trace_on,
                             h_trace_off, h_refresh, h_status, h_other};
    ASSERT_FALSE(dae_channel__INTERNAL__.use_socket(chan, true));
    dae_pid__INTERNAL__ = ::getpid();
    g_calls.clear();
    g_other_rc = 0;
  }
  void TearDown() override {
    ::close(chan);
    ::close(reply);
    dae_pid__INTERNAL__ = 0;
  }
  // Sends a kebreq (plus `arg` bytes) to the channel, serves it, and returns every reply.
  std::vector<std::vector<uint8_t>> serve(int16_t obj, int16_t action, int16_t p1, int16_t p2,
                                          const std::string& arg = "", size_t cut = 0) {
    std::vector<uint8_t> pkt(HDR_SIZE);
    Hdr h;
    h.retaddr = RetAddr::unix_path(reply_path);
    put_hdr(pkt.data(), h);
    SubReq q;
    q.object = obj;
    q.action = action;
    q.parm1 = p1;
    q.parm2 = p2;
    q.objname = "sub";
    auto in = encode_subreq(q);
    pkt.insert(pkt.end(), in.begin(), in.end());
    pkt.insert(pkt.end(), arg.begin(), arg.end());
    if (cut) pkt.resize(cut);
    EXPECT_EQ(keb_send_to_path(chan_path, pkt.data(), pkt.size()), int(pkt.size()));
    dae_KEB_req();
    return drain();
  }
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      std::vector<uint8_t> b(9000);
      int n = kebrecvpkt(reply, b.data(), b.size(), 0, nullptr, nullptr, 50);
      if (n <= 0) break;
      b.resize(size_t(n));
      out.push_back(b);
    }
    return out;
  }
  static SvrReply final_of(const std::vector<std::vector<uint8_t>>& r) {
    Hdr h;
    SvrReply sv;
    if (!r.empty()) decode_kebrep(r.back().data(), r.back().size(), h, sv);
    return sv;
  }
  qk::testing::TempRoot root;
  std::string chan_path, reply_path;
  int chan = -1, reply = -1;
};

TEST_F(Requests, DispatchByActionWithTheReplyCodes) {
  struct Case {
    const char* what;
    int16_t obj, action, p1, p2;
    std::string arg;
    int16_t code;
    std::string calls, msg;
  } cases[] = {
      {"start", 17, 0, 0, 0, "", KEB_E_SUBSYS_NOT_SUPPORTED, "", ""},
      {"stop normal", 17, 1, 0, 0, "", 0, "normal;", ""},
      {"stop forced", 17, 1, 1, 0, "", 0, "forced;", ""},
      {"stop cancel", 17, 1, 2, 0, "", KEB_E_BAD_PARAMETER, "", ""},
      {"stop of a subserver", 5, 1, 0, 0, "", KEB_E_SUBSYS_NOT_SUPPORTED, "", ""},
      {"short status", 17, 2, 0, 0, "", KEB_E_SUBSYS_NOT_SUPPORTED, "", ""},
      {"long status", 17, 2, 1, 0, "", 0, "status;", ""},
      {"action 3", 17, 3, 0, 0, "", KEB_E_BAD_PARAMETER, "", ""},
      {"negative action", 17, -4, 0, 0, "", KEB_E_BAD_PARAMETER, "", ""},
      {"trace on long", 17, 4, 1, 1, "", 0, "trace_on 1;", ""},
      {"trace on short", 17, 4, 0, 1, "", 0, "trace_on 0;", ""},
      {"trace off", 17, 4, 0, 0, "", 0, "trace_off;", ""},
      {"trace type 2", 17, 4, 0, 2, "", KEB_E_BAD_PARAMETER, "", ""},
      {"refresh with error text", 17, 5, 0, 0, "", -1, "refresh;", "a\nb\n"},
      {"own request with text", 17, 300, 1, 2, "abc", -1, "other 300 1 2 [abc];",
       "ignored unless handled\n"},
      {"own request without text", 17, 256, 0, 0, "", -1, "other 256 0 0 [(null)];",
       "ignored unless handled\n"},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    auto r = serve(c.obj, c.action, c.p1, c.p2, c.arg);
    ASSERT_FALSE(r.empty()) << c.what;
    SvrReply sv = final_of(r);
    EXPECT_EQ(sv.rtncode, c.code) << c.what;
    EXPECT_EQ(g_calls, c.calls) << c.what;
    EXPECT_EQ(sv.rtnmsg, c.msg) << c.what;
    EXPECT_EQ(sv.objname, "sub") << c.what;
    EXPECT_EQ(r.back().size(), KR_MIN_SIZE + c.msg.size()) << c.what;
    EXPECT_EQ(get_hdr(r.back().data()).cont, CONT_END) << c.what;
  }
  g_other_rc = 1;
  auto r = serve(17, 300, 0, 0);
  EXPECT_EQ(final_of(r).rtncode, KEB_E_SUBSYS_NOT_SUPPORTED);
  EXPECT_EQ(final_of(r).rtnmsg, "") << "a refused request drops its error text";
}

TEST_F(Requests, ShortPacketsGetNoReply) {
  EXPECT_TRUE(serve(17, 1, 0, 0, "", 155).empty());
  EXPECT_EQ(g_calls, "");
  EXPECT_FALSE(serve(17, 1, 0, 0, "", 156).empty());
  EXPECT_EQ(g_calls, "normal;");
}

TEST_F(Requests, NotServedOutsideTheDaemonProcess) {
  dae_pid__INTERNAL__ = ::getpid() + 1;
  EXPECT_TRUE(serve(17, 5, 0, 0).empty());
  EXPECT_EQ(g_calls, "");
}

TEST_F(Requests, MissingForcedStopHandlerExitsAfterAnswering) {
  dae_prof__INTERNAL__.h.forced_stop = nullptr;
  pid_t p = ::fork();
  if (p == 0) {
    dae_pid__INTERNAL__ = ::getpid();
    serve(17, 1, 1, 0);
    ::_exit(9);  // not reached: the library exits 0
  }
  int st = 0;
  ASSERT_EQ(::waitpid(p, &st, 0), p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(final_of(r).rtncode, 0);
}

// ---- output streams ----

class Output : public Requests {
 protected:
  void open(bool status) {
    ReplyHandle h;
    h.addr = RetAddr::unix_path(reply_path);
    subsys_output_open(h, status);
  }
  std::string close_streams() {
    const char* e = subsys_output_close();
    return e ? e : "";
  }
  static std::vector<std::string> informs(const std::vector<std::vector<uint8_t>>& r) {
    std::vector<std::string> v;
    for (const auto& p : r) {
      Hdr h;
      SvrReply sv;
      if (get_hdr(p.data()).cont == CONT_MORE && decode_kebrep(p.data(), p.size(), h, sv))
        v.push_back(sv.rtnmsg);
    }
    return v;
  }
  static std::vector<std::vector<StatCode>> status_packets(
      const std::vector<std::vector<uint8_t>>& r) {
    std::vector<std::vector<StatCode>> v;
    for (const auto& p : r) {
      Hdr h;
      std::vector<StatCode> rows;
      if (get_hdr(p.data()).cont == CONT_STATUS && decode_statrep(p.data(), p.size(), h, rows))
        v.push_back(rows);
    }
    return v;
  }
};

TEST_F(Output, OutsideARequestNothingIsWritten) {
  EXPECT_EQ(dae_inform_printf("x %d\n", 1), -1);
  EXPECT_EQ(dae_error_puts("x\n"), -1);
  EXPECT_EQ(dae_status_puts("x\n"), -1);
  open(false);
  EXPECT_EQ(dae_status_puts("x\n"), -1) << "no status stream outside a status request";
  close_streams();
  EXPECT_TRUE(drain().empty());
}

// A daemon answers status requests for as long as it runs: the socket a request's output goes
// from is that request's and is gone with it.
TEST_F(Output, EachRequestsOutputLeavesNoSocketBehind) {
  auto open_fds = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  open(true);
  dae_status_puts("warm\n");
  close_streams();
  drain();
  int before = open_fds();
  for (int i = 0; i < 20; ++i) {
    open(true);
    EXPECT_EQ(dae_inform_puts("line\n"), 5);
    EXPECT_EQ(dae_status_puts("row\n"), 4);
    close_streams();
  }
  EXPECT_FALSE(drain().empty());
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Output, InformLinesArePackedIntoRepliesOf137Characters) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> replies;
  } cases[] = {
      {{std::string(100, 'a') + "\n", std::string(50, 'b') + "\n"},
       {std::string(100, 'a'), std::string(50, 'b')}},
      {{std::string(60, 'a') + "\n", std::string(60, 'b') + "\n"},
       {std::string(60, 'a') + "\n" + std::string(60, 'b')}},
      {{std::string(300, 'c') + "\n"},
       {std::string(137, 'c'), std::string(137, 'c'), std::string(26, 'c')}},
      {{"50% done\n"}, {"50% done"}},
  };
  for (const auto& c : cases) {
    open(false);
    for (const auto& w : c.writes) EXPECT_EQ(dae_inform_puts(w.c_str()), int(w.size()));
    close_streams();
    EXPECT_EQ(informs(drain()), c.replies);
  }
}

TEST_F(Output, ErrorTextIsCollectedUpTo137Characters) {
  open(false);
  dae_error_puts("a\n");
  dae_error_printf("%s\n", "b");
  EXPECT_EQ(close_streams(), "a\nb\n");
  open(false);
  dae_error_puts((std::string(100, 'x') + "\n").c_str());
  dae_error_puts((std::string(100, 'y') + "\n").c_str());
  dae_error_puts("dropped\n");
  std::string e = close_streams();
  EXPECT_EQ(e.size(), 137u);
  EXPECT_EQ(e, std::string(100, 'x') + "\n" + std::string(35, 'y') + "\n");
  open(false);
  dae_error_puts("100%\n");
  EXPECT_EQ(close_streams(), "100%%\n");
}

TEST_F(Output, StatusRowsAndMargins) {
  open(true);
  EXPECT_EQ(dae_margin_puts(40, "Name"), 4) << "the margin is cut to 29";
  dae_status_puts("value\n");
  EXPECT_EQ(dae_margin_puts(10, "50%"), -1) << "no % in the name column";
  dae_status_puts("load 5%\n");
  close_streams();
  auto packets = status_packets(drain());
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 2u);
  EXPECT_EQ(packets[0][0].objname, "Name" + std::string(25, ' '));
  EXPECT_EQ(packets[0][0].objtext, "value");
  EXPECT_EQ(packets[0][1].objname, std::string(29, ' '));
  EXPECT_EQ(packets[0][1].objtext, "load 5%%");

  open(true);
  for (int i = 0; i < 85; ++i) dae_margin_printf(5, "r%d", i), dae_status_puts("x\n");
  close_streams();
  auto many = status_packets(drain());
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].size(), 80u);
  EXPECT_EQ(many[1].size(), 5u);
}

// ---- process entries, paging space, the lock ----

TEST(Util, PagingSpaceValues) {
  struct Case {
    uint32_t v;
    int rc;
  } cases[] = {{0, 0}, {2, 0}, {3, 12}, {4, 12}, {5, 13}, {7, 13}};
  for (const auto& c : cases) EXPECT_EQ(dae_set_psalloc__INTERNAL__(c.v), c.rc) << c.v;
}

TEST(Util, ProcessEntries) {
  dae_detail_t d{};
  dae_detail_init__INTERNAL__(&d, "test");
  dae_procentry_t e{};
  ASSERT_EQ(dae_getprocs(::getpid(), &e), 1);
  EXPECT_EQ(e.pid, ::getpid());
  EXPECT_EQ(e.ppid, ::getppid());
  EXPECT_EQ(e.state, 4);
  EXPECT_EQ(dae_getprocs(999999999, &e), -1);
  EXPECT_STREQ(d.error, "open failed: No such file or directory");
  EXPECT_STREQ(d.file, "dae_util.cpp");
  dae_detail_error__INTERNAL__(std::string(200, 'e').c_str(),
                               "/a/very/long/path/of/some/source_file_name.cpp", "1.2345678901", 7);
  EXPECT_EQ(std::strlen(d.error), 79u);
  EXPECT_STREQ(d.file, "source_file_name.cp");
  EXPECT_EQ(std::strlen(d.version), 9u);
  dae_detail_init__INTERNAL__(nullptr, "none");
}

TEST(Util, ExclusiveRunIsBusyWhileHeldAndFreeAfterAKill) {
  qk::testing::TempRoot root;
  std::string key = root.dir() + "/key";
  ASSERT_TRUE(qk::testing::write_file(key, "k"));
  EXPECT_EQ(dae_exclusive__INTERNAL__(nullptr, 'a'), DAE_E_EXCLINVALID);
  EXPECT_EQ(dae_exclusive__INTERNAL__(key.c_str(), 0), DAE_E_EXCLINVALID);
  EXPECT_EQ(dae_exclusive__INTERNAL__((root.dir() + "/missing").c_str(), 'a'), DAE_E_EXCLSYS);
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int rc = dae_exclusive__INTERNAL__(key.c_str(), 'a');
    char c = char(rc);
    ssize_t n = ::write(ready[1], &c, 1);
    (void)n;
    n = ::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 1;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 0);
  auto try_in_child = [&] {
    pid_t p = ::fork();
    if (p == 0) ::_exit(dae_exclusive__INTERNAL__(key.c_str(), 'a'));
    int st;
    ::waitpid(p, &st, 0);
    return WEXITSTATUS(st);
  };
  EXPECT_EQ(try_in_child(), DAE_E_EXCLBUSY);
  ::kill(holder, SIGKILL);
  int st;
  ::waitpid(holder, &st, 0);
  EXPECT_EQ(try_in_child(), 0) << "the kernel undid the dead holder's count";
  // The set outlives its holders by design (the children ended without their exit handlers):
  // the test's own goes with it.
  int id = ::semget(::ftok(key.c_str(), 'a'), 1, 0);
  if (id >= 0) ::semctl(id, 0, IPC_RMID);
}

}  // namespace
