/*
 * Runs the trace formatter command: it reads the options, opens the files, starts a reader for
 * each and prints the queued records merged by time. The readers fill per-file queues under each
 * file's lock and announce news through the shared Wakeup; merge, on the main thread, empties the
 * queues into one Output. Signal handlers only set a flag for an orderly stop, while a fault
 * releases the files first. Signals must be set up before files are opened and readers started.
 * format_memory takes the same path over a buffer, without threads.
 */
#include "tools/trcfmt/trc_run.h"

#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "tools/trcfmt/trc_file.h"
#include "tools/trcfmt/trc_msg.h"
#include "tools/trcfmt/trc_output.h"
#include "tools/trcfmt/trc_template.h"

extern "C" bool trc_reader_fault_return();

namespace trc {

namespace {

constexpr char kFieldLetters[] = "dticfso";
constexpr char kDefaultTemplatePath[] = "/usr/sbin/talm/trctmplts";
constexpr int kMergeWaitMs = 50;

// Written by the handler and polled by merge, hence the type: a handler may not take the Wakeup's
// lock to announce it.
volatile sig_atomic_t g_stop = 0;
pthread_t g_main_thread;

const int kFaultSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV};
// The signals that stop the command in order. Besides the interactive ones this takes
// SIGTERM and SIGHUP, so that a plain kill also lets go of the files properly.
const int kStopSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGTERM, SIGHUP};
// Same order as kFaultSignals: on_signal uses one index for both.
struct sigaction g_old_fault[4];

bool is_fault(int sig) {
  for (int s : kFaultSignals)
    if (s == sig) return true;
  return false;
}

void on_signal(int sig) {
  if (!is_fault(sig)) {
    g_stop = 1;
    return;
  }
  // Only a fault on a thread other than the main one is offered to the reader's own recovery; true
  // means it is dealt with.
  if (!pthread_equal(pthread_self(), g_main_thread) && trc_reader_fault_return()) return;
  // A fault of the command itself: leave the files usable for their writers, then let the
  // fault end the process as it would have.
  TraceFile::fault_release_all();
  // With the old action back in place, returning runs the faulting instruction again and the fault
  // takes its former course.
  for (size_t i = 0; i < 4; ++i)
    if (kFaultSignals[i] == sig) sigaction(sig, &g_old_fault[i], nullptr);
}

// Strictly later, so equal times give false. In merge the first file in the list then keeps its
// place, which is the one opened last.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void usage() {
  std::string u = text(TRC_USAGE);
  fputs(u.c_str(), stdout);
  fflush(stdout);
}

// Blocks nearly everything, installs the handlers, then unblocks just the handled signals, so none
// of them arrives before its handler is ready. Threads started afterwards inherit this mask. The
// full sa_mask keeps other signals from interrupting a running handler.
bool setup_signals(const std::string& prog) {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGABRT);
  sigdelset(&all, SIGTRAP);
  int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (rc != 0) {
    sys_error(TRC_SIGMASK, rc, {prog});
    return false;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_mask = all;
  sigset_t ours;
  sigemptyset(&ours);
  for (size_t i = 0; i < 4; ++i) {
    sigaction(kFaultSignals[i], &sa, &g_old_fault[i]);
    sigaddset(&ours, kFaultSignals[i]);
  }
  for (int s : kStopSignals) {
    sigaction(s, &sa, nullptr);
    sigaddset(&ours, s);
  }
  rc = pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
  if (rc != 0) {
    sys_error(TRC_SIGMASK, rc, {prog});
    return false;
  }
  return true;
}

struct Run {
  bool follow = false;
  PrintSettings print;
  StartSpec start;
  std::string template_path;
};

// Prints every queued record in time order until every file is done (or, following, until
// a stop signal).
void merge(std::list<std::unique_ptr<TraceFile>>& files, Run& run, Output& out, Wakeup& wake) {
  while (!g_stop) {
    uint64_t gen;  // taken before looking, so that a record queued meanwhile wakes us
    {
      std::lock_guard<std::mutex> g(wake.mu);
      gen = wake.generation;
    }
    TraceFile* best = nullptr;
    struct timespec best_time = {0, 0};
    bool waiting = false;  // a reader that is still reading may yet queue an earlier record
    bool all_done = true;
    for (auto& f : files) {
      std::lock_guard<std::mutex> g(f->mu);
      if (!f->queue.empty()) {
        const struct timespec& t = f->queue.front().time;
        if (!best || later(best_time, t)) {
          best = f.get();
          best_time = t;
        }
        all_done = false;
      } else if (!f->finished) {
        all_done = false;
        if (!f->idle) waiting = true;
      }
    }
    // The earliest queued record may be printed only when no active reader has an empty queue. An
    // idle reader does not hold up the others.
    if (best && !waiting) {
      Entry e;
      {
        // The lock covers just the removal; formatting happens after it is released, so the reader
        // can go on queueing meanwhile.
        std::lock_guard<std::mutex> g(best->mu);
        e = std::move(best->queue.front());
        best->queue.pop_front();
        best->bytes -= e.rec.size() + 16;
        if (best->bytes < TraceFile::kResumeBytes) best->discard = false;
      }
      format_record(out, best->view, run.print, e.rec.data(), uint32_t(e.rec.size()), e.offset);
      continue;
    }
    if (all_done && !run.follow) break;
    // Everything printable is out, so show it before waiting; otherwise followed output would sit
    // in the buffer.
    out.flush();
    std::unique_lock<std::mutex> g(wake.mu);
    // The handler sets g_stop without notifying, so the timeout bounds how long a stop can go
    // unnoticed.
    wake.cv.wait_for(g, std::chrono::milliseconds(kMergeWaitMs),
                     [&] { return wake.generation != gen || g_stop; });
  }
  out.flush();
}

}  // namespace

