// Components, level specifications, settings and the environment; the set-up calls of tr.h.

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/qk/path.h"
#include "platform/tr/tr.h"
#include "platform/tr/tr_internal.h"

namespace qk::tr {

namespace {

// Strips blanks and tabs only, from both ends. The result is a view into the caller's text, so it
// must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Turns a set but empty variable into null, so callers need one test for "not set". The pointer
// refers to the environment itself and is not a copy.
const char* env_value(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// An installed absolute path goes under the path root; one already under the root, and a
// relative one (made absolute from the current directory), are taken as they stand.
std::string resolve(std::string_view p) {
  if (!p.empty() && p[0] == '/') {
    std::string r = root();
    // The character after the root must be a slash, or a sibling would pass as being inside: with
    // root "/a/b", "/a/b/x" is kept while "/a/bc/x" goes through path(). The size test comes first
    // because it keeps p[r.size()] in range.
    if (!r.empty() && p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == '/')
      return std::string(p);
    return path(p);
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return std::string(p);
  std::string out = cwd;
  // The current directory may be "/" itself, which already ends in the separator.
  if (out.back() != '/') out += '/';
  out += p;
  return out;
}

// Examples: 100 gives 4096, 5001 gives 5000. The result is never 0, which lets the size fields use
// 0 for "not set". Callers check the upper limit kMaxSize first, so the narrowing to 32 bits loses
// nothing.
uint32_t normalize_size(uint64_t bytes) {
  if (bytes < kMinSize) return kMinSize;
  return uint32_t(bytes & ~uint64_t(3));
}

// Accepts digits only: no sign, blank or empty text. `out` is written only on success.
bool parse_decimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Capping after each digit keeps v * 10 far below the 64-bit limit however many digits follow,
    // so a huge number stays huge instead of wrapping round to a small, acceptable one.
    if (v > (uint64_t(1) << 40)) v = uint64_t(1) << 40;  // saturate; callers clamp further
  }
  out = v;
  return true;
}

// True when the newer rule covers every pair the older one names. "_VKD:*" supersedes "_VKD:cci",
// but not the other way round, and "*:Errors" does not supersede "_VKD:*", which also covers other
// categories.
bool rule_supersedes(const Rule& newer, const Rule& older) {
  return (newer.component == "*" || newer.component == older.component) &&
         (newer.category == "*" || newer.category == older.category);
}

}  // namespace

// Declared ahead of its definition because the fork handler below needs it.
void forget_thread_id();

namespace {

// A function-local static is built at first use, so the slot is ready even when the library is
// first called from another file's static initializer.
std::unique_ptr<Library>& library_slot() {
  static std::unique_ptr<Library> lib;
  return lib;
}
std::once_flag& library_once() {
  static std::once_flag once;
  return once;
}

// The handlers look the library up through the slot at fork time instead of keeping a pointer, so
// they also serve an instance that reset_for_tests put there later.
void at_fork_prepare() {
  if (library_slot()) library_slot()->ring().fork_prepare();
}
void at_fork_parent() {
  if (library_slot()) library_slot()->ring().fork_parent();
}
void at_fork_child() {
  forget_thread_id();  // the child's only thread is a new one
  if (library_slot()) library_slot()->ring().fork_child();
}

}  // namespace

bool valid_component_id(std::string_view id) {
  if (id.empty() || id.size() > kComponentLen) return false;
  for (char c : id) {
    // Compared as unsigned, so bytes from 0x80 up are accepted instead of looking like negative
    // control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == ':' || c == ',' || c == '=' || c == '*') return false;
  }
  return true;
}

// Collects into a local list and appends to `out` only at the end, so a bad last item leaves `out`
// untouched. "_VKD:cci=300, *:Errors" gives {_VKD, cci, 255} and {*, Errors, -1}.
int parse_spec(std::string_view spec, std::vector<Rule>& out) {
  std::vector<Rule> rules;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    // Blank items are skipped, so a doubled or trailing comma does no harm; a text made only of
    // them ends as TR_ESPEC below, because no rule was found.
    if (!item.empty()) {
      size_t colon = item.find(':');
      if (colon == std::string_view::npos) return TR_ESPEC;
      Rule r;
      std::string_view comp = trim(item.substr(0, colon));
      std::string_view rest = item.substr(colon + 1);
      size_t eq = rest.find('=');
      std::string_view cat = trim(rest.substr(0, eq));
      if (comp != "*" && !valid_component_id(comp)) return TR_ESPEC;
      // The name was cut at the first "=", so what this catches in practice is a second colon, as
      // in "_VKD:a:b".
      if (cat.empty() || cat.find_first_of(":=") != std::string_view::npos) return TR_ESPEC;
      if (eq != std::string_view::npos) {
        uint64_t v;
        // "_VKD:cci=" fails here, since an empty number is not read as 0 or as the default level.
        if (!parse_decimal(trim(rest.substr(eq + 1)), v)) return TR_ESPEC;
        r.level = int(std::min<uint64_t>(v, 255));
      }
      r.component = std::string(comp);
      r.category = std::string(cat);
      rules.push_back(std::move(r));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (rules.empty()) return TR_ESPEC;
  out.insert(out.end(), rules.begin(), rules.end());
  return TR_OK;
}

namespace {
// 0 means not fetched yet; no Linux thread has that id.
thread_local uint32_t t_tid = 0;
}

uint32_t thread_id() {
  if (!t_tid) t_tid = uint32_t(syscall(SYS_gettid));
  return t_tid;
}

// The child of a fork inherits the cached value of the thread that forked, so it must be cleared
// for the next thread_id() to ask the kernel again.
void forget_thread_id() { t_tid = 0; }

// ---- Library ----------------------------------------------------------------------------------

Library::Library() {
  // Values that cannot be used are passed over without an error, and the setting from the code or
  // the default then holds. The _locked helpers are called without mu_ here, as no other thread
  // can reach the object during construction.
  if (const char* v = env_value("QK_TR_TRACE")) {
    std::string u(v);
    for (char& c : u) c = char(toupper(static_cast<unsigned char>(c)));
    if (u == "OFF") on_ = false;
  }
  if (const char* v = env_value("QK_TR_FILENAME")) {
    if (strlen(v) < 4096) env_path_ = resolve(v);
  }
  if (const char* v = env_value("QK_TR_SIZE")) {
    uint64_t n;
    if (parse_decimal(trim(v), n) && n > 0 && n <= kMaxSize) env_size_ = normalize_size(n);
  }
  const char* levels = env_value("QK_TR_TRACELEVELS");
  if (!levels) levels = env_value("QK_TR_TRACE_LEVELS");
  if (levels) {
    std::vector<Rule> rules;
    // Category names are not checked: no component is registered yet, and a rule that matches
    // nothing has no effect.
    if (parse_spec(levels, rules) == TR_OK) push_rules_locked(env_rules_, rules);
  }
  configure_ring_locked();
}

std::string Library::effective_path_locked() const {
  if (!env_path_.empty()) return env_path_;
  if (!code_path_.empty()) return code_path_;
  // Without any setting, the file is named after the running program.
  return path(std::string("/var/qk/IW/log/tr/") + program_invocation_short_name);
}

uint32_t Library::effective_size_locked() const {
  if (env_size_) return env_size_;
  if (code_size_) return code_size_;
  return kDefaultSize;
}

// Must run after each change to a path or size field, or the ring goes on with the old values. The
// ring takes its own lock inside, so the lock order is mu_ first, then the ring's.
void Library::configure_ring_locked() {
  uint32_t size = effective_size_locked();
  // Kept apart as an atomic so that size() and max_record() need not take mu_.
  size_in_use_.store(size, std::memory_order_relaxed);
  ring_.configure(effective_path_locked(), size, root());
}

uint32_t Library::size() const { return size_in_use_.load(std::memory_order_relaxed); }

uint32_t Library::max_record() const {
  // Cannot go below zero, since the size in use is at least kMinSize. With the default size:
  // 1048576 - 84 = 1048492, a quarter is 262123, rounded down to 262120.
  uint32_t area = size() - uint32_t(kHeaderSize);
  uint32_t m = std::min<uint32_t>(area / 4, 1u << 20);
  return m & ~3u;
}

// Dropping what each new rule covers keeps the list from growing when a program sets the same
// levels again and again. The new rule goes to the end, since position decides which rule wins.
void Library::push_rules_locked(std::vector<Rule>& list, const std::vector<Rule>& add) {
  for (const Rule& r : add) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Rule& old) { return rule_supersedes(r, old); }),
               list.end());
    list.push_back(r);
  }
}

