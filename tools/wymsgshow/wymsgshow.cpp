/*
 * Turns a symbolic message name into a msgshow invocation. wymsgshow_main checks the operands,
 * builds the path of the map file and scans it line by line. parse_map_line cuts each line into
 * fields, and for the matching line split_words breaks the default text into arguments, which
 * run_msgshow passes to a child process. Most diagnostics go through message(), which formats them
 * from the command's own catalog set.
 */
#include "tools/wymsgshow/wymsgshow.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_msg.h"
#include "tools/wymsgshow/wymsgshow_msgtbl.h"

extern char** environ;

namespace wymsgshow {
namespace {

// Lengths in bytes without the terminator: a 63-byte set name is accepted and a 64-byte one
// refused. Only kMaxLine truncates instead of refusing.
constexpr size_t kMaxSetName = 63;
constexpr size_t kMaxCatalog = 63;
constexpr size_t kMaxMessageName = 255;
constexpr size_t kMaxLine = 4095;
constexpr const char* kMapDir = "/usr/sbin/talm/msgmaps";
constexpr const char* kMsgshow = "/usr/bin/msgshow";

cu_error_arg_t text_arg(const char* s) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  // Only the pointer is stored, so the string must outlive the formatting call.
  a.cu_arg_value.cu_arg_char_str = const_cast<char*>(s);
  return a;
}
cu_error_arg_t int_arg(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}

// Prints message n of the command's catalog set with its inserts to standard error.
void message(int n, std::initializer_list<cu_error_arg_t> inserts) {
  // Valid indexes run from 1 to the count minus one; zero and the count itself are refused.
  if (n < 1 || n >= int(cu_mesgcnt_wymsgshow_set)) {
    std::fprintf(stderr,
                 "getmsg_wy_com_wymsgshow: Bad msg index(%d) for msg cat wy_com set wymsgshow.", n);
    return;
  }
  char* text = nullptr;
  // A translation that does not fit the inserts gives way to the built-in text.
  if (cu_fmt_errmsg_1(cu_msg_text_1(&cu_msgset_wymsgshow_set, n), inserts.begin(),
                      unsigned(inserts.size()), &text) != CU_OK &&
      cu_fmt_errmsg_1(cu_msgtbl_default_1(&cu_msgset_wymsgshow_set, n), inserts.begin(),
                      unsigned(inserts.size()), &text) != CU_OK)
    return;
  std::fputs(text, stderr);
  cu_rel_errmsg_1(text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Runs msgshow with the argument vector and waits for it. False when it could not be started.
bool run_msgshow(std::vector<std::string>& args) {
  std::string path = qk::path(kMsgshow);
  // These pointers refer into path and args, so neither may be changed before the spawn.
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushed first so that output already buffered here appears ahead of msgshow's.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // posix_spawn returns its error number; the caller reads it from errno.
    errno = rc;
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child is not left running
  // behind the command.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

// Quoted and unquoted pieces that touch form one word: a'b c'"d" gives the single word ab cd. On
// failure, words keeps those completed before the open quote.
bool split_words(const std::string& text, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_blank(c) || c == '\n') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    // Tracked apart from the word's content, so a quoted empty string still counts: a "" b gives
    // three words.
    in_word = true;
    if (c == '\\') {
      if (++i >= text.size()) break;         // a backslash at the end quotes nothing
      if (text[i] != '\n') word += text[i];  // backslash-newline joins the lines
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word.append(text, i + 1, end - i - 1);
      // Stops on the closing quote; the loop's own increment steps past it.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        char d = text[i];
        if (d == '"') break;
        // Before any other character the backslash is kept as ordinary text, so "\d" yields both
        // characters.
        if (d == '\\' && i + 1 < text.size() && std::strchr("$`\"\\\n", text[i + 1])) {
          if (text[i + 1] != '\n') word += text[i + 1];
          ++i;
          continue;
        }
        word += d;
      }
    } else {
      word += c;
    }
  }
  if (in_word) words->push_back(word);
  return true;
}

bool parse_map_line(const std::string& line, MapLine* out) {
  std::string* fields[3] = {&out->name, &out->number, &out->set};
  size_t i = 0;
  for (std::string* f : fields) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // The line ended before this field; fields already assigned keep their new values.
    if (i == start) return false;
    f->assign(line, start, i - start);
  }
  while (i < line.size() && is_blank(line[i])) ++i;
  // The default text is mandatory, so blank lines fail too.
  if (i >= line.size()) return false;
  out->default_text.assign(line, i, std::string::npos);
  return true;
}

