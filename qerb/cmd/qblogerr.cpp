// qblogerr: records one incident of a script to the system log and the error log: event type,
// template (found by its label in a template header file), typed detail data or a detail
// file, detecting place, resource, system-log text and associated identifier.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/qerb/qerb.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Turns the command's options into a single call of qb_log_error_1 and the outcome into an exit
// code. The options are first gathered into maps and cut to their limits; then the label is looked
// up, and only when that gives a template code are the detail items packed into a fixed buffer.
// Without a template the incident is still logged, but with code 0 and no detail data or file.
// Conditions noticed here, such as cut data, set the exit code first, and a library error may
// replace it. An identifier that was produced is displayed last, whatever the exit code.
constexpr int S = kSetLogErr;

// Looks the label up in a template header file ("#define LABEL 0xCODE" lines). Returns true
// with *code when found; messages (unless quiet) for a file that cannot be opened or a label
// that is not in it.
bool find_template(const Catalog& cat, bool quiet, const std::string& file,
                   const std::string& label, uint32_t* code) {
  std::ifstream in(file);
  if (!in) {
    // errno is saved at once, since the calls made for the message could change it.
    int err = errno;
    if (!quiet) cat.print(stderr, S, QBMSG_2615_604, {file, std::strerror(err)});
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 255) line.resize(255);
    std::vector<std::string> words;
    size_t start = 0;
    // Each single space ends a word, so two spaces in a row yield an empty word between them.
    // "#define DISK_FULL 0x1A2B" gives three words, and base 16 accepts the 0x prefix of the
    // third. The first matching line wins.
    for (;;) {
      size_t b = line.find(' ', start);
      words.push_back(line.substr(start, b == std::string::npos ? b : b - start));
      if (b == std::string::npos) break;
      start = b + 1;
    }
    if (words.size() >= 3 && words[0] == "#define" && words[1] == label) {
      *code = uint32_t(std::strtoul(words[2].c_str(), nullptr, 16));
      return true;
    }
  }
  if (!quiet) cat.print(stderr, S, QBMSG_2615_605, {label, file});
  return false;
}