void Library::recompute_locked(Component& c) {
  // -1 marks bytes that no category owns; they are left as the caller has them. Owned bytes start
  // at 0, which is also their final value when tracing is off.
  std::vector<int> level(256, -1);
  for (const Category& cat : c.categories) level[cat.index] = 0;
  if (on_) {
    // The environment's rules run last and so override the code's, whenever the code's were set.
    for (const std::vector<Rule>* list : {&code_rules_, &env_rules_}) {
      for (const Rule& r : *list) {
        if (r.component != "*" && r.component != c.id) continue;
        for (const Category& cat : c.categories) {
          if (r.category != "*" && r.category != cat.name) continue;
          // With "*:*=1,_VKD:cci" and a default level of 5 for cci, that byte first gets 1 and
          // then 5. Default levels are clamped here because registration does not check their
          // range.
          level[cat.index] = r.level < 0 ? std::clamp(cat.default_level, 0, 255) : r.level;
        }
      }
    }
  }
  for (int i = 0; i < 256; ++i) {
    if (level[i] < 0) continue;
    // Callers test these bytes without a lock, so the store is atomic. Only final levels are
    // stored, so no byte passes through 0 on the way.
    std::atomic_ref<uint8_t>(c.levels[i]).store(uint8_t(level[i]), std::memory_order_relaxed);
  }
}

