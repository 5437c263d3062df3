// A traced program for the tests of the trace library and the trace report: several threads
// write records of every kind through the library into one trace file.
//
//   tr_test_writer -f file [-s size] [-t threads] [-n records] [-c component] [-d usec]
//                  [-F] [-x] [-b] [-l levels]
//
// Thread k (1 ..) writes records j = 0 .. n-1; the kind of record j is j % 12 and its trace
// point id is 100 + kind; each record carries k and j so that a reader can check the order.
// -F writes until SIGTERM or SIGINT; -x closes every descriptor after the first record, as a
// daemon does; -d waits between records; -b keeps the threads in step, record by record, so
// that their records interleave however the threads are scheduled. "ready" goes to standard output after the first
// record; "done <records>" at the end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/tr/tr.h"

namespace {

std::atomic<bool> g_stop{false};
void on_stop(int) { g_stop = true; }

const char* g_comp = "_TST";

void record(unsigned k, unsigned j) {
  unsigned kind = j % 12;
  uint32_t id = 100 + kind;
  char text[64];
  snprintf(text, sizeof text, "k=%u j=%u", k, j);
  switch (kind) {
    case 0:
      tr_record_values_32_1(g_comp, id, k, j);
      break;  // the order check's anchor
    case 1:
      tr_record_values_32_1(g_comp, id, j);
      break;
    case 2:
      tr_record_values_64_1(g_comp, id, uint64_t(j));
      break;
    case 3:
      tr_record_values_64_1(g_comp, id, uint64_t(k), uint64_t(j));
      break;
    case 4:
      tr_record_values_32_1(g_comp, id, k, j, 3u, 4u, 5u);
      break;
    case 5:
      tr_record_values_64_1(g_comp, id, uint64_t(k), uint64_t(j), uint64_t(7));
      break;
    case 6: {
      uint32_t kj[2] = {k, j};
      tr_record_data_1(g_comp, id, text, strlen(text) + 1, kj, sizeof kj);
      break;
    }
    case 7:
      tr_record_strings_1(g_comp, id, "strings", std::string(text));
      break;
    case 8:
      tr_record_printf_1(g_comp, "printf %s\n", text);
      break;
    case 9:
      tr_record_fmt_string_1(g_comp, id, "fmt %s", text);
      break;
    case 10: {
      cu_error_t* e = nullptr;
      cu_pkg_error_1(&e, 7, nullptr, "qk_none.cat", 1, 3, "Thing %1$s failed with %2$d", text,
                     int(j));
      if (e) tr_record_error_1(g_comp, id, "record", int(j), "tr_test_writer.cpp", e);
      cu_rel_error_1(e);
      break;
    }
    default:
      tr_record_id_1(g_comp, id);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, levels;
  uint32_t size = 0;
  unsigned threads = 1, n = 100, delay = 0;
  bool forever = false, close_fds = false, in_step = false;
  int c;
  while ((c = getopt(argc, argv, "f:s:t:n:c:d:Fxbl:")) != -1) {
    switch (c) {
      case 'f':
        file = optarg;
        break;
      case 's':
        size = uint32_t(strtoul(optarg, nullptr, 10));
        break;
      case 't':
        threads = unsigned(strtoul(optarg, nullptr, 10));
        break;
      case 'n':
        n = unsigned(strtoul(optarg, nullptr, 10));
        break;
      case 'c':
        g_comp = optarg;
        break;
      case 'd':
        delay = unsigned(strtoul(optarg, nullptr, 10));
        break;
      case 'F':
        forever = true;
        break;
      case 'x':
        close_fds = true;
        break;
      case 'b':
        in_step = true;
        break;
      case 'l':
        levels = optarg;
        break;
      default:
        return 2;
    }
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  if (!file.empty() && tr_set_filename_1(file.c_str()) != TR_OK) return 3;
  if (size && tr_set_size_1(size) != TR_OK) return 3;
  static uint8_t lv[2];
  static const tr_category_t cats[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
  tr_register_component_1(g_comp, lv, cats, 2);
  if (!levels.empty() && tr_set_trace_levels_1(levels.c_str()) != TR_OK) return 4;

  tr_record_printf_1(g_comp, "writer starts\n");
  if (close_fds) {
    fflush(stdout);
    printf("ready\n");
    fflush(stdout);
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != 1) close(fd);
  } else {
    printf("ready\n");
    fflush(stdout);
  }

  std::atomic<unsigned long> total{0};
  std::vector<std::thread> pool;
  std::unique_ptr<std::barrier<>> step;
  if (in_step && !forever) step = std::make_unique<std::barrier<>>(std::ptrdiff_t(threads));
  for (unsigned k = 1; k <= threads; ++k) {
    pool.emplace_back([&, k] {
      for (unsigned j = 0; forever ? !g_stop.load() : j < n; ++j) {
        record(k, j);
        ++total;
        if (delay) usleep(delay);
        if (step) step->arrive_and_wait();
      }
    });
  }
  for (auto& t : pool) t.join();
  printf("done %lu\n", total.load());
  return 0;
}
