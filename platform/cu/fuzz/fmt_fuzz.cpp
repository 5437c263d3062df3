// Message texts reach the formatter from catalogs and from clients: any text, with any
// arguments, must format or be refused, never read past an argument or write through one.
// Also feeds the same bytes to the readers of handle texts and resource-id texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_rsrc.h"

// Input: one byte for the argument count, one byte per argument that chooses its types and values,
// then the text. Return codes decide only what has to be released; a fault shows as a crash or a
// checker report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned count = data[0] % 9;
  // With at most 8 arguments, this makes sure each has its byte. The text may be empty.
  if (size < 1 + count) return 0;
  // Holds conversions of its own, so a formatter that scanned an inserted string again would meet
  // a "%n".
  static char text_a[] = "a%1$s%n%%", text_b[] = "";
  static int target = 0;
  std::vector<cu_error_arg_t> args(count);
  std::vector<qk_sd_element_t> els(count);
  for (unsigned i = 0; i < count; ++i) {
    uint8_t k = data[1 + i];
    cu_error_arg_t& a = args[i];
    qk_sd_element_t& e = els[i];
    // The two argument lists vary independently. Byte 30 gives element type 6 here and, as 30 % 7
    // = 2, a long long of -1 below. Pointer types other than the two set next stay null.
    e.data_type = qk_data_type_t(k % 24);
    e.value.val_uint64 = 0;
    if (e.data_type == QK_CHAR_PTR) e.value.ptr_char = text_a;
    if (e.data_type == QK_RSRC_HANDLE_PTR) e.value.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
    switch (k % 7) {
      case 0:
        a.cu_arg_type = CU_ERROR_ARG_INT;
        a.cu_arg_value.cu_arg_int = -k;
        break;
      case 1:
        a.cu_arg_type = CU_ERROR_ARG_LONG;
        a.cu_arg_value.cu_arg_long = long(k) << 40;
        break;
      case 2:
        a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a.cu_arg_value.cu_arg_long_long = -1;
        break;
      case 3:
        a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
        a.cu_arg_value.cu_arg_double = k / 3.0;
        break;
      case 4:
        a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        a.cu_arg_value.cu_arg_char_str = k & 8 ? text_a : text_b;
        break;
      case 5:
        a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        a.cu_arg_value.cu_arg_char_str = nullptr;
        break;
      default:
        a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
        a.cu_arg_value.cu_arg_void_ptr = &target;
        break;
    }
  }
  std::string text(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  char* out = nullptr;
  // The text is released only when the call succeeded and so has set it.
  if (cu_fmt_errmsg_1(text.c_str(), args.data(), count, &out) == 0) cu_rel_errmsg_1(out);
  if (cu_fmt_msg_1(text.c_str(), els.data(), count, &out) == 0) cu_rel_errmsg_1(out);
  cu_error_t* e = nullptr;
  if (cu_apkg_error_1(&e, 1, nullptr, nullptr, 0, 0, text.c_str(), args.data(), count) == 0) {
    if (cu_get_errmsg_1(e, &out) == 0) cu_rel_errmsg_1(out);
    cu_rel_error_1(e);
  }
  qk_resource_handle_t h;
  cu_rsrc_handle_from_text_1(text.c_str(), &h);
  uint32_t id[4];
  cu_rsrc_id_from_string_1(text.c_str(), id);
  return 0;
}