void Library::recompute_all_locked() {
  for (Component& c : components_) recompute_locked(c);
}

// The table is checked and copied into a local component before the lock is taken, so a bad row
// leaves an earlier registration of the id as it was.
int Library::register_component(const char* id, uint8_t* levels, const tr_category_t* cats, int n) {
  if (!id || !valid_component_id(id) || !levels || !cats || n < 1 || n > 256) return TR_EINVAL;
  Component c;
  c.id = id;
  c.levels = levels;
  for (int i = 0; i < n; ++i) {
    const tr_category_t& row = cats[i];
    if (!row.name || !*row.name || row.level_index < 0 || row.level_index > 255) return TR_EINVAL;
    std::string_view name = row.name;
    // These names could not be addressed in a specification: "*" means every category, and the
    // other characters are separators.
    if (name == "*" || name.find_first_of(":,=") != std::string_view::npos) return TR_EINVAL;
    for (const Category& have : c.categories)
      if (have.name == name) return TR_EINVAL;
    c.categories.push_back({row.level_index, std::string(name), row.default_level});
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Component& x) { return x.id == c.id; });
  if (it != components_.end()) {
    *it = std::move(c);
    recompute_locked(*it);
  } else {
    components_.push_back(std::move(c));
    recompute_locked(components_.back());
  }
  return TR_OK;
}

int Library::unregister_component(const char* id) {
  if (!id) return TR_EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Component& x) { return x.id == id; });
  if (it == components_.end()) return TR_EINVAL;
  // The level bytes keep their last values; they are not set to 0.
  components_.erase(it);
  return TR_OK;
}

int Library::set_levels(const char* spec) {
  if (!spec) return TR_EINVAL;
  std::vector<Rule> rules;
  int rc = parse_spec(spec, rules);
  if (rc != TR_OK) return rc;
  std::lock_guard<std::mutex> g(mu_);
  // All items are checked before any is stored, under the same lock, so a failure changes nothing.
  // An id that is not registered passes: its rule waits in code_rules_ and applies when the
  // component registers.
  for (const Rule& r : rules) {
    if (r.component == "*" || r.category == "*") continue;
    for (const Component& c : components_) {
      if (c.id != r.component) continue;
      bool found = std::any_of(c.categories.begin(), c.categories.end(),
                               [&](const Category& cat) { return cat.name == r.category; });
      if (!found) return TR_ECATEGORY;
    }
  }
  push_rules_locked(code_rules_, rules);
  recompute_all_locked();
  return TR_OK;
}

