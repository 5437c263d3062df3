// Commands against the host manager as a user runs them, on one test node (process controller,
// qord, the host manager started through its subsystem):
//   - showres-api of one host attribute as a whole process, against spawning /bin/true;
//   - the first showres-api of every host attribute, against a fixed target (see
//     HB_FIRST_AFTER_MS below);
//   - showres-api of every host attribute, run again and again as `watch` would, against a
//     scrape of the same data by a small C program that reads the same /proc files and writes
//     them out as name-value text (bench/proc_scrape, built with this benchmark);
//   - the same query through the client library on a fresh session per query, against the
//     same reading done in this process.
// Needs root. Run: build/bench/host_bench. HB_OUT=<file> keeps what the spawned commands print;
// HB_TRACE="<tool and options>" runs the one-attribute command once under that tool instead;
// HB_SESSIONS=<n> only opens and closes n sessions; HB_FIRST_AFTER_MS=<ms> starts the host
// manager that long before the first query of every attribute (by default it starts with it);
// HB_PEER=<path of another showres-api> (say, of the tree before a change) runs that command in
// the rounds of the one-attribute figure too, taking turns with this tree's and /bin/true, and
// prints its ratio beside (no target).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_node.h"
#include "bench/common/ratio.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

namespace {

// The reading done by proc_scrape, in this process: the files the host's dynamic attributes come
// from, each read whole, every number of every line written out as "name_field value".
size_t scrape(std::string* out) {
  static const char* const files[] = {"/proc/stat", "/proc/meminfo", "/proc/vmstat",
                                      "/proc/loadavg", "/var/run/utmp"};
  out->clear();
  char buf[65536];
  for (const char* f : files) {
    int fd = ::open(f, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    if (std::strstr(f, "utmp")) {
      *out += "users_bytes " + std::to_string(n) + "\n";
      continue;
    }
    for (char* line = buf; line && *line;) {
      char* nl = std::strchr(line, '\n');
      if (nl) *nl = 0;
      char* save = nullptr;
      char* name = strtok_r(line, " :\t", &save);
      int k = 0;
      for (char* tok; name && (tok = strtok_r(nullptr, " \t", &save));) {
        char* end = nullptr;
        double v = std::strtod(tok, &end);
        if (end == tok) continue;
        char l[160];
        std::snprintf(l, sizeof l, "%s_%d %g\n", name, k++, v);
        *out += l;
      }
      line = nl ? nl + 1 : nullptr;
    }
  }
  return out->size();
}

struct World {
  std::unique_ptr<qk::testing::RmNode> node;
  std::vector<std::string> env;
};

World& world() {
  static World w;
  w.node = qk::bench::host_manager_node("resources 1\n");
  w.env = qk::bench::environment();
  return w;
}

// A command run to its end, what it prints kept where HB_OUT says.
int spawn_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return qk::bench::spawn_wait(argv, env, getenv("HB_OUT"));
}

// Every dynamic attribute of the host on a session of its own, as one command would.
uint32_t query_all(const qk_resource_handle_t& h) {
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
  vk_query_rsp_t* r = nullptr;
  if (vk_query_d_handle_bp_1(s, &r, &h, nullptr, 0) != 0) std::abort();
  uint32_t n = r[0].vk_attr_count;
  vk_free_response_1(r);
  vk_end_session_1(s);
  return n;
}

}  // namespace

