/*
 * Subsystem control here rests on one query: getSubsystemStatus collects what the process
 * controller reports into a malloc'd array, and the start and stop loops read a new array each
 * round, act on it, free it and sleep before the next. They finish only on reported states, not on
 * the result of a start or stop request. Refreshes and a subsystem's own requests go through
 * sendRequest instead, which talks to the subsystem by name. No state is kept between calls.
 */
#include "rm/config/engine/core/cfd_subsys.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {
constexpr int kAgain = keb::KEB_E_NO_REPLY;
constexpr int kNoSubsystem = keb::KEB_E_NOT_ACTIVE;
constexpr int kReplyRoom = 474;
constexpr int kStatusRoom = 4096;

bool isNumber(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!std::isdigit((unsigned char)c)) return false;
  return true;
}

void sleep100ms() { ::usleep(100000); }

// Sends one subsystem request and reads its replies up to the final one (a subsystem may send
// informational replies first). Returns the library's negative result, else the final reply's
// return code (0: done); the final reply is left in `reply`.
int sendRequest(const char* name, const std::vector<uint8_t>& req, keb::SvrReply& reply) {
  // The library keeps its place in the exchange in `cont`, so it is set once before the loop and
  // only the library changes it until it reads CONT_END.
  int cont = keb::CONT_NEW;
  reply = keb::SvrReply{};
  for (;;) {
    uint8_t buf[kReplyRoom];
    // Holds the room on the way in and the received length on the way out, so it has to be set
    // again for each reply.
    int replen = sizeof buf;
    std::memset(buf, 0, sizeof buf);
    int rc = keb::kebsrqt_r("", name, 0, int(req.size()), req.data(), &replen, buf, &cont);
    if (rc < 0) return rc;
    keb::Hdr h;
    keb::SvrReply one;
    bool isReply = replen >= 219 && keb::decode_kebrep(buf, size_t(replen), h, one);
    if (cont == keb::CONT_END) {
      if (isReply) reply = one;
      return reply.rtncode;
    }
  }
}
}  // namespace

// The number check comes before atoi because the second word may be a group name: "qkwyts grp 812
// active" gives 812 from the third word, "qkwyts 812 active" gives it from the second.
int pidFromStatusText(const std::string& text) {
  std::istringstream in(text);
  std::string w1, w2, w3;
  in >> w1 >> w2 >> w3;
  if (isNumber(w2)) return std::atoi(w2.c_str());
  if (isNumber(w3)) return std::atoi(w3.c_str());
  return 0;
}

// Only an exception means no. A report without entries for qkqor still proves that a controller
// answered, so the rows are freed unread.
bool processControllerRunning() {
  try {
    ssStatus* st = nullptr;
    int n = 0;
    getSubsystemStatus({"qkqor"}, &st, &n);
    std::free(st);
    return true;
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("no process controller: %s\n", e.what());
    return false;
  }
}

