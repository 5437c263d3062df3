// The three output streams of a request (status rows, informational replies, error text)
// and the cutting of text into the fixed fields of the reply records.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/keb/keb_subsys.h"

namespace keb {

namespace {

constexpr size_t INFORM_MAX = 137;
constexpr size_t ERROR_MAX = 137;

// write_text gathers characters in `line` up to margin + width and hands each finished line to
// `pack`, which adds it to the stream's collected text or rows; `flush` sends those. With
// `percent` a "%" is stored doubled.
struct Stream {
  int margin_limit;
  int margin = 0;
  int width;
  bool percent;
  std::string line;  // pending characters
  bool open = false;
  void (*pack)(const char* p, size_t n);
  void (*flush)();
};

void status_pack(const char*, size_t);
void status_flush();
void inform_pack(const char*, size_t);
void inform_flush();
void error_pack(const char*, size_t);
void error_flush() {}

Stream g_status{29, 0, 64, true, {}, false, status_pack, status_flush};
Stream g_inform{0, 0, 137, false, {}, false, inform_pack, inform_flush};
Stream g_error{0, 0, 136, true, {}, false, error_pack, error_flush};

ReplyHandle g_handle;  // the current request's reply handle
int g_handle_fd = -1;  // the reply socket g_handle had when it was copied (its owner's)

// The reply socket the copy opened for itself: each request's own, closed with its output.
void drop_own_socket() {
  // A descriptor equal to g_handle_fd belongs to the handle's owner and stays open. With fd set to
  // -1 afterwards, a second call closes nothing.
  if (g_handle.fd >= 0 && g_handle.fd != g_handle_fd) ::close(g_handle.fd);
  g_handle.fd = -1;
}
char g_fmt[4096];  // the formatting buffer of the printf forms

std::vector<StatCode> g_rows;  // finished rows not yet sent
// The row being filled. It stays here until the next non-empty line or a flush, so that blank
// lines can still be added to it.
StatCode g_cur;
std::string g_inform_text;
std::string g_error_text;

bool row_empty(const StatCode& r) { return r.objname.empty() && r.objtext.empty(); }

void send_rows() {
  if (g_rows.empty()) return;
  Hdr h;
  std::vector<uint8_t> rec = encode_statrep(h, g_rows);
  kebsrpy(&g_handle, rec.data(), int(rec.size()), CONT_STATUS);
  g_rows.clear();
}

void new_row() {
  StatCode& r = g_cur;
  // Two blank lines with no row before them leave "\n\n" in an unnamed row, which is shortened to
  // "\n".
  if (r.objname.empty() && r.objtext.size() >= 2 && r.objtext.front() == '\n' &&
      r.objtext.back() == '\n')
    r.objtext.pop_back();
  r.objtype = r.objtype ? r.objtype : 0;
  g_rows.push_back(r);
  if (g_rows.size() >= STAT_MAX_ROWS) send_rows();
  g_cur = StatCode{};
  g_cur.objtype = 0;
}

// Splits a finished line at the margin: with margin 10, a line of 25 characters gives a name of 10
// and a text of 15. An empty line adds a newline to the current row instead of starting one,
// unless the row's text is already full at 64.
void status_pack(const char* p, size_t n) {
  size_t m = size_t(g_status.margin);
  if (n == 0) {
    if (g_cur.objtext.size() > 63) new_row();
    if (g_cur.objtext.size() < 64) g_cur.objtext += '\n';
    return;
  }
  if (!row_empty(g_cur)) new_row();
  size_t nl = n < m ? n : m;
  if (nl > 29) nl = 29;
  g_cur.objname.assign(p, nl);
  if (n > m) {
    size_t tl = n - m < 64 ? n - m : 64;
    g_cur.objtext.assign(p + m, tl);
  }
}

void status_flush() {
  if (!row_empty(g_cur)) new_row();
  send_rows();
}

void inform_send() {
  if (g_inform_text.empty()) return;
  // Newlines between lines stay and the last one goes: "abc" and "de" are sent as "abc\nde", 6
  // bytes.
  std::string t = g_inform_text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  uint8_t rec[KR_SIZE] = {};
  SvrReply sv;
  sv.rtncode = 0;
  sv.objtype = 0;
  sv.rtnmsg = t;
  put_svrreply(rec + HDR_SIZE, sv);
  size_t len = t.size() < SV_RTNMSG_LEN - 1 ? t.size() : SV_RTNMSG_LEN - 1;
  kebsrpy(&g_handle, rec, int(KR_MIN_SIZE + len), CONT_MORE);
  g_inform_text.clear();
}

void inform_pack(const char* p, size_t n) {
  if (!g_inform_text.empty() && g_inform_text.size() + n > INFORM_MAX) inform_send();
  g_inform_text.append(p, n < INFORM_MAX ? n : INFORM_MAX);
  g_inform_text += '\n';
}

void inform_flush() { inform_send(); }

// The text ends at 137 bytes, newline included. After a 100-character line (101 bytes) the next
// one is cut to 35, its newline makes 137, and later lines are dropped.
void error_pack(const char* p, size_t n) {
  if (g_error_text.size() >= ERROR_MAX) return;
  size_t room = 136 > g_error_text.size() ? 136 - g_error_text.size() : 0;
  g_error_text.append(p, n < room ? n : room);
  g_error_text += '\n';
}

// An empty line is packed too, which is how a blank line arises. The flush and close calls test
// for pending characters first so that they add none.
void pack_pending(Stream& s) {
  s.pack(s.line.data(), s.line.size());
  s.line.clear();
}

// Length of the multibyte character at p (at most `left` bytes); 0 for an invalid one.
size_t mb_len(const char* p, size_t left) {
  if (static_cast<unsigned char>(*p) < 0x80) return 1;
  int n = std::mblen(p, left);
  return n > 0 ? size_t(n) : 0;
}

int write_text(Stream& s, const char* text, bool margin_mode, int margin) {
  if (!s.open) return -1;
  size_t total = std::strlen(text);
  if (margin_mode) {
    if (std::strchr(text, '%')) return -1;
    if (margin >= 0) {
      int m = margin > s.margin_limit ? s.margin_limit : margin;
      if (m != s.margin) {
        // pack splits the line by s.margin, so characters gathered under the old margin must be
        // packed before it changes.
        if (!s.line.empty()) pack_pending(s);
        s.margin = m;
      }
    }
    if (s.margin == 0)
      for (const char* q = text; *q; ++q)
        if (*q != '\n') return -1;
  }
  size_t width = margin_mode ? size_t(s.margin) : size_t(s.margin + s.width);
  size_t longest = margin_mode ? width : size_t(s.width);
  // A character longer than a whole line would never fit and the loop would not advance; the limit
  // makes such text fail with -1 instead.
  if (size_t(MB_CUR_MAX) < longest) longest = size_t(MB_CUR_MAX);
  const char* p = text;
  while (*p) {
    size_t len = 0;
    while (p[len] && p[len] != '\n') ++len;
    if (s.percent && !margin_mode) {
      // The piece ends just after the first "%", so a "%" can only be its last character: "50% of"
      // is taken as "50%" and " of", and stored as "50%% of".
      const char* pc = static_cast<const char*>(std::memchr(p, '%', len));
      if (pc) len = size_t(pc - p) + 1;
    }
    if (!margin_mode && len > 0)
      while (s.line.size() < size_t(s.margin)) s.line += ' ';
    size_t room = width > s.line.size() ? width - s.line.size() : 0;
    bool full = false;
    size_t take = 0;
    // Cut to what fits, never inside a multibyte character.
    while (take < len) {
      size_t c = mb_len(p + take, len - take);
      if (c == 0 || c > longest) return -1;
      if (take + c > room) {
        full = true;
        break;
      }
      take += c;
    }
    std::string piece(p, take);
    if (s.percent && !margin_mode && !piece.empty() && piece.back() == '%') {
      // With no margin and 63 characters in a 64-wide line, a "%" would need 63 + 1 + 1 = 65. It
      // is held back, the line is packed, and the pair starts the next one.
      if (s.line.size() + take + 1 > width) {
        // A "%" that would end the line exactly at its width goes to the next line whole.
        piece.pop_back();
        --take;
        full = true;
      } else {
        piece += '%';
      }
    }
    s.line += piece;
    p += take;
    // Looked at together with the full line, so that text of exactly the line's width followed by
    // a newline packs one line, with no blank one after it.
    bool at_newline = *p == '\n';
    if (at_newline || full || s.line.size() >= width) pack_pending(s);
    if (at_newline) ++p;
    if (take == 0 && !at_newline && full && s.line.empty() && room == 0 && width == 0) return -1;
  }
  return int(total);
}

// Text over 4095 characters is cut, and the printf forms then return the cut length.
void vformat(const char* fmt, va_list ap) { std::vsnprintf(g_fmt, sizeof g_fmt, fmt, ap); }

struct Keep {
  int e = errno;
  ~Keep() { errno = e; }
};

}  // namespace

void subsys_output_open(const ReplyHandle& handle, bool with_status) {
  // Has to come before the copy, which would lose a descriptor opened for the previous request.
  drop_own_socket();
  g_handle = handle;
  g_handle_fd = handle.fd;
  g_inform.open = g_error.open = true;
  g_inform.margin = g_error.margin = 0;
  g_inform.line.clear();
  g_error.line.clear();
  g_inform_text.clear();
  g_error_text.clear();
  if (with_status) {
    g_status.open = true;
    g_status.margin = 0;
    g_status.line.clear();
    g_rows.clear();
    g_cur = StatCode{};
    g_cur.objtype = 0;
  }
}

// The flushes send through g_handle, so its socket is dropped only after them. The error text is
// not sent here but copied to a static string, because the next open clears g_error_text.
const char* subsys_output_close() {
  static std::string out;
  if (g_status.open) {
    if (!g_status.line.empty()) pack_pending(g_status);
    g_status.flush();
    g_status.open = false;
  }
  if (g_inform.open) {
    if (!g_inform.line.empty()) pack_pending(g_inform);
    g_inform.flush();
    g_inform.open = false;
  }
  if (g_error.open) {
    if (!g_error.line.empty()) pack_pending(g_error);
    g_error.open = false;
  }
  drop_own_socket();
  out = g_error_text;
  return out.empty() ? nullptr : out.c_str();
}

int subsys_status_puts(const char* text) {
  Keep k;
  return write_text(g_status, text, false, -1);
}
int subsys_margin_puts(int margin, const char* text) {
  Keep k;
  return write_text(g_status, text, true, margin);
}
int subsys_inform_puts(const char* text) {
  Keep k;
  return write_text(g_inform, text, false, -1);
}
int subsys_error_puts(const char* text) {
  Keep k;
  return write_text(g_error, text, false, -1);
}

int subsys_status_vprintf(const char* fmt, va_list ap) {
  Keep k;
  if (!g_status.open) return -1;
  vformat(fmt, ap);
  return write_text(g_status, g_fmt, false, -1);
}
int subsys_margin_vprintf(int margin, const char* fmt, va_list ap) {
  Keep k;
  if (!g_status.open) return -1;
  vformat(fmt, ap);
  return write_text(g_status, g_fmt, true, margin);
}
int subsys_inform_vprintf(const char* fmt, va_list ap) {
  Keep k;
  if (!g_inform.open) return -1;
  vformat(fmt, ap);
  return write_text(g_inform, g_fmt, false, -1);
}
int subsys_error_vprintf(const char* fmt, va_list ap) {
  Keep k;
  if (!g_error.open) return -1;
  vformat(fmt, ap);
  return write_text(g_error, g_fmt, false, -1);
}

#define SUBSYS_PRINTF(name, vname) \
  int name(const char* fmt, ...) { \
    va_list ap;                    \
    va_start(ap, fmt);             \
    int r = vname(fmt, ap);        \
    va_end(ap);                    \
    return r;                      \
  }
SUBSYS_PRINTF(subsys_status_printf, subsys_status_vprintf)
SUBSYS_PRINTF(subsys_inform_printf, subsys_inform_vprintf)
SUBSYS_PRINTF(subsys_error_printf, subsys_error_vprintf)
#undef SUBSYS_PRINTF

int subsys_margin_printf(int margin, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = subsys_margin_vprintf(margin, fmt, ap);
  va_end(ap);
  return r;
}

int subsys_status_flush() {
  Keep k;
  if (!g_status.open) return -1;
  if (!g_status.line.empty()) pack_pending(g_status);
  g_status.flush();
  return 0;
}

int subsys_inform_flush() {
  Keep k;
  if (!g_inform.open) return -1;
  if (!g_inform.line.empty()) pack_pending(g_inform);
  g_inform.flush();
  return 0;
}

std::vector<StatCode> subsys_short_status_rows() {
  Keep k;
  std::vector<StatCode> out;
  uint8_t buf[318];
  int cont = CONT_NEW;
  do {
    // kebstat takes the buffer's size here and leaves the reply's length in it, so it is set anew
    // for each round. A failure ends the loop, and the rows read so far are returned.
    int len = sizeof buf;
    if (kebstat("", "", int(::getpid()), &len, buf, &cont) != 0) break;
    Hdr h;
    std::vector<StatCode> rows;
    decode_statrep(buf, size_t(len), h, rows);
    out.insert(out.end(), rows.begin(), rows.end());
  } while (cont != CONT_END);
  return out;
}

int subsys_status_short() {
  Keep k;
  if (!g_status.open) return -1;
  // g_cur is overwritten for each row below, so the row in progress is finished first.
  if (!row_empty(g_cur)) new_row();
  for (const StatCode& r : subsys_short_status_rows()) {
    g_cur = r;
    new_row();
  }
  return 0;
}

}  // namespace keb