// Reads the caller's own array, not a copy, so the array must still be valid.
int Library::get_level(const char* id, const char* category) {
  if (!id || !category) return -1;
  std::lock_guard<std::mutex> g(mu_);
  for (const Component& c : components_) {
    if (c.id != id) continue;
    for (const Category& cat : c.categories)
      if (cat.name == category)
        return std::atomic_ref<uint8_t>(c.levels[cat.index]).load(std::memory_order_relaxed);
  }
  return -1;
}

int Library::set_filename(const char* p) {
  if (!p || !*p || strlen(p) >= 4096) return TR_EINVAL;
  std::string resolved = resolve(p);
  if (resolved.back() == '/') return TR_EINVAL;
  struct stat st;
  if (stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return TR_EINVAL;
  // Done before mu_ is taken, so slow file system work does not hold up other set-up calls. If it
  // fails, the earlier name stays in force.
  if (make_parent_dirs(resolved, 0755) != 0) return TR_EFILE;
  std::lock_guard<std::mutex> g(mu_);
  code_path_ = resolved;
  // When QK_TR_FILENAME is set, the new name is stored but the ring stays on the environment's
  // file.
  configure_ring_locked();
  return TR_OK;
}

std::string Library::filename() {
  std::lock_guard<std::mutex> g(mu_);
  return effective_path_locked();
}

int Library::set_size(uint32_t bytes) {
  if (bytes == 0 || bytes > kMaxSize) return TR_EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  code_size_ = normalize_size(bytes);
  configure_ring_locked();
  return TR_OK;
}

namespace {
std::atomic<Library*> g_library{nullptr};
}

Library& library() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished library, and later calls skip call_once.
  if (Library* l = g_library.load(std::memory_order_acquire)) return *l;
  std::call_once(library_once(), [] {
    library_slot() = std::make_unique<Library>();
    pthread_atfork(at_fork_prepare, at_fork_parent, at_fork_child);
    g_library.store(library_slot().get(), std::memory_order_release);
  });
  return *library_slot();
}

void reset_for_tests() {
  // Uses up the once flag and installs the fork handlers first, so that a later library() call
  // cannot run the set-up again.
  library();
  g_library.store(nullptr, std::memory_order_release);
  // The old library is destroyed before the new one is made, so two rings never exist side by
  // side.
  library_slot().reset();
  library_slot() = std::make_unique<Library>();
  g_library.store(library_slot().get(), std::memory_order_release);
}

}  // namespace qk::tr

using qk::tr::library;

extern "C" {

int tr_register_component_1(const char* id, uint8_t* levels, const tr_category_t* categories,
                            int count) {
  return library().register_component(id, levels, categories, count);
}

int tr_unregister_component_1(const char* id) { return library().unregister_component(id); }

int tr_set_trace_levels_1(const char* spec) { return library().set_levels(spec); }

int tr_get_level_1(const char* id, const char* category) {
  return library().get_level(id, category);
}

int tr_set_filename_1(const char* path) { return library().set_filename(path); }

int tr_get_filename_1(char* buffer, size_t size) {
  if (!buffer) return TR_EINVAL;
  std::string p = library().filename();
  // The size must leave room for the final NUL: a 10-character name needs 11 bytes. Nothing is
  // written when it does not fit.
  if (p.size() + 1 > size) return TR_EINVAL;
  memcpy(buffer, p.c_str(), p.size() + 1);
  return TR_OK;
}

int tr_set_size_1(uint32_t bytes) { return library().set_size(bytes); }

uint32_t tr_get_size_1(void) { return library().size(); }

int tr_is_on_1(void) { return library().on() ? 1 : 0; }

const char* tr_strerror_1(int code) {
  switch (code) {
    case TR_OK:
      return "no error";
    case TR_EINVAL:
      return "argument not valid";
    case TR_ESPEC:
      return "trace level specification cannot be read";
    case TR_ECATEGORY:
      return "trace category not known to its component";
    case TR_EFILE:
      return "trace file cannot be created or mapped";
    case TR_ENOMEM:
      return "out of memory";
    default:
      return "unknown trace library error";
  }
}

}  // extern "C"
