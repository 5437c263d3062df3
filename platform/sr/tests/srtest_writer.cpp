// A second process for the registry tests: writes one table of the local tree in one of three
// ways, so that the tests can run writers side by side, kill one in the middle of a write, or
// hold the store while another waits.
//
//   srtest-writer add TABLE PREFIX N    N times, in one transaction each: raise the uint64 field
//                                        N of the row "counter" by one and add the row PREFIX-i
//   srtest-writer churn TABLE ROWS      forever: in one transaction set V (uint64) and Payload of
//                                        rows 0..ROWS-1 to the pass number; print the number of
//                                        each pass once it is committed
//   srtest-writer hold TABLE MS         add a row in a transaction, print "held", keep the
//                                        transaction MS milliseconds, commit
// The tree is the local one ($QK_ROOT applies), mounted at "/". Exit 0, or 1 with the error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "platform/sr/sr.h"

namespace {

int die(const char* what, int rc) {
  cu_error_t* e = nullptr;
  char* text = nullptr;
  cu_get_error_1(&e);
  if (e) cu_get_errmsg_1(e, &text);
  std::fprintf(stderr, "%s: %d %s", what, rc, text ? text : "\n");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  sr_tree_handle tree;
  sr_table_handle t;
  int rc;
  if ((rc = sr_open_tree(&tree, 0, 0, 0)) ||
      (rc = sr_mount_local_tree(tree, "/", "/var/qk/IW/registry/local_tree", 1)))
    return die("mount", rc);
  if ((rc = sr_open_table(tree, argv[2], SR_MODE_CHANGE, &t))) return die("open", rc);

  if (mode == "add" && argc == 5) {
    long n = std::atol(argv[4]);
    for (long i = 0; i < n; ++i) {
      if ((rc = sr_begin_changes(t))) return die("begin", rc);
      qk_value_t key = sr_zero_value(), count = sr_zero_value();
      key.ptr_char = const_cast<char*>("counter");
      const char* names[] = {"N"};
      qk_data_type_t type;
      if ((rc = sr_get_fields_by_key(t, key, QK_CHAR_PTR, names, 1, &count, &type)))
        return die("get", rc);
      ++count.val_uint64;
      const qk_value_t* vals[] = {&count};
      qk_data_type_t types[] = {QK_UINT64};
      if ((rc = sr_set_fields_by_key(t, key, QK_CHAR_PTR, names, vals, types, 1)))
        return die("set", rc);
      std::string k = std::string(argv[3]) + "-" + std::to_string(i);
      qk_value_t kv = sr_zero_value();
      kv.ptr_char = k.data();
      const char* rn[] = {"K"};
      const qk_value_t* rv[] = {&kv};
      qk_data_type_t rt[] = {QK_CHAR_PTR};
      if ((rc = sr_add_row(t, rn, rv, rt, 1))) return die("add", rc);
      if ((rc = sr_commit_changes(t))) return die("commit", rc);
    }
  } else if (mode == "churn" && argc == 4) {
    int rows = std::atoi(argv[3]);
    for (uint64_t pass = 1;; ++pass) {
      if ((rc = sr_begin_changes(t))) return die("begin", rc);
      std::string payload(4000, char('a' + pass % 26));
      qk_value_t v = sr_zero_value(), p = sr_zero_value();
      v.val_uint64 = pass;
      p.ptr_char = payload.data();
      const char* names[] = {"V", "Payload"};
      const qk_value_t* vals[] = {&v, &p};
      qk_data_type_t types[] = {QK_UINT64, QK_CHAR_PTR};
      for (int k = 0; k < rows; ++k) {
        qk_value_t key = sr_zero_value();
        key.val_int32 = k;
        if ((rc = sr_set_fields_by_key(t, key, QK_INT32, names, vals, types, 2)))
          return die("set", rc);
      }
      if ((rc = sr_commit_changes(t))) return die("commit", rc);
      std::printf("%llu\n", (unsigned long long)pass);
      std::fflush(stdout);
    }
  } else if (mode == "hold" && argc == 4) {
    if ((rc = sr_begin_changes(t))) return die("begin", rc);
    qk_value_t kv = sr_zero_value();
    kv.ptr_char = const_cast<char*>("held");
    const char* rn[] = {"K"};
    const qk_value_t* rv[] = {&kv};
    qk_data_type_t rt[] = {QK_CHAR_PTR};
    if ((rc = sr_add_row(t, rn, rv, rt, 1))) return die("add", rc);
    std::printf("held\n");
    std::fflush(stdout);
    ::usleep(useconds_t(std::atol(argv[3]) * 1000));
    if ((rc = sr_commit_changes(t))) return die("commit", rc);
  } else {
    return 2;
  }
  sr_close_table(t);
  sr_close_tree(tree);
  return 0;
}