// Returns 0 on every path, errors included; failures show only in the messages.
int run(int argc, char** argv) {
  setlocale(LC_ALL, "");
  g_main_thread = pthread_self();
  Run r;
  std::string prog = argc > 0 && argv[0] ? argv[0] : "trcfmt";
  r.print.prog = prog;
  bool have_start = false, have_t = false;
  std::string tpath;
  int c;
  opterr = 1;
  while ((c = getopt(argc, argv, "hft:bro:s:")) != -1) {
    switch (c) {
      case 'h':
        usage();
        return 0;
      case 'f':
        r.follow = true;
        break;
      case 'b':
        r.print.brief = true;
        break;
      case 'r':
        r.print.raw = true;
        break;
      case 't':
        tpath = optarg;
        have_t = true;
        break;
      case 'o': {
        std::string fields;
        // An unknown letter ends the command with the usage text, and repeats are dropped: "ttic"
        // becomes "tic". The order given is the order printed.
        for (const char* p = optarg; *p; ++p) {
          if (!strchr(kFieldLetters, *p)) {
            usage();
            return 0;
          }
          if (fields.find(*p) == std::string::npos) fields += *p;
        }
        r.print.fields = fields;
        break;
      }
      case 's': {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        int bad = parse_start(optarg, now, r.start);
        if (bad) {
          error(bad, {prog});
          usage();
          return 0;
        }
        have_start = true;
        break;
      }
      default:
        usage();
        return 0;
    }
  }
  if (optind >= argc) {
    usage();
    return 0;
  }
  // Checks all operands before giving up, so one run reports every unreadable file.
  bool unreadable = false;
  for (int i = optind; i < argc; ++i) {
    if (access(argv[i], R_OK) != 0) {
      sys_error(TRC_NOT_ACCESSIBLE, errno, {prog, argv[i]});
      unreadable = true;
    }
  }
  if (unreadable) return 0;
  if (r.follow && !have_start) {
    r.start.kind = StartSpec::MinusRecords;
    r.start.n = 0;
  }
  // The defaults come last. A -t path goes in front of them and the environment variable is then
  // not consulted: "-t /a" gives "/a", the default directory, then ".".
  std::string defaults = qk::path(kDefaultTemplatePath) + ":.";
  if (have_t) {
    r.template_path = tpath + ":" + defaults;
  } else if (const char* env = getenv("QK_TR_TEMPLATE_PATH")) {
    r.template_path = std::string(env) + ":" + defaults;
  } else {
    r.template_path = defaults;
  }
  Templates templates(r.template_path, prog);
  r.print.templates = &templates;
  r.print.nfiles = argc - optind;

  if (!setup_signals(prog)) return 0;

  // Declared before the files, so that out and wake are destroyed after them; the readers hold a
  // pointer to wake.
  Output out(stdout);
  Wakeup wake;
  std::list<std::unique_ptr<TraceFile>> files;  // the last opened first
  for (int i = optind; i < argc; ++i) {
    auto f = TraceFile::open(argv[i], i - optind, prog, out);
    if (!f) {
      out.flush();
      files.clear();
      return 0;
    }
    f->start_reader(r.start, r.follow, &wake);
    files.push_front(std::move(f));
  }
  out.flush();
  merge(files, r, out, wake);
  for (auto& f : files) f->stop_reader();
  files.clear();  // each file is released as it goes
  return 0;
}

// Formats a trace held in memory and returns the number of records printed. It steps through the
// data on the calling thread, then prints what was queued. stderr is redirected for the whole
// process meanwhile, so nothing else should be writing to it.
size_t format_memory(const uint8_t* data, size_t size, bool raw, const char* tpl) {
  std::vector<uint8_t> copy(data, data + size);
  FILE* devnull = fopen("/dev/null", "w");
  FILE* saved_err = stderr;
  if (devnull) stderr = devnull;
  size_t printed = 0;
  {
    auto f = TraceFile::from_memory(copy.data(), copy.size(), 0, "trcfmt");
    if (f) {
      Templates templates("", "trcfmt");
      if (tpl) templates.parse_file("_TST", tpl, "fuzz.tpl");
      PrintSettings s;
      s.raw = raw;
      s.fields = "dticfso";
      s.templates = &templates;
      Output out(nullptr);
      StartSpec start;
      f->attach(start, false);
      // The bound grows with the input: 3200 bytes give 3 * 100 + 16 = 316.
      size_t limit = 3 * (size / 32) + 16;
      for (size_t n = 0;; ++n) {
        if (n > limit) abort();  // the walk of a ring must end within a few turns
        TraceFile::Step st = f->step();
        if (st != TraceFile::Step::Record) break;
      }
      while (!f->queue.empty()) {
        Entry e = std::move(f->queue.front());
        f->queue.pop_front();
        format_record(out, f->view, s, e.rec.data(), uint32_t(e.rec.size()), e.offset);
        ++printed;
        // Emptied after each record, because an Output without a FILE would otherwise keep all the
        // text.
        out.collected().clear();
      }
    }
  }
  stderr = saved_err;
  if (devnull) fclose(devnull);
  return printed;
}

}  // namespace trc