void getSubsystemStatus(const std::vector<std::string>& names, ssStatus** status,
                        int* statusCount) {
  *status = nullptr;
  *statusCount = 0;
  // Rows gather here and are copied to malloc'd memory only at the end, so a throw on a later name
  // leaves *status null and the caller with nothing to free.
  std::vector<ssStatus> out;
  for (const std::string& name : names) {
    int cont = keb::CONT_NEW;
    // The process controller names a group with a leading 0x01; a name it does not know as a
    // subsystem is asked for as a group, and one it knows as neither is not reported. A name
    // it does not know gets a report without subsystem entries (a controller that answers
    // keb::KEB_E_NOT_ACTIVE instead is understood too).
    std::string asked = name;
    // True until a packet of the current report has arrived. While it is true, "not active" means
    // the name is unknown in the form asked; after that the same code is an error like any other.
    bool first = true;
    size_t entries = 0;  // subsystem entries of the report for `asked`
    for (;;) {
      uint8_t reply[kStatusRoom];
      int replen = sizeof reply;
      int rc = keb::kebstat("", asked.c_str(), 0, &replen, reply, &cont);
      if (rc == kAgain) continue;
      if (rc == kNoSubsystem && first) {
        // Both forms have now been refused, so the name is left out without an error.
        if (asked != name) break;
        asked = "\x01" + name;
        cont = keb::CONT_NEW;
        continue;
      }
      if (rc != 0)
        throw RMOperError("PeerDomainRccp::getSubsystemStatus", __LINE__, __FILE__, "kebstat", rc);
      first = false;
      keb::Hdr h;
      std::vector<keb::StatCode> rows;
      if (!keb::decode_statrep(reply, size_t(replen), h, rows)) rows.clear();
      for (const keb::StatCode& row : rows) {
        if (row.objtype != keb::OBJ_SUBSYS) continue;
        // Counted before the daemon's own entry is dropped below, so a name that yields just that
        // entry is not asked for again as a group.
        ++entries;
        // Names can come padded with blanks: "  qkwyts  " loses its leading blanks here and is cut
        // at the next blank, leaving "qkwyts" to compare and store.
        size_t b = row.objname.find_first_not_of(' ');
        std::string n = b == std::string::npos ? "" : row.objname.substr(b);
        n = n.substr(0, n.find(' '));
        if (n == "ZOV.ConfigRM") continue;
        ssStatus s{};
        // The entry was zeroed, and the copy stops one byte short of the field, so a longer name
        // is cut but stays terminated.
        std::strncpy(s.name, n.c_str(), sizeof s.name - 1);
        s.status = row.status;
        if (row.status == keb::S_ACTIVE ||
            (row.status >= keb::S_STOPPING && row.status <= keb::S_STARTING))
          s.pid = pidFromStatusText(row.objtext);
        out.push_back(s);
      }
      if (cont != 0) continue;
      // The whole report is in and had no subsystem entry. The name is asked for once more as a
      // group; `asked` then differs from `name`, which prevents a third attempt.
      if (entries == 0 && asked == name) {
        asked = "\x01" + name;
        cont = keb::CONT_NEW;
        first = true;
        entries = 0;
        continue;
      }
      break;
    }
  }
  if (out.empty()) return;
  *status = static_cast<ssStatus*>(std::malloc(out.size() * sizeof(ssStatus)));
  if (!*status)
    throw RMOperError("PeerDomainRccp::getSubsystemStatus", __LINE__, __FILE__, "realloc", 0);
  std::memcpy(*status, out.data(), out.size() * sizeof(ssStatus));
  *statusCount = int(out.size());
}

// Each round starts what is down and returns only from a round that found everything active, so a
// subsystem that drops out again while others come up is started anew. There is no limit on the
// rounds. If nothing is reported, the first round returns.
void startSubsystems(const std::vector<std::string>& names, const SubsystemDomain* domain) {
  for (;;) {
    ssStatus* st = nullptr;
    int n = 0;
    // Outside the try block because a throw here leaves no array to free.
    getSubsystemStatus(names, &st, &n);
    bool allActive = true;
    try {
      for (int i = 0; i < n; ++i) {
        if (st[i].status == keb::S_ACTIVE) continue;
        allActive = false;
        // A subsystem in between states is not sent another start; it just keeps the loop going
        // until it settles.
        if (st[i].status != keb::S_INACTIVE && st[i].status != keb::S_INOPERATIVE) continue;
        std::string env, args;
        std::string name = st[i].name;
        // With id "X1", qkwyts is started with -m /var/qk/X1/cfg/machine.lst, while qkwygs gets
        // only the cluster name. Other subsystems start with empty environment and arguments.
        if (domain && (name == "qkwyts" || name == "qkwygs")) {
          env = "QK_CLUSTER_NAME=" + domain->name;
          if (name == "qkwyts") args = "-m /var/qk/" + domain->id + "/cfg/machine.lst -M \"\"";
        }
        int rc = keb::kebstrt("", st[i].name, env.c_str(), args.c_str(), 0, 0);
        if (rc < 0)
          throw RMOperError("PeerDomainRccp::startSubsystems", __LINE__, __FILE__, "kebstrt", rc);
      }
    } catch (...) {
      std::free(st);
      throw;
    }
    std::free(st);
    if (allActive) return;
    sleep100ms();
  }
}

