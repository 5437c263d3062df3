// logrevue: the error-log report program of a node, over the error-log file that the
// error-capture library writes. It lists entries by template id, time window and sequence
// number, as one summary line each or (-a) as detailed entries.
//
//   logrevue [-a] [-j id[,id...]] [-s mmddHHMMyy] [-e mmddHHMMyy] [-l seq[,seq...]]
//
// Detailed entries begin with a "LABEL:" line and carry "Sequence Number:", then "ERROR ID"
// and "REFERENCE CODE" lines each followed by an identifier line (42 blanks when there is
// no associated identifier). Exit 0, or 1 for a bad option or an unreadable log.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/qerb/errlog_line.h"

namespace {

// mmddHHMMyy in local time; -1 when malformed.
time_t parse_when(const char* s) {
  if (std::strlen(s) != 10 || std::strspn(s, "0123456789") != 10) return -1;
  auto two = [&](int i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  struct tm tm {};
  tm.tm_mon = two(0) - 1;
  tm.tm_mday = two(2);
  tm.tm_hour = two(4);
  tm.tm_min = two(6);
  int yy = two(8);
  tm.tm_year = (yy < 70 ? 100 + yy : yy);
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

std::string stamp(int64_t epoch, const char* fmt) {
  time_t t = time_t(epoch);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

char type_letter(int event) {
  switch (event) {
    case 0:
    case 1:
      return 'P';
    case 2:
      return 'I';
    case 3:
      return 'U';
    default:
      return 'T';
  }
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    std::string p = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (!p.empty()) out.push_back(p);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  std::set<uint32_t> templs;
  std::set<uint64_t> seqs;
  time_t from = 0, to = 0;
  int ch;
  opterr = 0;
  while ((ch = ::getopt(argc, argv, "+aj:s:e:l:")) != -1) {
    switch (ch) {
      case 'a':
        all = true;
        break;
      case 'j':
        for (const auto& t : split(optarg))
          templs.insert(uint32_t(std::strtoul(t.c_str(), nullptr, 16)));
        break;
      case 'l':
        for (const auto& t : split(optarg)) seqs.insert(std::strtoull(t.c_str(), nullptr, 10));
        break;
      case 's':
      case 'e': {
        time_t t = parse_when(optarg);
        if (t < 0) {
          std::fprintf(stderr, "logrevue: bad time %s (mmddHHMMyy)\n", optarg);
          return 1;
        }
        (ch == 's' ? from : to) = t;
        break;
      }
      default:
        std::fprintf(stderr,
                     "usage: logrevue [-a] [-j id,...] [-s mmddHHMMyy] [-e mmddHHMMyy] "
                     "[-l seq,...]\n");
        return 1;
    }
  }
  std::ifstream in(qb::errlog_path());
  if (!in) return 0;  // no error log yet: nothing recorded
  std::vector<qb::ErrlogRecord> recs;
  for (std::string line; std::getline(in, line);) {
    qb::ErrlogRecord r;
    if (!qb::parse_errlog_line(line, &r)) continue;
    if (!templs.empty() && !templs.count(r.templ)) continue;
    if (!seqs.empty() && !seqs.count(r.seq)) continue;
    if (from && r.epoch < from) continue;
    if (to && r.epoch > to + 59) continue;  // the end minute is included
    recs.push_back(std::move(r));
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  if (!all && !recs.empty())
    std::printf("IDENTIFIER TIMESTAMP  T C RESOURCE_NAME    DESCRIPTION\n");
  // Newest first.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    const auto& r = *it;
    std::string label = r.label.empty() ? "TEMPLATE_" + std::to_string(r.templ) : r.label;
    if (!all) {
      std::printf("%08X %s %c S %-16.16s %s\n", r.templ, stamp(r.epoch, "%m%d%H%M%y").c_str(),
                  type_letter(r.event), r.resource.c_str(), r.text.c_str());
      continue;
    }
    std::printf("---------------------------------------------------------------------------\n");
    std::printf("LABEL:          %s\n", label.c_str());
    std::printf("IDENTIFIER:     %08X\n\n", r.templ);
    std::printf("Date/Time:       %s\n", stamp(r.epoch, "%a %b %e %H:%M:%S %Y").c_str());
    std::printf("Sequence Number: %llu\n", (unsigned long long)r.seq);
    std::printf("Node Id:         %s\n", host);
    std::printf("Class:           S\n");
    std::printf("Type:            %c\n", type_letter(r.event));
    std::printf("Resource Name:   %s\n\n", r.resource.c_str());
    std::printf("Description\n%s\n\n", r.text.c_str());
    std::printf("Detail Data\n%s\n", r.details.empty() ? "(none)" : r.details.c_str());
    if (!r.dump.empty()) std::printf("Detail Data File\n%s\n", r.dump.c_str());
    std::printf("ERROR ID\n%s\n", r.eid.c_str());
    std::printf("REFERENCE CODE\n%s\n",
                r.assoc.empty() ? std::string(42, ' ').c_str() : r.assoc.c_str());
    std::printf("DETECTING MODULE\n%s,%s,%s,%d\n", r.product.c_str(), r.file.c_str(),
                r.version.c_str(), r.line);
  }
  return 0;
}