// Shifts in four bits per digit, so eight digits fill the value. A character that is no hex digit
// counts as 0: "1aZ4" gives 0x1a04.
uint32_t hex_group(const std::string& digits) {
  uint32_t v = 0;
  for (char ch : digits) {
    int d = (ch >= '0' && ch <= '9')   ? ch - '0'
            : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                       : 0;
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

// Converts the -d items by their -x types and -y lengths into the 100-byte detail buffer.
// Returns the bytes used; *cut when an item had to be cut to the space left.
size_t convert_details(const Catalog& cat, bool quiet, const std::string& d, const std::string& x,
                       const std::string& y, uint8_t* buf, bool* cut) {
  // Items, types and lengths are paired by position after empty pieces are dropped, so "a,,b" is
  // two items that take the first and second type.
  std::vector<std::string> items = split_commas(d), types = split_commas(x),
                           lengths = split_commas(y);
  size_t used = 0;
  // Sole writer to buf: it trims each piece to the room left, which keeps used within
  // QB_MAX_DETAIL. It only ever sets *cut to true, so the caller must start it as false.
  auto put = [&](const void* p, size_t n) {
    size_t room = QB_MAX_DETAIL - used;
    if (n > room) {
      n = room;
      *cut = true;
    }
    std::memcpy(buf + used, p, n);
    used += n;
  };
  for (size_t k = 0; k < items.size() && used < QB_MAX_DETAIL; ++k) {
    const std::string& item = items[k];
    // An item without a type or length is stored as raw text and ends the conversion, because the
    // items after it would have no partner either.
    if (k >= types.size() || k >= lengths.size()) {
      if (!quiet) cat.print(stderr, S, k >= types.size() ? QBMSG_2615_606 : QBMSG_2615_607);
      put(item.data(), item.size());
      break;
    }
    // Text that is no number gives length 0, and a negative length is raised to 0.
    long len = std::strtol(lengths[k].c_str(), nullptr, 10);
    if (len < 0) len = 0;
    std::string type = types[k];
    if (type != "DEC" && type != "HEX" && type != "ALPHA") {
      if (!quiet) cat.print(stderr, S, QBMSG_2615_608, {type});
      type = "ALPHA";
    }
    std::vector<uint8_t> bytes;
    if (type == "DEC") {
      // DEC always takes four bytes in the machine's byte order; its length is not used, though an
      // entry must be present.
      int32_t v = int32_t(std::strtol(item.c_str(), nullptr, 10));
      bytes.resize(4);
      std::memcpy(bytes.data(), &v, 4);
    } else if (type == "HEX") {
      std::string digits = item;
      if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
      size_t pos = 0;
      long left = len;
      // Hands out exactly n digits, filled with '0' on the right once the item runs out. The test
      // on pos matters because pos can move past the end, where substr would throw.
      auto take = [&](size_t n) {
        std::string g = pos < digits.size() ? digits.substr(pos, n) : "";
        pos += n;
        g.resize(n, '0');
        return g;
      };
      // Works in whole 4-byte words, so the output is rounded up. With length 6, "1A2B3C4D5E6F"
      // gives 0x1A2B3C4D, then "5E6F" plus "0000" gives 0x5E6F0000: 8 bytes in all.
      while (left > 0) {
        uint32_t v;
        if (left > 4) {
          v = hex_group(take(8));
          left -= 4;
        } else {
          // The last 1 to 4 bytes: two digits each, "00" for each byte missing to 4.
          std::string g = take(size_t(2 * left)) + std::string(size_t(2 * (4 - left)), '0');
          v = hex_group(g);
          left = 0;
        }
        uint8_t w[4];
        // Each word is stored in the machine's byte order, as a uint32_t in memory would be.
        std::memcpy(w, &v, 4);
        bytes.insert(bytes.end(), w, w + 4);
      }
    } else {
      // The given number of bytes of the text; a length beyond the text pads with zeros.
      bytes.assign(size_t(len), 0);
      std::memcpy(bytes.data(), item.data(), std::min(item.size(), size_t(len)));
    }
    put(bytes.data(), bytes.size());
    if (*cut) break;
  }
  return used;
}

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  std::map<char, std::string> val;
  std::map<char, int> seen;
  bool error = false, help = false;
  std::string opts = optstring("a:b:d:e:f:hi:l:p:qr:s:t:v:x:y:");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    // Errors are collected rather than returned, so one run reports every bad or repeated option;
    // they also take precedence over -h.
    if (ch == '?' || ch == ':') {
      cat.print(stderr, S, QBMSG_2615_601, {char(optopt)});
      error = true;
      continue;
    }
    if (ch == 'h') {
      help = true;
      continue;
    }
    if (++seen[char(ch)] > 1) {
      cat.print(stderr, S, QBMSG_2615_602, {std::string("-") + char(ch)});
      error = true;
    }
    if (optarg) val[char(ch)] = optarg;
  }
  if (error) {
    cat.print(stderr, S, QBLOGERR_USAGE);
    cat.print(stdout, S, QBLOGERR_FAILURES);
    return 12;
  }
  if (help) {
    cat.print(stdout, S, QBLOGERR_USAGE);
    cat.print(stdout, S, QBLOGERR_HELP);
    return 2;
  }
  bool quiet = seen.count('q') > 0;
  // An absent option reads as an empty string. Where absent and empty must differ, the code below
  // asks val.count instead.
  auto get = [&](char k, size_t n) { return val.count(k) ? bounded(val[k].c_str(), n) : ""; };
  std::string assoc = get('a', 42), text = get('b', 946), items = get('d', 899),
              event_text = get('e', 16), dfile = get('f', 4096), header = get('i', 4096),
              product = get('l', 46), line_text = get('p', 46), resource = get('r', 16),
              file = get('s', 46), label = get('t', 46), version = get('v', 46),
              types = get('x', 255), lengths = get('y', 255);
  int event = event_type_value(event_text);
  // An event type that is not recognised does not stop the logging: it is reported even with -q
  // and recorded as QERB_DEBUG.
  if (event < 0) {
    cat.print(stderr, S, QBMSG_2615_609, {event_text});
    event = QERB_DEBUG;
  }
  bool dropped = false;
  // When both are given, the -d data wins and the file is dropped, which the exit code reports
  // later.
  if (val.count('d') && val.count('f')) {
    dfile.clear();
    dropped = true;
    if (!quiet) cat.print(stderr, S, QBMSG_2615_610);
  }
  int line = int(std::strtol(line_text.c_str(), nullptr, 10));
  uint32_t code = 0;
  // Without -i the lookup is skipped, so no message about the header file appears.
  bool found = val.count('i') && find_template(cat, quiet, header, label, &code);
  uint8_t detail[QB_MAX_DETAIL] = {};
  size_t used = 0;
  bool cut = false;
  if (found && val.count('d'))
    used = convert_details(cat, quiet, items, types, lengths, detail, &cut);

  qb_eid_t fid = {};
  int rc =
      found ? qb_log_error_1(fid, assoc.c_str(), resource.c_str(), product.c_str(), file.c_str(),
                             version.c_str(), line, 0, event, code, used ? detail : nullptr,
                             int(used), dfile.empty() ? nullptr : dfile.c_str(), text.c_str())
            : qb_log_error_1(fid, assoc.c_str(), resource.c_str(), product.c_str(), file.c_str(),
                             version.c_str(), line, 0, event, 0, nullptr, 0, nullptr, text.c_str());
  // If a detail file was dropped and data was cut as well, the dropped file decides the code.
  int exit_code = dropped ? QB_ATT_DETAIL_BOTH : cut ? QB_ATT_DETAIL_CUT : 0;
  if (rc != 0) {
    int id = library_error_id();
    // These two ids leave exit_code as set above, so a cut noticed by the library alone does not
    // change it.
    if (id != QB_ATT_NO_DETAILS && id != QB_ATT_DETAIL_CUT) {
      exit_code = id;
      int msg = 0;
      std::vector<MsgArg> args;
      switch (id) {
        case QB_ATT_DETAIL_BOTH:
          msg = QBMSG_2615_610;
          break;
        case QB_ATT_NO_RESOURCE:
          msg = QBMSG_2615_616;
          break;
        case QB_ATT_NO_SOURCE:
          msg = QBMSG_2615_615;
          break;
        case QB_ATT_DUMP_COPY:
          msg = QBMSG_2615_613;
          args = {dfile, dump_dir()};
          break;
        case QB_ATT_NO_TEXT:
          msg = QBMSG_2615_611;
          break;
        case QB_ERR_NO_FID:
          msg = QBMSG_2615_619;
          break;
        case QB_ERR_NOT_RECORDED:
          msg = QBMSG_2615_612;
          break;
        // An id with no case of its own appears in the message, but the command exits with 99.
        default:
          msg = QBMSG_2615_614;
          args = {"qb_log_error", id};
          exit_code = 99;
          break;
      }
      if (!quiet) cat.print(stderr, S, msg, args);
    }
  }
  // fid starts zeroed, so a first byte other than '\0' means the call filled it in; it is then
  // shown even when rc was not 0.
  if (fid[0] != '\0') qb_display_fid_main_1(fid, 0);
  return exit_code;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
