// Errors of the expression calls: the thread's expression error (code, position, callback
// result) and the current error package built from the expression message table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_expr_internal.h"
#include "platform/cu/cu_expr_msgtbl.h"
#include "platform/cu/cu_msg.h"

namespace cu_expr_impl {

namespace {

thread_local cu_expr_error_info_t t_info = {0, -1, 0, 0};
thread_local const char* t_call = "cu_expr";
thread_local std::string t_excerpt;

std::atomic<bool> g_have_node_id{false};
std::atomic<uint64_t> g_node_id{0};

}  // namespace

void set_call(const char* name) { t_call = name; }

void set_excerpt(const char* text, size_t len, int position) {
  t_excerpt.clear();
  if (!text || position < 0 || size_t(position) >= len) return;
  // A short piece of the text from the fault on, cut at a line end, for the message.
  size_t n = std::min<size_t>(len - size_t(position), 24);
  for (size_t i = 0; i < n; ++i) {
    char c = text[position + i];
    if (c == '\n' || c == '\r') break;
    t_excerpt.push_back(c);
  }
}

void set_excerpt_text(const char* text, size_t len) {
  t_excerpt.assign(text, std::min<size_t>(len, 64));
}

int fail(int code, int position, int callback_result) {
  return fail_message(code, code, position, callback_result);
}

int fail_message(int code, int message, int position, int callback_result) {
  t_info.code = code;
  t_info.position = position;
  t_info.callback_result = callback_result;
  cu_tbl_set_error_1(code, nullptr, &cu_msgset_cu_expr_set, message, t_call,
                     position < 0 ? 0 : position + 1, t_excerpt.c_str(), callback_result);
  return code;
}

void clear_error() {
  t_info.code = 0;
  t_info.position = -1;
  t_info.callback_result = 0;
  t_excerpt.clear();
}

bool process_node_id(uint64_t* id) {
  if (!g_have_node_id.load(std::memory_order_acquire)) return false;
  *id = g_node_id.load(std::memory_order_relaxed);
  return true;
}

bool node_id(const cu_expr* e, uint64_t* id) {
  if (process_node_id(id)) return true;
  if (!e->has_node_id) return false;
  *id = e->node_id;
  return true;
}

}  // namespace cu_expr_impl

extern "C" {

void cu_get_expr_error_1(cu_expr_error_info_t* info) {
  if (info) *info = cu_expr_impl::t_info;
}

void cu_set_expr_node_id_1(uint64_t node_id) {
  cu_expr_impl::g_node_id.store(node_id, std::memory_order_relaxed);
  cu_expr_impl::g_have_node_id.store(true, std::memory_order_release);
}

void cu_clear_expr_node_id_1(void) {
  cu_expr_impl::g_have_node_id.store(false, std::memory_order_release);
}

}  // extern "C"