void stopSubsystems(const std::vector<std::string>& names) {
  // One stopping process under observation. `polls` counts the rounds after the one that first saw
  // it, `seen` marks it as met in the current round, and pid 0 marks a slot free for reuse.
  struct Watch {
    int pid;
    short polls;
    short seen;
  };
  std::vector<Watch> watch;
  for (;;) {
    ssStatus* st = nullptr;
    int n = 0;
    getSubsystemStatus(names, &st, &n);
    bool complete = true;
    try {
      for (int i = 0; i < n; ++i) {
        switch (st[i].status) {
          case 1: {
            complete = false;
            int rc;
            do {
              uint8_t reply[kReplyRoom];
              int replen = sizeof reply;
              rc = keb::kebstop("", st[i].name, 0, 0, &replen, reply, 0);
            } while (rc == kAgain);
            // These answers mean the stop is under way or no longer needed, or leave it open; the
            // status of the next round decides. Any other result ends the whole call.
            if (rc != 0 && rc != keb::KEB_E_NOT_ACTIVE && rc != keb::KEB_E_STOPPING &&
                rc != keb::KEB_E_REPLY_SEND && rc != keb::KEB_E_PROCESS_MISSING &&
                rc != keb::KEB_E_INSTANCE_NOT_ACTIVE && rc != keb::KEB_OK_STOP_ASKED)
              throw RMOperError("PeerDomainRccp::stopSubsystems", __LINE__, __FILE__, "kebstop",
                                rc);
            break;
          }
          case 2:
          case 11:
            break;
          case 3: {
            complete = false;
            Watch* w = nullptr;
            for (Watch& x : watch)
              if (x.pid == st[i].pid && x.pid != 0) w = &x;
            if (w) {
              ++w->polls;
              w->seen = 1;
              // The first sighting sets 0, so the signal goes out at the 102nd sighting, after
              // roughly ten seconds of sleeps, and again each round while the process is still
              // reported.
              if (w->polls > 100) ::kill(w->pid, SIGKILL);
            } else if (st[i].pid != 0) {
              for (Watch& x : watch)
                if (!w && x.pid == 0) w = &x;
              // At most ten processes are timed at once; a further one waits for a slot to come
              // free. Growing the vector may move its elements, so `w` is not kept beyond this
              // iteration.
              if (!w && watch.size() < 10) w = &watch.emplace_back();
              if (w) *w = Watch{st[i].pid, 0, 1};
            }
            break;
          }
          default:
            complete = false;
            break;
        }
      }
    } catch (...) {
      std::free(st);
      throw;
    }
    std::free(st);
    // A pid not met this round has left the stopping state. Its slot is released, so a later
    // process with the same number starts counting from zero.
    for (Watch& x : watch) {
      if (!x.seen) x.pid = 0;
      x.seen = 0;
    }
    if (complete) return;
    sleep100ms();
  }
}

// Goes through the names in order and stops at the first failure, so the names after it get no
// request.
void refreshSubsystems(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    keb::SubReq r;
    r.action = 5;
    r.objname = name;
    keb::SvrReply reply;
    int rc = sendRequest(name.c_str(), keb::encode_subreq(r), reply);
    if (rc != 0)
      throw RMOperError("PeerDomainRccp::refreshSubsystems", __LINE__, __FILE__, "kebsrqt_r", rc);
  }
}

void sendReqSubsystem(const char* name, int code, const char* text, int* status) {
  keb::SubReq r;
  r.action = int16_t(code);
  r.objname = name ? name : "";
  std::vector<uint8_t> req = keb::encode_subreq(r);
  std::string t = text ? text : "";
  if (t.size() > 1960) t.resize(1960);
  req.insert(req.end(), t.begin(), t.end());
  // The terminator is sent even without text, so the request ends in a zero-terminated string in
  // every case.
  req.push_back(0);
  *status = 0;
  keb::SvrReply reply;
  int rc = sendRequest(r.objname.c_str(), req, reply);
  if (rc != 0) *status = reply.rtncode;
  if (pTrace && pTrace->isOn(1))
    pTrace->recordPrintf("sendReqSubsystem %s code %d result %d rtncode %d %s\n", r.objname.c_str(),
                         code, rc, int(reply.rtncode), reply.rtnmsg.c_str());
}

}  // namespace configrm
