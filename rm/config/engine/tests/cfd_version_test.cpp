// Version texts in numeric form and which versions count as equivalent.
#include "rm/config/engine/cfd_version.h"

#include <gtest/gtest.h>

#include "platform/cu/cu_node.h"

namespace configrm {
namespace {

// Each dotted part fills one byte from the top, and missing parts count as zero. The 300 is 0x12C,
// yet the third byte stays 3: adding it with carry would give 0x0102042C.
TEST(ConfigRMVersions, NumericForm) {
  struct Case {
    const char* text;
    unsigned value;
  } cases[] = {{"2.3.0.10", 0x0203000A},  {"2.4", 0x02040000},          {"", 0}, {nullptr, 0},
               {"1.2.3.300", 0x0102032C}, {"9.255.255.255", 0x09FFFFFF}};
  for (const Case& c : cases)
    EXPECT_EQ(cvtVersionToNumeric(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(ConfigRMVersions, Equivalence) {
  struct Case {
    const char *a, *b;
    int equivalent;
  } cases[] = {
      {"2.3.0.5", "2.3.0.200", 1}, {"2.3.0.5", "2.3.1.0", 0}, {"2.2.1.9", "2.2.1.9", 0},
      {"2.4.0.1", "2.4.0.7", 1},   {"2.4.0.1", "2.4.1.1", 0}, {"2.2.1.10", "2.2.1.255", 1},
      {"2.3.1.4", "2.2.1.12", 0},  {"2.3.0.9", "2.2.1.9", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(equivTALMVersions(cvtVersionToNumeric(c.a), cvtVersionToNumeric(c.b)), c.equivalent)
        << c.a << " " << c.b;
}

TEST(ConfigRMVersions, SwitchAdapters) {
  cu_set_version_1("2.3.0.255");
  EXPECT_FALSE(isTremalvineCodeActivated());
  cu_set_version_1("2.3.1.0");
  EXPECT_TRUE(isTremalvineCodeActivated());
  cu_set_version_1(nullptr);
  EXPECT_EQ(is_tremv_switch("sn0"), 1);
  EXPECT_EQ(is_tremv_switch("eth0"), 0);
  EXPECT_EQ(is_tremv_switch("s"), 0);
  // Nonzero fields show that the failing call still overwrites all three.
  SwitchAdapterInfo info{7, 7, 7};
  EXPECT_EQ(get_switch_adapter_info("sn0", &info), -1);
  EXPECT_EQ(info.deviceSubType, 0u);
  EXPECT_EQ(info.logicalId, -1);
  EXPECT_EQ(info.networkId, 0u);
}

}  // namespace
}  // namespace configrm