int wymsgshow_main(int argc, char** argv) {
  cu_prepare_locale_1();
  const char* prog = argc > 0 ? argv[0] : "wymsgshow";
  int operands = argc - 1;
  // Recognized only as the sole operand; otherwise -h is taken as the set name.
  if (operands == 1 && std::strcmp(argv[1], "-h") == 0) {
    std::printf("Usage: wymsgshow SetName CatalogName MessageName [Argument...]\n");
    return 0;
  }
  if (operands < 3) {
    message(WY_MISSING_ARGS, {text_arg(prog), int_arg(operands)});
    return 1;
  }
  const char* set_name = argv[1];
  const char* catalog = argv[2];
  const char* name = argv[3];
  if (std::strlen(set_name) > kMaxSetName) {
    message(WY_SET_TOO_LONG, {text_arg(prog), text_arg(set_name)});
    return 1;
  }
  if (std::strlen(catalog) > kMaxCatalog) {
    message(WY_CAT_TOO_LONG, {text_arg(prog), text_arg(catalog)});
    return 1;
  }
  if (std::strlen(name) > kMaxMessageName) {
    message(WY_MSG_TOO_LONG, {text_arg(prog), text_arg(name)});
    return 1;
  }
  // A catalog is a file name of the catalog directory: a name with a directory in it is none.
  const char* dot = std::strrchr(catalog, '.');
  if (!dot || std::strchr(catalog, '/')) {
    message(WY_BAD_CATALOG, {text_arg(prog), text_arg(catalog)});
    return 1;
  }
  const char* env_dir = std::getenv("MSGMAPPATH");
  // An empty MSGMAPPATH counts as unset.
  std::string dir = env_dir && *env_dir ? std::string(env_dir) : qk::path(kMapDir);
  // The last dot ends the base: catalog a.b.cat with set s gives a.b.s.map.
  std::string map =
      dir + "/" + std::string(catalog, size_t(dot - catalog)) + "." + set_name + ".map";
  std::string shown = qk::unroot(map);
  // Nor may the set name lead the map file out of its directory.
  std::FILE* f = std::strchr(set_name, '/') ? nullptr : std::fopen(map.c_str(), "re");
  // A slash in the set name and a failed open end in the same message. The "e" mode closes the
  // file on exec, so msgshow does not inherit it.
  if (!f) {
    message(WY_NO_MAP, {text_arg(prog), text_arg(shown.c_str())});
    return 1;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  int line_no = 0;
  // Negative means undecided. The first match or the first malformed line settles it, so nothing
  // after that line is read.
  int rc = -1;
  while (rc < 0 && (len = getline(&buf, &cap, f)) >= 0) {
    ++line_no;
    std::string line(buf, size_t(len));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kMaxLine) line.resize(kMaxLine);  // the rest of a long line is dropped
    MapLine m;
    std::vector<std::string> words;
    if (!parse_map_line(line, &m)) {
      message(WY_MAP_ERROR, {text_arg(prog), text_arg(shown.c_str()), int_arg(line_no)});
      rc = 1;
    } else if (m.name == name) {
      if (!split_words(m.default_text, &words)) {
        message(WY_MAP_ERROR, {text_arg(prog), text_arg(shown.c_str()), int_arg(line_no)});
        rc = 1;
        break;
      }
      // The map has the number before the set, but msgshow gets the set first: NAME 12 1 Hi with
      // catalog x.cat becomes -s 1 x.cat 12 Hi, then the caller's arguments.
      std::vector<std::string> args = {"-s", m.set, catalog, m.number};
      args.insert(args.end(), words.begin(), words.end());
      for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
      if (run_msgshow(args)) {
        rc = 0;
      } else {
        std::fprintf(stderr, "%s: cannot run %s: %s\n", prog, kMsgshow, std::strerror(errno));
        rc = 1;
      }
    }
  }
  // getline allocates this buffer and reuses it for each line, so one release after the loop is
  // enough.
  std::free(buf);
  std::fclose(f);
  if (rc < 0) {
    message(WY_NO_NAME, {text_arg(prog), text_arg(name)});
    rc = 1;
  }
  return rc;
}

}  // namespace wymsgshow