int main() {
  World& w = world();
  std::vector<std::string> one{qk::testing::Node::bin("showres-api"), "-s", "ZOV.Host::::Name"};
  std::vector<std::string> all{qk::testing::Node::bin("showres-api"), "-s", "ZOV.Host::::*"};
  if (const char* tool = getenv("HB_TRACE")) {
    // A look inside one run: HB_TRACE names a tracing command and its options.
    std::vector<std::string> t;
    std::string words = tool;
    char* save = nullptr;
    for (char* p = strtok_r(words.data(), " ", &save); p; p = strtok_r(nullptr, " ", &save))
      t.push_back(p);
    t.insert(t.end(), one.begin(), one.end());
    spawn_wait(t, w.env);
    return 0;
  }
  if (const char* n = getenv("HB_SESSIONS")) {
    // Only sessions opened and closed, n of them (to look at the daemon's side with a profiler).
    for (int i = std::atoi(n); i > 0; --i) {
      vk_session_t x = nullptr;
      qk_contact_t cc{QK_CONTACT_LOCAL, nullptr};
      if (vk_start_session_2(&cc, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &x) != 0) std::abort();
      vk_end_session_1(x);
    }
    return 0;
  }
  // The first run of the whole host. By default the host manager starts with it (a node just
  // started); HB_FIRST_AFTER_MS=<ms> first asks a persistent attribute, which starts the
  // manager, and waits that long (a manager that has run a while, no rate monitored yet).
  bool ok = true;
  double first_target = 2.0;
  if (const char* ms = getenv("HB_FIRST_AFTER_MS")) {
    if (spawn_wait(one, w.env) != 0) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    first_target = 1.0;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (spawn_wait(all, w.env) != 0) std::abort();
  double first_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ok &= qk::bench::report(getenv("HB_FIRST_AFTER_MS")
                              ? "first showres-api of every host attribute, manager running"
                              : "first showres-api of every host attribute, manager starting",
                          first_s * 1000, "ms", "the target", first_target * 1000, 1.0);

  auto run = [&](const std::vector<std::string>& a) {
    return [&w, a] {
      if (spawn_wait(a, w.env) != 0) std::abort();
    };
  };
  if (const char* peer = getenv("HB_PEER")) {
    // Three in turns, one spawn each (HB_PEER_SPAWNS triples, 300 unless set): /bin/true, this
    // tree's command, the peer's; the median spawn of each, which a burst of the machine's
    // other work moves least.
    std::vector<std::string> other = one;
    other[0] = peer;
    int n = getenv("HB_PEER_SPAWNS") ? std::atoi(getenv("HB_PEER_SPAWNS")) : 300;
    std::vector<double> a, b, c;
    auto once = [](auto fn) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    for (int i = 0; i < n; ++i) {
      b.push_back(once(run({"/bin/true"})));
      a.push_back(once(run(one)));
      c.push_back(once(run(other)));
    }
    for (auto* v : {&a, &b, &c}) std::sort(v->begin(), v->end());
    qk::bench::note("showres-api of HB_PEER, one host attribute", c[n / 2], "us",
                    "/bin/true (process)", b[n / 2]);
    qk::bench::note("this tree's, in the same turns", a[n / 2], "us", "/bin/true (process)",
                    b[n / 2]);
  }
  auto [t_one, t_true] = qk::bench::paired_median_us(15, 20, run(one), run({"/bin/true"}));
  ok &= qk::bench::report("showres-api, one host attribute (process)", t_one, "us",
                          "/bin/true (process)", t_true, 2.0);
  auto [t_all, t_scrape] = qk::bench::paired_median_us(15, 20, run(all), run({PROC_SCRAPE}));
  ok &= qk::bench::report("showres-api, every host attribute, again", t_all, "us",
                          "/proc scrape (small C process)", t_scrape, 3.0);

  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
  qk_resource_handle_t h = qk::bench::first_handle(s, "ZOV.Host");
  vk_end_session_1(s);
  std::string text;
  double t_read = qk::bench::median_us(7, 200, [&] { scrape(&text); });
  double t_q = qk::bench::median_us(7, 200, [&] { query_all(h); });
  qk::bench::report("session + every dynamic host attribute", t_q, "us",
                    "/proc scrape (in process)", t_read, 3.0);
  // Where a command's time goes: the session alone, and the one attribute on an open session.
  double t_sess = qk::bench::median_us(7, 200, [] {
    vk_session_t x = nullptr;
    qk_contact_t cc{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&cc, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &x) != 0) std::abort();
    vk_end_session_1(x);
  });
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
  const char* name[] = {"Name"};
  double t_name = qk::bench::median_us(7, 200, [&] {
    vk_query_rsp_t* r = nullptr;
    if (vk_query_p_handle_bp_1(s, &r, &h, name, 1) != 0) std::abort();
    vk_free_response_1(r);
  });
  double t_classes = qk::bench::median_us(7, 100, [&] {
    vk_qdef_rsrc_class_rsp_t* r = nullptr;
    uint32_t n = 0;
    if (vk_qdef_resource_class_bp_1(s, &r, &n, VK_QDEF_OPTS_NODSCRP, nullptr) != 0) std::abort();
    vk_free_response_1(r);
  });
  double t_class = qk::bench::median_us(7, 100, [&] {
    vk_qdef_rsrc_class_rsp_t* r = nullptr;
    uint32_t n = 0;
    if (vk_qdef_resource_class_bp_1(s, &r, &n, VK_QDEF_OPTS_NODSCRP, "ZOV.Host") != 0) std::abort();
    vk_free_response_1(r);
  });
  double t_pdef = qk::bench::median_us(7, 100, [&] {
    vk_qdef_pattr_rsp_t* r = nullptr;
    uint32_t n = 0;
    if (vk_qdef_p_attribute_bp_1(s, &r, &n, VK_QDEF_OPTS_NODSCRP, "ZOV.Host", 0, nullptr, 0) != 0)
      std::abort();
    vk_free_response_1(r);
  });
  double t_enum = qk::bench::median_us(7, 100, [&] {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t n = 0;
    if (vk_enumerate_resources_bp_1(s, &r, &n, "ZOV.Host", nullptr) != 0) std::abort();
    vk_free_response_1(r);
  });
  std::printf(
      "parts: every class's definition %.0f us, the host class's %.0f us, the host's persistent "
      "attribute definitions %.0f us, enumeration %.0f us\n",
      t_classes, t_class, t_pdef, t_enum);
  vk_end_session_1(s);
  std::printf(
      "parts: process /bin/true %.0f us, session start and end %.0f us, Name on an open "
      "session %.0f us\n",
      t_true, t_sess, t_name);
  return ok ? 0 : 1;
}
