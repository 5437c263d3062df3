// Tie-breaker device modules: the device-information parser, the tokenizer's limits, the
// built-in modules' answers, and the SCSI module without a matching device (init succeeds, every
// reserve is denied, release holds nothing) or without a complete address (2632-106).
#include "rm/config/tiebreaker/tb_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

struct Current {
  int id;
  std::string text;
};
Current currentError() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  char* t = nullptr;
  cu_get_errmsg_1(e, &t);
  Current c{e->cu_error_id, t ? t : ""};
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return c;
}

TEST(TieBreakerModules, DeviceInfoParsed) {
  struct Case {
    const char* device;
    const char* node;
    int host, channel, id, lun;
  } cases[] = {
      {"host=2,channel=0 id=1,lun=0", nullptr, 2, 0, 1, 0},
      {"HOST=0 CHAN=0 ID=4 LUN=0", "HOST=1", 1, 0, 4, 0},  // the node's text wins
      {"ADAPTER=3, BUS=2,  ID=5 LUN=6", "", 3, 2, 5, 6},
      {"Chanfoo=7 ID=abc FOO=1 LUN", nullptr, -1, 7, -1, -1},  // bad value, unknown key, no '='
      {nullptr, "host=9,,lun=8", 9, -1, -1, 8},
      {"ID=1 ID=2", nullptr, -1, -1, 2, -1},
  };
  for (const Case& k : cases) {
    int h = -1, c = -1, i = -1, l = -1;
    parse_scsi_info(k.device, k.node, &h, &c, &i, &l);
    EXPECT_EQ(h, k.host) << k.device;
    EXPECT_EQ(c, k.channel) << k.device;
    EXPECT_EQ(i, k.id) << k.device;
    EXPECT_EQ(l, k.lun) << k.device;
  }
}

TEST(TieBreakerModules, TokensCutAtTheirMaximum) {
  std::string text = "  " + std::string(150, 'x') + ",b";
  tb_token t;
  init_token(&t, text.c_str(), ", ");
  char buf[101];
  ASSERT_TRUE(get_token(&t, buf, 100, " "));
  EXPECT_EQ(std::string(buf), std::string(100, 'x'));
  ASSERT_TRUE(get_token(&t, buf, 100, " "));
  EXPECT_STREQ(buf, "b");
  EXPECT_FALSE(get_token(&t, buf, 100, " "));
  deinit_token(&t);
  EXPECT_EQ(t.text, nullptr);
  init_token(&t, nullptr, ", ");
  EXPECT_FALSE(get_token(&t, buf, 100, " "));
  deinit_token(&t);
}

TEST(TieBreakerModules, BuiltInTypes) {
  ASSERT_EQ(numPredefinedTypes, 3u);
  EXPECT_STREQ(predefinedTypes[0].typeName, "SCSI");
  EXPECT_EQ(predefinedTypes[0].module, &tb_scsi);
  EXPECT_STREQ(predefinedTypes[1].typeName, "Operator");
  EXPECT_STREQ(predefinedTypes[2].typeName, "Fail");
  EXPECT_EQ(tb_operator.tb_reserve(nullptr), kTbPending);
  EXPECT_EQ(tb_operator.tb_release(nullptr), 0);
  EXPECT_EQ(tb_fail.tb_reserve(nullptr), kTbDenied);
  EXPECT_EQ(tb_fail.tb_release(nullptr), 0);
  // Neither heartbeats nor has an instance.
  for (const tb_module* m : {&tb_operator, &tb_fail}) {
    EXPECT_EQ(m->tb_init, nullptr);
    EXPECT_EQ(m->tb_reserve_hb, nullptr);
  }
  EXPECT_NE(tb_scsi.tb_reserve_hb, nullptr);
}

TEST(TieBreakerModules, ScsiAddressIncomplete) {
  qk::testing::TempRoot root;
  void* inst = nullptr;
  EXPECT_EQ(scsi_init(&inst, "HOST=0 ID=4 LUN=0", nullptr, nullptr), -1);
  EXPECT_EQ(inst, nullptr);
  Current e = currentError();
  EXPECT_EQ(e.id, -1);
  EXPECT_NE(e.text.find("2632-106"), std::string::npos) << e.text;
  EXPECT_NE(e.text.find("DeviceInfo(HOST=0 ID=4 LUN=0) or NodeInfo()"), std::string::npos)
      << e.text;
  EXPECT_EQ(scsi_init(&inst, nullptr, "r", nullptr), -1);
  EXPECT_EQ(scsi_init(&inst, "HOST=-1 CHAN=0 ID=4 LUN=0", nullptr, nullptr), -1);
}

TEST(TieBreakerModules, ScsiWithoutADevice) {
  qk::testing::TempRoot root;  // no /dev/sg* under the root
  void* inst = nullptr;
  ASSERT_EQ(scsi_init(&inst, "HOST=0 CHAN=0 ID=4 LUN=0", nullptr, nullptr), 0);
  ASSERT_NE(inst, nullptr);
  auto* t = static_cast<scsi_track*>(inst);
  EXPECT_EQ(t->fd, -1);
  EXPECT_STREQ(t->sgName, "");
  EXPECT_EQ(t->id, 4);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scsi_reserve(inst), kTbDenied);
    EXPECT_EQ(t->reserved, 0);
  }
  EXPECT_EQ(scsi_reserve_hb(inst), -1);
  EXPECT_EQ(scsi_release(inst), 0) << "a device that is not there holds nothing";
  // The same address changes nothing; a new one must be found first.
  EXPECT_EQ(scsi_chg(inst, "HOST=0 CHAN=0 ID=4 LUN=0", nullptr, nullptr), 0);
  EXPECT_EQ(scsi_chg(inst, "HOST=0 CHAN=0 ID=5 LUN=0", nullptr, nullptr), -1);
  Current e = currentError();
  EXPECT_NE(e.text.find("2632-108 Tie-Breaker device sg is not found"), std::string::npos)
      << e.text;
  EXPECT_NE(e.text.find("(status 2)"), std::string::npos) << e.text;
  EXPECT_EQ(t->id, 4);
  EXPECT_EQ(scsi_chg(inst, "HOST=0 ID=5", nullptr, nullptr), -1);
  EXPECT_EQ(scsi_term(inst), 0);
  EXPECT_EQ(scsi_term(nullptr), 0);
  EXPECT_EQ(scsi_release(nullptr), 0);
}

}  // namespace
}  // namespace configrm
