// evlogger [-M default] [-I number] [-S set] [-C catalog] [-s sccs] [-n line] [-f file]
//          [-t type] [-c component] [-l package] [-A template] [-D detail file] [fields...]
//
// Each option is expected with its value in the same word (-t4); the field values follow the
// options and start at the word after the last option counted as one word each, so a value
// given as a separate word is read again as a field. At most nine fields are passed.
#include "tools/evlogger/evlogger.h"

#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/evlog/evlog.h"

namespace evlogger {
namespace {

constexpr int kBadArguments = 200;
constexpr int kNotGiven = -666;
constexpr int kFields = 9;

// The handle stays open to the end of the process.
qk_evlog_t* handle = nullptr;

const char kUsage[] =
    "\nLog an entry using EVLOG C API\n\nusage: %s -MISCmsnftci[AD] [fields]\n\t-M default "
    "message\n\t-I numeric message id\n\t-S numeric message set\n\t-C message catalog "
    "name\n\t-s sccs ID\n\t-n line number\n\t-f file name\n\t-t numeric message type\n\t-c "
    "component ID\n\t-l package ID\n\t-A ORNEX Error template ID\n\t-D Detailed Data "
    "file\n\t[fields] - list of field values in message\n\nReturns:\n\to EVLOG C API error "
    "code on EVLOG error\n\to 200: invalid arguments\n\nPrints: \n\to Nothing on "
    "success\n\to On error:\n\t\to message from EVLOG API if present\n\t\to bad argument "
    "message\n\n";

// The ordinary decimal conversion: text that is no number gives 0.
int number(const char* s) {
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// Prints a message text with exactly one line end after it.
void print_text(const char* text) {
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n') --n;
  std::fwrite(text, 1, n, stdout);
  std::fputc('\n', stdout);
}

void print_error(const cu_error_t* e) {
  if (!e) return;
  char* text = nullptr;
  if (cu_get_errmsg_1(e, &text) == CU_OK) print_text(text);
  cu_rel_errmsg_1(text);
}

void set_env(const char* name, const char* value) {
  ::setenv(name, "", 1);
  ::setenv(name, value, 1);
}

}  // namespace

void unmash(std::string& text) {
  for (char quoted : {'"', '\'', '$', '\\'}) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == quoted) {
        out += quoted;
        ++i;
      } else {
        out += text[i];
      }
    }
    text.swap(out);
  }
}

int evlogger_main(int argc, char** argv) {
  cu_prepare_locale_1();
  // The library's trace goes to a file of this command's own, whatever the caller's settings;
  // the other spelling of the levels variable would win over this one, so it goes.
  set_env("QK_TR_TRACE_LEVELS", "_EVL:*=8");
  set_env("QK_TR_FILENAME", "/var/log/kvor/evlogger.trc");
  ::unsetenv("QK_TR_TRACELEVELS");

  const char* command = argc > 0 ? argv[0] : "evlogger";
  const char* defaultMessage = nullptr;
  const char* messageCat = nullptr;
  const char* sccsID = nullptr;
  const char* fileName = nullptr;
  const char* componentID = nullptr;
  const char* pkgID = nullptr;
  const char* DetailedDataFile = nullptr;
  int messageID = kNotGiven, messageSet = kNotGiven, lineNum = kNotGiven;
  int messageType = kNotGiven, ORNEXTemplateID = kNotGiven;

  int fieldStart = 1;
  opterr = 0;
  optind = 1;
  int c;
  // "+": options end at the first word that is not one (no reordering of the fields).
  while ((c = getopt(argc, argv, "+M:I:S:C:A:D:s:n:f:t:c:l:h")) != -1) {
    switch (c) {
      case 'M':
        defaultMessage = optarg;
        break;
      case 'I':
        messageID = number(optarg);
        break;
      case 'S':
        messageSet = number(optarg);
        break;
      case 'C':
        messageCat = optarg;
        break;
      case 'A':
        ORNEXTemplateID = number(optarg);
        break;
      case 'D':
        DetailedDataFile = optarg;
        break;
      case 's':
        sccsID = optarg;
        break;
      case 'n':
        lineNum = number(optarg);
        break;
      case 'f':
        fileName = optarg;
        break;
      case 't':
        messageType = number(optarg);
        break;
      case 'c':
        componentID = optarg;
        break;
      case 'l':
        pkgID = optarg;
        break;
      case 'h':
        std::printf(kUsage, command);
        return 0;
      default:
        continue;  // other letters are ignored and not counted
    }
    ++fieldStart;
  }

  int words = argc - 1;
  bool errlog = messageType == EVLOG_ERROR_MSG || messageType == EVLOG_WARNING_MSG;
  if (errlog || messageType == EVLOG_INFO_MSG) {
    if (words < (errlog ? 12 : 10)) {
      std::printf("Missing some parameter : try %s -h for usage\n", command);
      return kBadArguments;
    }
  } else {
    std::printf("%d is not a valid message type\n", messageType);
    return kBadArguments;
  }

  const char* missing = !defaultMessage                ? "defaultMessage"
                        : messageID == kNotGiven       ? "messageID"
                        : messageSet == kNotGiven      ? "messageSet"
                        : !messageCat                  ? "messageCat"
                        : lineNum == kNotGiven         ? "lineNum"
                        : !sccsID                      ? "sccsID"
                        : !pkgID                       ? "pkgID"
                        : !componentID                 ? "componentID"
                        : !fileName                    ? "fileName"
                        : !errlog                      ? nullptr
                        : ORNEXTemplateID == kNotGiven ? "ORNEXTemplateID"
                        : !DetailedDataFile            ? "DetailedDataFile"
                                                       : nullptr;
  if (missing) {
    std::printf("Missing parameter %s\n", missing);
    return kBadArguments;
  }

  int rc = evlog_init(&handle, componentID, pkgID, messageCat, messageSet);
  if (rc != EVLOG_SUCCESS) {
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == CU_OK && e && e->cu_error_id != 0) print_error(e);
    cu_rel_error_1(e);
    return rc;
  }
  if (errlog) {
    rc = evlog_set_error_log_info(handle, ORNEXTemplateID, DetailedDataFile, 1);
    if (rc != EVLOG_SUCCESS) {
      print_error(evlog_get_error(handle));
      return rc;
    }
  }
  // The field values are texts: they go to the library as text inserts, so that a default
  // message naming another kind of insert fails instead of reading a text as a number.
  cu_error_arg_t fields[kFields] = {};
  for (int i = 0; i < kFields; ++i) {
    fields[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    int at = fieldStart + i;
    fields[i].cu_arg_value.cu_arg_char_str = at < argc ? argv[at] : nullptr;
  }
  rc = evlog_rec_a(handle, fileName, lineNum, sccsID, messageType, messageID, defaultMessage,
                   fields, kFields);
  if (rc != EVLOG_SUCCESS) {
    print_error(evlog_get_error(handle));
    return rc;
  }
  return 0;
}

}  // namespace evlogger
