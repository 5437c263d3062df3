// qbstkrpt: reports one error stack of this node, chosen by file name or by an identifier
// recorded in it: all records, grouped by related incidents (default) or by process, or the
// record of one identifier; brief lines or full records.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/stack_format.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"
#include "qerb/core/stack_reader.h"

namespace qerb {
namespace {

// Opens one stack file, either by its name or by scanning the candidate files for the identifier,
// and reports from that descriptor. With -i or -d, qb_dump_stack reads and prints directly.
// Otherwise qb_read_stack first copies all the records into memory, grouped by process or by
// relation, and print_recs prints them in the new order. run() owns the descriptor from the
// opening on and closes it on success and failure alike.
constexpr int S = kSetStkRpt;

// One record's private copy, with its identifier.
struct StackRec {
  // Empty when the record is too short to hold the identifier field.
  std::string eid;
  std::vector<uint8_t> bytes;
};

// One process with its records in reading order; a pid has one node, and its ppid must agree in
// each record.
struct ProcNode {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::vector<StackRec> recs;
};

// The relation table: chains of related records, heads in the order first read.
using Chain = std::list<StackRec>;

StackRec copy_rec(std::span<const uint8_t> rec) {
  StackRec r;
  r.bytes.assign(rec.begin(), rec.end());
  if (rec.size() >= kRecEid + kRecEidField)
    r.eid = qk::get_cstr_field(rec.data() + kRecEid, kRecEidField);
  return r;
}

// Turns an identifier into an open descriptor. The identifier must decode to a stack location on
// this node with at least one candidate file name; the failures keep separate codes because run()
// has its own message and exit code for them.
int qb_open_stack_with_fid(int dbg, const char* f, int* fd, const std::string& eid,
                           const Catalog& cat) {
  if (fd == nullptr) return QERB_INV_PARAM3;
  if (eid.empty()) return QERB_INV_PARAM4;
  if (eid.size() != kEidLen) return QERB_INV_FID;
  DecodedEid d;
  int rc = qb_decode_eid_2(dbg, f, eid.c_str(), &d, kMaxStackNames);
  if (rc == QERB_FILE_MISSING) return rc;
  // The identifier has its length: these come from a selector or address type that cannot
  // be read, i.e. from a bad identifier.
  if (rc == QERB_INV_PARAM3 || rc == QERB_INV_PARAM4) return QERB_INV_FID;
  if (is_param_error(rc)) return QERB_FAILURE;
  if (rc != QERB_SUCCESS) return rc;
  if (d.location != kLocStack) return QERB_INV_FID;
  if (!d.is_local) return QERB_REMOTE_FID;
  if (d.stack_names.empty()) return QERB_INV_STACKNAME;
  rc = qb_scan_files_for_fid(dbg, f, eid.c_str(), d.stack_names, kMaxStackNames, false, fd, nullptr,
                             cat);
  // The identifier has already passed the checks above, so a refusal from the scan is reported as
  // a missing file (exit 20) and not as a bad identifier (exit 27).
  return rc == QERB_INV_FID ? QERB_FILE_MISSING : rc;
}

// Reads every record into the process list (order 0) or the relation table (order 1).
int qb_read_stack(int dbg, const char* f, int order, int fd, const Catalog& cat,
                  std::vector<ProcNode>* procs, std::vector<Chain>* chains) {
  if (order != 0 && order != 1) return QERB_INV_PARAM3;
  // Zero is refused along with negative values, so a stack can never be read from standard input.
  if (fd <= 0) return QERB_INV_PARAM4;
  if (order == 0 && procs == nullptr) return QERB_INV_PARAM5;
  auto add = [&](std::span<const uint8_t> rec) -> int {
    uint32_t len = qk::get_le32(rec.data());
    if (len < 1 || len > kMaxRecordLen) return QERB_FILE_CORRUPT;
    if (order == 0) {
      // The process name at offset 98 must end inside the record; the ids follow it.
      if (rec.size() <= kRecVar) return QERB_FILE_CORRUPT;
      // The search is bounded by the record, so a name without a terminator is reported as corrupt
      // and not read past the end.
      const void* z = std::memchr(rec.data() + kRecVar, 0, rec.size() - kRecVar);
      if (z == nullptr) return QERB_FILE_CORRUPT;
      size_t at = size_t(static_cast<const uint8_t*>(z) - rec.data()) + 1;
      // Both four-byte ids must fit. With the name "ksh" at offset 98, the zero is at 101, pid
      // starts at 102 and ppid at 106, so the record needs at least 110 bytes.
      if (at + 8 > rec.size()) return QERB_FILE_CORRUPT;
      int32_t pid = int32_t(qk::get_le32(rec.data() + at));
      int32_t ppid = int32_t(qk::get_le32(rec.data() + at + 4));
      ProcNode* node = nullptr;
      for (auto& p : *procs) {
        if (p.pid != pid) continue;
        // Records sharing a pid must name the same parent; a difference is treated as corruption.
        if (p.ppid != ppid) return QERB_FILE_CORRUPT;
        node = &p;
        break;
      }
      if (node == nullptr) {
        procs->push_back(ProcNode{pid, ppid, {}});
        // Taken after push_back, which may move the nodes and leave earlier pointers dangling.
        node = &procs->back();
      }
      // A process id of 0 cannot be a process that recorded anything.
      if (node->pid == 0) return QERB_FAILURE;
      node->recs.push_back(copy_rec(rec));
      return 0;
    }
    StackRec r = copy_rec(rec);
    std::string assoc;
    if (rec.size() >= kRecAssoc + kRecEidField)
      assoc = qk::get_cstr_field(rec.data() + kRecAssoc, kRecEidField);
    // A record naming an associated identifier goes directly behind the record that carries it, if
    // that one has been read already. When B and then C both name A, the chain becomes A, C, B.
    if (!assoc.empty()) {
      for (auto& chain : *chains) {
        for (auto it = chain.begin(); it != chain.end(); ++it) {
          if (it->eid.compare(0, kEidLen, assoc, 0, kEidLen) == 0) {
            chain.insert(std::next(it), std::move(r));
            return 0;
          }
        }
      }
    }
    // A record that names nothing, or names a record not read so far, starts a chain of its own.
    // Chains are not joined afterwards, so the result depends on the reading order.
    chains->push_back(Chain{});
    chains->back().push_back(std::move(r));
    return 0;
  };
  return walk_stack(dbg, f, fd, false, cat, add, QERB_SUCCESS);
}

int print_recs(int dbg, const char* f, const std::vector<const StackRec*>& recs, bool all,
               const Catalog& cat) {
  if (!all) cat.print(report_out(), S, QBSTKRPT_HEADING);
  for (const StackRec* r : recs) {
    std::span<const uint8_t> rec(r->bytes);
    int rc = all ? qb_print_full_stack_record(dbg, f, nullptr, cat, rec)
                 : qb_print_brief_stack_record(dbg, f, nullptr, false, cat, rec);
    // Folds the printers' codes into those read_failure in run() knows: a malformed record exits
    // with 24, lack of memory with 18 and anything else with 99.
    if (rc == QERB_INV_RECLEN || rc == QERB_INV_RECVERSN || rc == QERB_REC_CORRUPT)
      return QERB_FILE_CORRUPT;
    if (rc != QERB_SUCCESS) return rc == QERB_NO_MEMORY ? rc : QERB_FAILURE;
    if (all) cat.print(report_out(), S, QBSTKRPT_NEWLINE);
  }
  return QERB_SUCCESS;
}

void usage(const Catalog& cat, FILE* out) { cat.print(out, S, QBSTKRPT_USAGE); }

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc < 2) {
    cat.print(stderr, S, QBMSG_2615_703);
    usage(cat, stderr);
    return 10;
  }
  bool a = false, d = false, fo = false, h = false, i = false, p = false, r = false, s = false;
  int nf = 0, np = 0, nr = 0, ns = 0;
  bool unknown = false, repeated = false;
  std::string fid, stack;
  std::string opts = optstring("adf:hiprs:");
  opterr = 0;
  int ch;
  // Only collects and reports; decisions wait until the loop ends, so one run names every unknown
  // or repeated option.
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    switch (ch) {
      case 'a':
        a = true;
        break;
      case 'd':
        d = true;
        break;
      case 'h':
        h = true;
        break;
      case 'i':
        i = true;
        break;
      case 'f':
      case 'p':
      case 'r':
      case 's': {
        // Picks the counter by reference. Only -f, -p, -r and -s are refused when repeated; a
        // second -a, -d, -h or -i has no effect.
        int& n = ch == 'f' ? nf : ch == 'p' ? np : ch == 'r' ? nr : ns;
        if (++n > 1) {
          cat.print(stderr, S, QBMSG_2615_704, {char(ch)});
          repeated = true;
        }
        if (ch == 'f') {
          fo = true;
          fid = bounded(optarg, kEidLen);
        } else if (ch == 's') {
          s = true;
          stack = bounded(optarg, 4096);
        } else if (ch == 'p') {
          p = true;
        } else {
          r = true;
        }
        break;
      }
      default:
        cat.print(stderr, S, QBMSG_2615_705, {char(optopt)});
        unknown = true;
        break;
    }
  }
  // The order of these tests sets the exit code: an unknown option outranks a repeated one, and
  // both outrank -h.
  if (unknown) return 12;
  if (repeated) return 26;
  if (h) {
    usage(cat, stdout);
    cat.print(stdout, S, QBSTKRPT_HELP, {stack_dir()});
    return 2;
  }
  if (!fo && !s) {
    cat.print(stderr, S, QBMSG_2615_716, {'f', 's'});
    usage(cat, stdout);
    return 10;
  }
  const std::pair<char, char> conflicts[] = {
      {'f', 's'}, {'d', 'r'}, {'d', 'p'}, {'p', 'r'}, {'d', 'i'}};
  auto given = [&](char x) {
    return x == 'f' ? fo : x == 's' ? s : x == 'd' ? d : x == 'r' ? r : x == 'p' ? p : i;
  };
  // Stops at the first conflicting pair in table order: -d -r -p reports d with r and says nothing
  // of the others.
  for (auto [x, y] : conflicts) {
    if (given(x) && given(y)) {
      cat.print(stderr, S, QBMSG_2615_706, {x, y});
      usage(cat, stdout);
      return 26;
    }
  }
  if (i && !fo) {
    cat.print(stderr, S, QBMSG_2615_707, {'i', 'f'});
    usage(cat, stdout);
    return 10;
  }
  // Grouping by relation is the default when neither a grouping nor -d was chosen.
  if (!p && !r && !d) r = true;

  int fd = -1;
  int rc = fo ? qb_open_stack_with_fid(c.d(), c.f(), &fd, fid, cat) : open_stack_file(stack, &fd);
  if (rc == QERB_INV_PARAM4 && !fo) rc = QERB_FILE_MISSING;  // an empty name names nothing
  const std::string& what = fo ? fid : stack;
  switch (rc) {
    case QERB_SUCCESS:
      break;
    case QERB_UNSUPPORTED:
      cat.print(stderr, S, QBMSG_2615_708, {what});
      return 11;
    case QERB_INV_FID:
      cat.print(stderr, S, QBMSG_2615_710, {what});
      return 27;
    case QERB_REMOTE_FID:
      cat.print(stderr, S, QBMSG_2615_717, {what});
      return 43;
    case QERB_INV_STACKNAME:
      cat.print(stderr, S, QBMSG_2615_714, {what});
      return 27;
    case QERB_FILE_ACCESS:
      cat.print(stderr, S, fo ? QBMSG_2615_720 : QBMSG_2615_721, {what});
      return 20;
    case QERB_FILE_MISSING:
      cat.print(stderr, S, fo ? QBMSG_2615_715 : QBMSG_2615_712, {what});
      return 20;
    default:
      cat.print(stderr, S, QBMSG_2615_713,
                {fo ? "qb_open_stack_with_fid" : "qb_open_stack_by_name", (long long)rc});
      return 99;
  }

  std::vector<ProcNode> procs;
  std::vector<Chain> chains;
  const char* routine = "qb_dump_stack";
  // Tested before the grouping, so -p or -r given together with -i changes nothing.
  if (i) {
    rc = qb_dump_stack(c.d(), c.f(), false, a, fid.c_str(), false, fd, cat);
  } else if (d) {
    rc = qb_dump_stack(c.d(), c.f(), false, a, nullptr, false, fd, cat);
  } else {
    routine = "qb_read_stack";
    rc = qb_read_stack(c.d(), c.f(), p ? 0 : 1, fd, cat, &procs, &chains);
  }
  // Shared by the reading and the printing step, so a given code leads to the same message and
  // exit code in both.
  auto read_failure = [&](int code, const char* name) {
    switch (code) {
      case QERB_LOCK:
        cat.print(stderr, S, QBMSG_2615_718);
        return 22;
      case QERB_FILE_CORRUPT:
        cat.print(stderr, S, QBMSG_2615_719);
        return 24;
      case QERB_NO_MEMORY:
        cat.print(stderr, S, QBMSG_2615_701);
        return 18;
      default:
        cat.print(stderr, S, QBMSG_2615_713, {name, (long long)code});
        return 99;
    }
  };
  if (rc != QERB_SUCCESS) {
    // Flushed before the error message is written, so records already printed come out ahead of
    // it.
    std::fflush(stdout);
    ::close(fd);
    return read_failure(rc, routine);
  }
  if (!i && !d) {
    // Holds pointers into procs or chains, which must stay unchanged until print_recs returns.
    std::vector<const StackRec*> order;
    if (p) {
      for (const auto& n : procs)
        for (const auto& rec : n.recs) order.push_back(&rec);
    } else {
      for (const auto& chain : chains)
        for (const auto& rec : chain) order.push_back(&rec);
    }
    rc = print_recs(c.d(), c.f(), order, a, cat);
    if (rc != QERB_SUCCESS) {
      std::fflush(stdout);
      ::close(fd);
      return read_failure(rc, p ? "qb_display_recs_by_proc" : "qb_display_recs_by_rel");
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) {
  int rc = qerb::run(argc, argv);
  std::fflush(stdout);
  return rc;
}
