// ZOV.HostPublic end to end: the client command shows the host's public key as the host
// identity library prints it, and a regenerated key reaches the registry when monitoring of
// ConfigChanged starts (and every 60 s while it lasts), without any query.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/vk/vk_events.h"
#include "rm/host/program/node_tests/host_node.h"
#include "security/has/has_token.h"

namespace {

using hostnode::eventually;
using hostnode::HostNode;

class HostPublicNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
    newKeys();
    ASSERT_TRUE(h.start()) << h.log();
  }
  void newKeys() {
    sec_buffer_s *pvt = nullptr, *pub = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2002, &pvt, &pub), 0);
    ASSERT_EQ(sec_store_localhost_keys(pvt, pub), 0);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  static std::string printed() {
    char *hex = nullptr, *method = nullptr;
    EXPECT_EQ(sec_print_localhost_token(&hex, &method), 0);
    std::string s = std::string(method ? method : "") + "," + (hex ? hex : "");
    free(hex);
    free(method);
    return s;
  }
  // The stored PublicKey {Type, Value} as "Type,Value", read from the registry itself (no
  // query reaches the manager).
  std::string stored() {
    talm_rmf::RMTree tree;
    talm_rmf::RMBaseTable* t = tree.openServerTable("/ZOV/HostPublic/Resources");
    std::string out = "?";
    if (t->select() == 1) {
      talm_rmf::RMColumn c{"PublicKey", QK_SD_PTR, {}};
      t->getRowValues(0, &c, 1);
      const qk_structured_data_t* sd = c.value.ptr_sd;
      if (sd && sd->count == 2)
        out = std::string(sd->elements[0].value.ptr_char ? sd->elements[0].value.ptr_char : "") +
              "," + (sd->elements[1].value.ptr_char ? sd->elements[1].value.ptr_char : "");
      cu_free_value_1(QK_SD_PTR, &c.value);
    }
    t->freeSelection();
    tree.closeTable(t);
    return out;
  }
  std::string shown() {
    qk::testing::RunResult r = h.cmd({"showres-api", "-s", "ZOV.HostPublic::::PublicKey"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }
  HostNode h;
};

TEST_F(HostPublicNode, ShowsTheKeyAndFollowsANewOneWhileMonitored) {
  std::string key = printed();
  std::string hex = key.substr(key.find(',') + 1);
  std::string out = shown();
  EXPECT_NE(out.find("rsa1024"), std::string::npos) << out << h.log();
  EXPECT_NE(out.find(hex), std::string::npos) << out;
  EXPECT_EQ(stored(), key);

  // While ConfigChanged is monitored the manager checks the key by itself.
  newKeys();
  ASSERT_NE(printed(), key);
  vk_enum_rsrc_rsp_t* en = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vk_enumerate_resources_bp_1(h.s, &en, &count, "ZOV.HostPublic", nullptr), 0);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(en[0].vk_rsrc_count, 1u);
  qk_resource_handle_t rh = en[0].vk_rsrc_hndls[0];
  vk_free_response_1(en);
  vk_reg_event_rsp_t* reg = nullptr;
  ASSERT_EQ(vk_reg_event_handle_bp_2(
                h.s, &reg, 0, &rh, nullptr, 0, "ConfigChanged == 1", nullptr,
                [](vk_session_t, vk_event_2_t* e, void*) { vk_free_response_1(e); }, nullptr),
            0);
  ASSERT_EQ(reg[0].vk_error.vk_errnum, 0)
      << (reg[0].vk_error.vk_error_msg ? reg[0].vk_error.vk_error_msg : "");
  uint32_t id = reg[0].vk_reg_id;
  vk_free_response_1(reg);
  std::string second = printed();
  EXPECT_TRUE(eventually([&] { return stored() == second; }, 10000)) << stored() << h.log();

  // Not monitored: the registry keeps the last key until a query looks.
  vk_unreg_event_rsp_t* un = nullptr;
  ASSERT_EQ(vk_unreg_event_bp_1(h.s, &un, id), 0);
  vk_free_response_1(un);
  newKeys();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stored(), second);
  std::string third = printed();
  EXPECT_NE(shown().find(third.substr(third.find(',') + 1)), std::string::npos);
  EXPECT_EQ(stored(), third);
}

}  // namespace
