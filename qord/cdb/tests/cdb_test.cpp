// The class database reader over the shipped database, the test class, and damaged files.
#include "qord/cdb/cdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "qord/cdb/cdb_layout.h"
#include "testing/temp_root.h"
#include "tools/cdbgen/class_source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qk::testing::TempRoot;

// Filled by the hooks below and emptied in SetUp. A test that loads several times and counts
// records has to clear g_recs between loads.
std::vector<cdb_errlog_rec> g_recs;
std::vector<std::string> g_trace;
void capture_errlog(const cdb_errlog_rec& r) { g_recs.push_back(r); }
void capture_trace(const char* t) { g_trace.push_back(t); }

std::string build_dir() {
  const char* b = std::getenv("QK_BUILD");
  // An unset variable becomes an empty string, since a std::string must not be built from a null
  // pointer.
  return b ? b : "";
}

Bytes read_bytes(const std::string& path) {
  std::string s = qk::testing::read_file(path);
  return Bytes(s.begin(), s.end());
}
void write_bytes(const std::string& path, const Bytes& b) {
  // A failed ASSERT leaves just this helper. The test is marked as failed but goes on running.
  ASSERT_TRUE(qk::testing::write_file(path, std::string(b.begin(), b.end())));
}

// A root-owned program that the definition checks accept.
void install_program(const TempRoot& root, const std::string& name) {
  ASSERT_TRUE(
      qk::testing::write_file(root("/usr/sbin/talm/bin/" + name), "#!/bin/sh\nexit 0\n", 0755));
}

class Cdb : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recs.clear();
    g_trace.clear();
    // The exit hook stays null here. The tests that expect the process to end put the default
    // hooks back inside their child process.
    cdb_set_hooks(cdb_hooks{capture_errlog, capture_trace, nullptr});
    ASSERT_TRUE(qk::testing::install_stage(root_.dir()));
  }
  void TearDown() override {
    // The loaded tables are globals, so they are dropped here to keep one test's database from
    // showing up in the next.
    cdb_unload();
    cdb_set_hooks(cdb_hooks{});
  }
  // Adds the test class's stage (its definitions, map and database) over the shipped one.
  void install_test_stage() {
    // The trailing "/." copies the contents of stage-test, not the directory itself, so files with
    // the same name, the database among them, replace the shipped ones.
    std::string cmd = "cp -a '" + build_dir() + "/stage-test/.' '" + root_.dir() + "/'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string db_path() { return root_("/var/qk/IW/cfg/vk.cdb"); }
  int load(cdb_failure* f = nullptr, bool read_defs = true) {
    cdb_failure local{};
    if (!f) f = &local;
    // The version has to be taken first, because cdb_read_reloc refuses a file that no longer
    // matches it. Taking it on each call lets a test rewrite the database between loads.
    if (get_CDB_version_from_CDB("IW", f) != 0) return -1;
    cdb_load_options opt;
    opt.read_rm_defs = read_defs;
    return cdb_read_reloc("IW", opt, f);
  }
  const rsrc_class_ctrl* cls(const char* name) {
    uint16_t id = cdbi_get_class_id(name);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A caller gets
    // nullptr for an unknown class and has to test for it.
    EXPECT_NE(id, CDB_NO_CLASS) << name;
    return id == CDB_NO_CLASS ? nullptr : cdbi_class(id);
  }
  TempRoot root_;
};

// Reads lines of the form "name id", passing over blank lines and those starting with '#'. The
// order of the file is kept.
std::vector<std::pair<std::string, int>> id_map(const std::string& path) {
  std::vector<std::pair<std::string, int>> out;
  std::istringstream in(qk::testing::read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string name;
    int id = 0;
    w >> name >> id;
    out.push_back({name, id});
  }
  return out;
}

TEST_F(Cdb, LoadsTheShippedDatabaseAndWritesItsVersion) {
  // Just these two managers get a program, so the other six of the shipped database must be
  // refused a definition further down.
  install_program(root_, "ZOV.HostRMd");
  install_program(root_, "ZOV.ConfigRMd");
  ASSERT_EQ(load(), 0);

  Bytes file = read_bytes(db_path());
  char want[32];
  // The version text is made of the header words at offsets 0 (length), 4 (checksum) and 12. They
  // are printed as signed numbers, so a checksum of 0xffffffff would appear as -1.
  std::snprintf(want, sizeof want, "%d,%d,%d", int(qk::get_le32(file.data())),
                int(qk::get_le32(file.data() + 4)), int(qk::get_le32(file.data() + 12)));
  EXPECT_STREQ(CDB_version, want);
  EXPECT_EQ(qk::testing::read_file(root_("/var/qk/IW/cfg/vk.cdb_vers")), std::string(want) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(root_("/var/qk/IW/cfg/vk.cdb_vers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(CDB_max_rm_id, 7);
  // Highest ids, not counts: manager ids 0 to 7 make eight managers, while the 27 classes are
  // spread over ids up to 46 with gaps between them.
  EXPECT_EQ(CDB_max_class_id, 46);
  EXPECT_EQ(CDB_number_cmmaps, 27u);

  // Every class of the shipped map, by name and by id.
  auto ids = id_map(build_dir() + "/stage/usr/sbin/talm/cfg/qk_class_ids");
  ASSERT_EQ(ids.size(), 27u);
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(cdbi_get_class_id(name.c_str()), id) << name;
    const rsrc_class_ctrl* c = cdbi_class(uint16_t(id));
    ASSERT_NE(c, nullptr) << name;
    EXPECT_STREQ(c->name, name.c_str());
    EXPECT_EQ(c->class_id, id);
  }
  // The managers whose programs exist have their definitions and bind their classes; the
  // others are loaded without one, each with its error-log record.
  for (const char* m : {"ZOV.ConfigRM", "ZOV.ERRM", "ZOV.HostRM", "ZOV.AuditRM", "ZOV.FSRM",
                        "ZOV.SensorRM", "ZOV.DMSRM"})
    EXPECT_GE(cdbi_get_rm_id(m), 0) << m;
  EXPECT_EQ(cdbi_get_rm_id("ZOV.NoRM"), -1);
  const rsrc_class_ctrl* host = cls("ZOV.Host");
  ASSERT_NE(host->rm, nullptr);
  EXPECT_STREQ(host->rm->rm_name, "ZOV.HostRM");
  EXPECT_EQ(host->rm->rm_classkey, 1);
  EXPECT_STREQ(host->rm->rm_start_cmd, "/usr/sbin/talm/bin/ZOV.HostRMd");
  EXPECT_EQ(host->rm->rm_stop_cmd, nullptr);
  EXPECT_STREQ(host->catalog, "ZOV.HostRM.cat");
  EXPECT_EQ(host->msg_set, 1);
  EXPECT_TRUE(host->rm->state_flags & RMC_USES_SHM) << "the host's sampled attributes";
  EXPECT_EQ(host->rm->socket, -1);
  const rsrc_class_ctrl* peer = cls("ZOV.PeerNode");
  ASSERT_NE(peer->rm, nullptr);
  EXPECT_TRUE(peer->rm->state_flags & RMC_CLUSTER_DIRS) << "a globalized class";
  EXPECT_FALSE(peer->rm->state_flags & RMC_USES_SHM);
  // Condition's manager has no program here. The class is still loaded, but without a manager and
  // without the message catalog that comes with the binding.
  const rsrc_class_ctrl* cond = cls("ZOV.Condition");
  EXPECT_EQ(cond->rm, nullptr);
  EXPECT_EQ(cond->catalog, nullptr);
  // The manager record itself exists even though its definition was refused. Its class key stays
  // 0, which is how an unread definition shows.
  EXPECT_EQ(cdbi_rm(uint16_t(cdbi_get_rm_id("ZOV.ERRM")))->rm_classkey, 0);

  std::vector<std::string> refused;
  for (const auto& r : g_recs) {
    EXPECT_EQ(r.row, 10);
    EXPECT_STREQ(r.label, "QORD_2610_107_ER");
    EXPECT_EQ(r.nums[0], 17) << r.text;
    refused.push_back(r.text);
  }
  // Sorted so that the comparison does not depend on the order in which the managers are read.
  // Eight managers less the two with programs leave these six names.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"ZOV.AuditRM", "ZOV.DMSRM", "ZOV.ERRM", "ZOV.FSRM",
                                               "ZOV.MSNodeRM", "ZOV.SensorRM"}));
  bool checksum_ok = false, host_traced = false;
  for (const auto& t : g_trace) {
    checksum_ok |= t == "cfgdata: Checksum OK for CDB /var/qk/IW/cfg/vk.cdb\n";
    host_traced |= t == "    Load resource class ZOV.Host, ID=20\n";
  }
  EXPECT_TRUE(checksum_ok);
  EXPECT_TRUE(host_traced);
}

TEST_F(Cdb, LookUps) {
  // The look-ups need just the database, so the manager definitions are skipped and no programs
  // have to be installed.
  ASSERT_EQ(load(nullptr, false), 0);
  EXPECT_EQ(cdbi_get_class_id("ZOV.Nothing"), CDB_NO_CLASS);
  uint16_t peer = cdbi_get_class_id("ZOV.PeerNode");
  uint16_t domain = cdbi_get_class_id("ZOV.PeerDomain");

  // The synthetic NodeNameList of a class whose resource attribute NodeIDs has type 16.
  const cdb_pattr* nnl = cdbi_get_pattr_p(peer, "NodeNameList", 'p');
  ASSERT_NE(nnl, nullptr);
  const cdb_pattr* ids = cdbi_get_pattr_p(peer, "NodeIDs", 'p');
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(nnl->tag, 0x43444239u);
  EXPECT_EQ(nnl->attr_id, CDB_NODENAMELIST_ID);
  EXPECT_EQ(nnl->data_type, QK_CHAR_PTR_ARRAY);
  // The message numbers follow those of NodeIDs, each two higher: 179 gives 181 for the
  // description and 178 gives 180 for the display name.
  EXPECT_EQ(nnl->desc_msg, 181);
  EXPECT_EQ(nnl->display_msg, 180);
  // The properties are those of NodeIDs with the public flag added. NodeIDs itself is not public,
  // as checked a few lines down, so the flag must be set on the copy alone.
  EXPECT_EQ(nnl->props, ids->props | cdb::kPattrPublic);
  EXPECT_EQ(nnl->varieties, ids->varieties);
  ASSERT_NE(nnl->default_value.ptr_array, nullptr);
  // The default is an empty array object, not a null pointer, so a reader can take its count
  // without a test.
  EXPECT_EQ(nnl->default_value.ptr_array->count, 0u);
  EXPECT_EQ(ids->desc_msg, 179);
  EXPECT_EQ(ids->display_msg, 178);
  EXPECT_EQ(ids->props & cdb::kPattrPublic, 0u);
  EXPECT_EQ(cdbi_class(peer)->nodeids_attr_id, 4);
  // The synthetic attribute belongs to the resource table alone. Asking for it with the class kind
  // 'P' finds nothing.
  EXPECT_EQ(cdbi_get_pattr_p(peer, "NodeNameList", 'P'), nullptr);
  EXPECT_EQ(cdbi_get_pattr_p(domain, "NodeNameList", 'p'), nullptr) << "no NodeIDs";
  EXPECT_EQ(cdbi_class(domain)->nodeids_attr_id, -1);

  EXPECT_EQ(cdbi_get_pattr_p(peer, "OpQuorumTieBreaker", 'P')->attr_id, 7u);
  EXPECT_STREQ(cdbi_get_pattr_p(peer, "OpQuorumTieBreaker", 'P')->default_value.ptr_char,
               "Operator");
  // The same name under the other kind must not be found: class and resource attributes are
  // separate tables, and an id such as 7 means something just within its own table.
  EXPECT_EQ(cdbi_get_pattr_p(peer, "OpQuorumTieBreaker", 'p'), nullptr);
  EXPECT_EQ(cdbi_get_dattr_p(peer, "CritRsrcActive", 'd')->attr_id, 2u);
  EXPECT_EQ(cdbi_get_dattr_p(peer, "CritRsrcActive", 'D'), nullptr);
  EXPECT_EQ(cdbi_get_dattr_p(peer, "ConfigChanged", 'D')->var_type, CDB_VT_QUANTUM);
  EXPECT_EQ(cdbi_get_action_p(peer, "UpdateTALMVersion", 'c')->action_id, 0u);
  EXPECT_EQ(cdbi_get_action_p(peer, "UpdateTALMVersion", 'r'), nullptr);
  const cdb_action* res = cdbi_get_action_p(domain, "ResolveOpQuorumTie", 'c');
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->action_id, 10u);
  // Index 0 is a real field, so callers must compare the result with -1 and not treat it as true
  // or false.
  EXPECT_EQ(cdbi_get_sd_field_id(res->input, "Ownership"), 0);
  EXPECT_EQ(cdbi_get_sd_field_id(res->input, "Other"), -1);
  EXPECT_TRUE(cdbi_attr_is_locator(peer, 4));
  EXPECT_FALSE(cdbi_attr_is_locator(peer, 3));
  // A class without a locator answers false for attribute id 0 too, so "no locator" cannot be
  // confused with the first attribute.
  EXPECT_FALSE(cdbi_attr_is_locator(domain, 0));

  // Structured data, varieties and valid values of a shipped class.
  const cdb_pattr* classes = cdbi_get_pattr_p(domain, "ResourceClasses", 'p');
  ASSERT_NE(classes->sd, nullptr);
  ASSERT_EQ(classes->sd->elements.size(), 3u);
  EXPECT_STREQ(classes->sd->elements[1].name, "Id");
  EXPECT_EQ(classes->sd->elements[1].data_type, QK_UINT32);
  // The whole word is compared, so a flag set in addition fails the test as well as a missing one.
  EXPECT_EQ(classes->props, cdb::kPattrReadOnly | cdb::kPattrInvalForDefine |
                                cdb::kPattrSelectable | cdb::kPattrPublic);
  const cdb_pattr* mtu = cdbi_get_pattr_p(cdbi_get_class_id("ZOV.FileSystem"), "Log", 'p');
  ASSERT_NE(mtu->varieties, nullptr);
  ASSERT_EQ(mtu->varieties->ranges.size(), 2u);
  // A range includes both ends, so this second one covers varieties 4 and 5.
  EXPECT_EQ(mtu->varieties->ranges[1].first, 4u);
  EXPECT_EQ(mtu->varieties->ranges[1].last, 5u);
  EXPECT_EQ(cdbi_class(cdbi_get_class_id("ZOV.FileSystem"))->max_variety, 7);
  const cdb_pattr* sev = cdbi_get_pattr_p(cdbi_get_class_id("ZOV.Condition"), "Severity", 'p');
  ASSERT_NE(sev->valid_values, nullptr);
  ASSERT_EQ(sev->valid_values->entries.size(), 3u);
  EXPECT_EQ(sev->valid_values->entries[2].low.val_uint32, 2u);
  EXPECT_EQ(sev->valid_values->entries[2].label_msg, 95);
  const rsrc_class_ctrl* domain_cls = cdbi_class(domain);
  EXPECT_EQ(domain_cls->props, cdb::kClassHasRsrcInsts | cdb::kClassHasCtrlInterface |
                                   cdb::kClassCanDefineUndefine | cdb::kClassMtypeSubdivided);
  ASSERT_NE(domain_cls->arg_defs[cdb::kArgDefine], nullptr);
  EXPECT_STREQ(domain_cls->arg_defs[cdb::kArgDefine]->elements[0].name, "NodeNames");
  // A command without an argument definition has a null slot, so users of arg_defs must test the
  // slot before they read its elements.
  EXPECT_EQ(domain_cls->arg_defs[cdb::kArgReset], nullptr);
  EXPECT_EQ(domain_cls->class_actions.size(), 12u);
  EXPECT_EQ(cdbi_class(cdbi_get_class_id("ZOV.Host"))->rsrc_dattrs.size(), 53u);
  EXPECT_EQ(cdbi_class(cdbi_get_class_id("ZOV.ManagedNode"))->rsrc_pattrs.size(), 42u);
}

// The size of every table of every shipped class, as the managers' own tables have them.
TEST_F(Cdb, ShippedClassesHaveTheirTables) {
  ASSERT_EQ(load(nullptr, false), 0);
  // The numbers are table sizes: persistent and dynamic attributes of the class, the same two for
  // its resources, then class actions and resource actions. In the first row, PeerDomain has 2, 3,
  // 9, 3, 12 and 0.
  struct Case {
    const char* name;
    size_t cp, cd, rp, rd, ca, ra;
    uint32_t mtype;
  };
  const uint32_t sub = cdb::kClassMtypeSubdivided, glob = cdb::kClassMtypeGlobalized;
  const Case cases[] = {
      {"ZOV.PeerDomain", 2, 3, 9, 3, 12, 0, sub},
      {"ZOV.PeerNode", 8, 3, 10, 3, 1, 0, glob},
      {"ZOV.NetworkInterface", 1, 3, 15, 2, 1, 0, glob},
      {"ZOV.CommunicationGroup", 1, 3, 10, 1, 0, 0, glob},
      {"ZOV.TALMParameters", 6, 1, 0, 0, 0, 0, glob},
      {"ZOV.TieBreaker", 2, 3, 11, 1, 0, 0, glob},
      {"ZOV.Condition", 2, 3, 15, 3, 0, 1, sub},
      {"ZOV.EventResponse", 2, 3, 5, 1, 0, 0, sub},
      {"ZOV.Association", 2, 3, 7, 1, 1, 0, sub},
      {"ZOV.Host", 1, 3, 11, 53, 0, 0, sub},
      {"ZOV.Program", 1, 3, 7, 2, 0, 0, sub},
      {"ZOV.EthernetDevice", 2, 3, 4, 19, 0, 0, sub},
      {"ZOV.TokenRingDevice", 2, 3, 4, 19, 0, 0, sub},
      {"ZOV.FDDIDevice", 2, 3, 4, 19, 0, 0, sub},
      {"ZOV.ATMDevice", 2, 3, 4, 19, 0, 0, sub},
      {"ZOV.HostPublic", 1, 3, 5, 1, 0, 0, sub},
      {"ZOV.AuditLog", 1, 3, 11, 3, 2, 3, sub},
      {"ZOV.AuditLogTemplate", 1, 3, 9, 1, 0, 0, sub},
      {"ZOV.FileSystem", 1, 3, 32, 4, 0, 0, sub},
      {"ZOV.Sensor", 1, 3, 9, 10, 0, 0, sub},
      {"ZOV.ManagedNode", 1, 3, 42, 5, 0, 1, sub},
      {"ZOV.NodeGroup", 1, 3, 8, 2, 0, 3, sub},
      {"ZOV.PreManagedNode", 1, 3, 30, 1, 0, 1, sub},
      {"ZOV.DmsCtrl", 1, 3, 12, 1, 0, 0, sub},
      {"ZOV.NodeAuthenticate", 1, 1, 0, 0, 4, 0, sub},
  };
  for (const auto& k : cases) {
    const rsrc_class_ctrl* c = cls(k.name);
    ASSERT_NE(c, nullptr) << k.name;
    EXPECT_EQ(c->class_pattrs.size(), k.cp) << k.name;
    EXPECT_EQ(c->class_dattrs.size(), k.cd) << k.name;
    EXPECT_EQ(c->rsrc_pattrs.size(), k.rp) << k.name;
    EXPECT_EQ(c->rsrc_dattrs.size(), k.rd) << k.name;
    EXPECT_EQ(c->class_actions.size(), k.ca) << k.name;
    EXPECT_EQ(c->rsrc_actions.size(), k.ra) << k.name;
    // Masking with both bits and comparing with one shows that the expected management type is set
    // and the other one is not.
    EXPECT_EQ(c->props & (sub | glob), k.mtype) << k.name;
    // A class has resource instances exactly when it has persistent resource attributes.
    // TALMParameters and NodeAuthenticate, with 0 in that column, are the rows that test the
    // negative side.
    EXPECT_EQ((c->props & cdb::kClassHasRsrcInsts) != 0, k.rp != 0) << k.name;
    // Attribute ids are the table positions; every class has Variety as class attribute 0.
    for (size_t i = 0; i < c->rsrc_pattrs.size(); ++i)
      EXPECT_EQ(c->rsrc_pattrs[i].attr_id, i) << k.name;
    for (size_t i = 0; i < c->rsrc_dattrs.size(); ++i)
      EXPECT_EQ(c->rsrc_dattrs[i].attr_id, i) << k.name;
    EXPECT_STREQ(c->class_pattrs[0].name, "Variety") << k.name;
    // A class with a locator names its NodeIDs attribute.
    if (c->locator_id != 0xFFFF) {
      // The two fields mark "none" differently, 0xFFFF for the locator and -1 for NodeIDs. The
      // locator is therefore tested first and then widened to a signed number for the comparison.
      EXPECT_EQ(int32_t(c->locator_id), c->nodeids_attr_id) << k.name;
    }
    // Sampled attributes always belong to a variable class.
    for (const auto& a : c->rsrc_dattrs) {
      // The test relies on the order of the variable types: those below CDB_VT_STATE are the
      // sampled ones, which need a variable class for their observation interval.
      if (a.var_type < CDB_VT_STATE) {
        EXPECT_NE(a.var_class, nullptr) << k.name << " " << a.name;
      }
    }
  }
}

TEST_F(Cdb, BadClassOrKindIsAnInternalError) {
  ASSERT_EQ(load(nullptr, false), 0);
  uint16_t host = cdbi_get_class_id("ZOV.Host");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // Id 7 lies below the highest id but in a gap, and 9000 lies above it. The two reach the same
  // assertion by different paths in cdbi_class: a null slot and the range check.
  const Case cases[] = {
      {"pattr kind", [&] { cdbi_get_pattr_p(host, "Name", 'd'); }},
      {"dattr kind", [&] { cdbi_get_dattr_p(host, "Name", 'p'); }},
      {"action kind", [&] { cdbi_get_action_p(host, "Name", 'x'); }},
      {"class not loaded", [&] { cdbi_get_pattr_p(7, "Name", 'p'); }},
      {"class above the highest", [&] { cdbi_get_dattr_p(9000, "Name", 'd'); }},
  };
  // The statement runs in a child process, so neither its exit nor its change of hooks reaches
  // this test, and the capturing hooks are still in place for the next case.
  for (const auto& k : cases) {
    // The default hooks: an error-log line on standard error, then exit status 1.
    EXPECT_EXIT(
        {
          cdb_set_hooks(cdb_hooks{});
          k.call();
        },
        ::testing::ExitedWithCode(1), "QORD_2610_101_ER")
        << k.name;
  }
}

// The test class carries every data type; its values come back as the common utilities'
// objects.
TEST_F(Cdb, DecodesEveryKindOfDefinitionOfTheTestClass) {
  // The stage has to be in place before the load, since it replaces the database file. The program
  // is needed too, or the manager would be loaded without its definition and the checks on t->rm
  // would fail.
  install_test_stage();
  install_program(root_, "ZOV.TestRMd");
  ASSERT_EQ(load(), 0);
  const rsrc_class_ctrl* t = cls("ZOV.Test");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->class_id, 100);
  // The test manager's second class, one whose resources any node may serve, is the highest.
  EXPECT_EQ(CDB_max_class_id, 101);
  const rsrc_class_ctrl* g = cls("ZOV.TestGlobal");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->props & cdb::kClassMtypeGlobalized);
  // Both classes point to one manager record, not to equal copies, so state set through one class
  // is seen through the other.
  EXPECT_EQ(g->rm, t->rm);
  EXPECT_EQ(t->desc_msg, 1);
  EXPECT_EQ(t->display_msg, 2);
  EXPECT_EQ(t->locator_id, 3);
  ASSERT_NE(t->rm, nullptr);
  EXPECT_STREQ(t->rm->rm_name, "ZOV.TestRM");
  EXPECT_STREQ(t->catalog, "ZOV.TestRM.cat");
  EXPECT_TRUE(t->flags & CLS_HAS_SHM_VARS);
  EXPECT_TRUE(t->rm->state_flags & RMC_USES_SHM);
  EXPECT_EQ(t->rm->rm_props, RM_PROP_MKDIRS);
  EXPECT_STREQ(t->rm->rm_user_name, "root");
  EXPECT_EQ(t->rm->rm_start_time, 30);

  // Fixes the class id 100 and the resource kind, so the checks below name just the attribute.
  auto p = [&](const char* n) {
    const cdb_pattr* a = cdbi_get_pattr_p(100, n, 'p');
    EXPECT_NE(a, nullptr) << n;
    return a;
  };
  EXPECT_EQ(p("Int32")->default_value.val_int32, -1);
  EXPECT_EQ(p("Uint32")->default_value.val_uint32, 7u);
  // This value is -2^32, whose low 32 bits are all zero. A reader that lost the upper half would
  // return 0 and fail here.
  EXPECT_EQ(p("Int64")->default_value.val_int64, -4294967296LL);
  EXPECT_EQ(p("Uint64")->default_value.val_uint64, UINT64_MAX);
  EXPECT_FLOAT_EQ(p("Float32")->default_value.val_float32, 1.5f);
  EXPECT_DOUBLE_EQ(p("Float64")->default_value.val_float64, 0.25);
  EXPECT_STREQ(p("String")->default_value.ptr_char, "blue");
  const qk_binary_t* bin = p("Binary")->default_value.ptr_binary;
  ASSERT_NE(bin, nullptr);
  // The first data byte is zero, so the length must come from the stored count. Treating the data
  // as a terminated string would give length 0.
  ASSERT_EQ(bin->length, 3u);
  EXPECT_EQ(bin->data[0], 0x00);
  EXPECT_EQ(bin->data[1], 0xff);
  EXPECT_EQ(bin->data[2], 0x10);
  EXPECT_EQ(p("Handle")->default_value.ptr, nullptr) << "no default";
  const qk_array_t* ia = p("Int32Array")->default_value.ptr_array;
  ASSERT_NE(ia, nullptr);
  EXPECT_EQ(ia->element_type, QK_INT32);
  ASSERT_EQ(ia->count, 3u);
  EXPECT_EQ(ia->elements[1].val_int32, -2);
  // An empty array given as default is an object with count 0, unlike the Handle attribute above,
  // which has no default and so a null pointer.
  EXPECT_EQ(p("Uint64Array")->default_value.ptr_array->count, 0u);
  const qk_array_t* fa = p("Float64Array")->default_value.ptr_array;
  ASSERT_EQ(fa->count, 2u);
  EXPECT_DOUBLE_EQ(fa->elements[1].val_float64, 2.0);
  const qk_array_t* sa = p("StringArray")->default_value.ptr_array;
  ASSERT_EQ(sa->count, 2u);
  EXPECT_EQ(sa->element_type, QK_CHAR_PTR);
  EXPECT_STREQ(sa->elements[1].ptr_char, "b c");
  const cdb_sd_def* pair = p("Pair")->sd;
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->elements.size(), 3u);
  EXPECT_EQ(pair->elements[1].display_msg, 20);
  EXPECT_EQ(pair->elements[1].desc_msg, 21);
  EXPECT_EQ(pair->elements[1].valid_values, nullptr);
  ASSERT_NE(pair->elements[2].valid_values, nullptr);
  EXPECT_EQ(pair->elements[2].valid_values->entries[1].label_msg, 11);
  // The addresses are compared, not the contents: attributes that name the same structure share
  // one definition, so it must not be changed or freed on behalf of one of them.
  EXPECT_EQ(p("PairArray")->sd, pair) << "one definition, shared";
  const cdb_vv_list* colors = p("String")->valid_values;
  ASSERT_NE(colors, nullptr);
  ASSERT_EQ(colors->entries.size(), 3u);
  EXPECT_STREQ(colors->entries[1].low.ptr_char, "green");
  EXPECT_DOUBLE_EQ(p("Float64")->valid_values->entries[0].high.val_float64, 1.0);
  EXPECT_EQ(p("ReadOnly")->props & cdb::kPattrReadOnly, cdb::kPattrReadOnly);

  EXPECT_STREQ(cdbi_get_pattr_p(100, "Description", 'P')->default_value.ptr_char, "test class");
  EXPECT_EQ(cdbi_get_pattr_p(100, "Limit", 'P')->default_value.val_int32, -5);

  const cdb_dattr* q = cdbi_get_dattr_p(100, "QuantityU32", 'd');
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->var_type, CDB_VT_QUANTITY);
  EXPECT_EQ(q->maximum.val_uint32, 100u);
  EXPECT_STREQ(q->event_expr, "QuantityU32 > 90");
  EXPECT_STREQ(q->rearm_expr, "QuantityU32 < 50");
  EXPECT_EQ(q->expr_desc_msg, 30);
  EXPECT_EQ(q->rearm_desc_msg, 31);
  // An attribute without an event expression has a null pointer, not an empty string.
  EXPECT_EQ(cdbi_get_dattr_p(100, "StateString", 'd')->event_expr, nullptr);
  EXPECT_EQ(cdbi_get_dattr_p(100, "StateSd", 'd')->sd, pair);

  // Variable classes and the attributes that point to them.
  ASSERT_EQ(CDB_number_rvclass, 6u + 2u) << "six shipped, two of the test class";
  const rsrc_variable_class_ctrl* fast = cdbi_get_dattr_p(100, "Counter32", 'd')->var_class;
  ASSERT_NE(fast, nullptr);
  EXPECT_STREQ(fast->name, "ZOV.Test.Fast");
  EXPECT_STREQ(fast->compat_name, "Fast");
  EXPECT_EQ(fast->obsv_interval, 2);
  EXPECT_EQ(fast->report_interval, 2);
  // A class attribute and a resource attribute can share one variable class, so its intervals
  // apply to both.
  EXPECT_EQ(cdbi_get_dattr_p(100, "ClassLoad", 'D')->var_class, fast);
  const rsrc_variable_class_ctrl* slow = cdbi_get_dattr_p(100, "QuantityF32", 'd')->var_class;
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(slow->compat_name, nullptr);
  // A state attribute is not sampled and has no variable class, so var_class must be tested before
  // use.
  EXPECT_EQ(cdbi_get_dattr_p(100, "StateString", 'd')->var_class, nullptr);

  const cdb_action* set = cdbi_get_action_p(100, "SetValue", 'r');
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->props, cdb::kActionPublic | cdb::kActionLongRunning);
  EXPECT_EQ(set->permissions, 2u);
  EXPECT_EQ(set->response, nullptr);
  const cdb_action* echo = cdbi_get_action_p(100, "Echo", 'c');
  EXPECT_EQ(echo->timeout, 30);
  EXPECT_EQ(echo->confirm_msg, 40);
  ASSERT_EQ(t->errdefs.size(), 1u);
  EXPECT_STREQ(t->errdefs[0].name, "TestError");
  EXPECT_EQ(t->errdefs[0].sd, pair);
  ASSERT_NE(t->arg_defs[cdb::kArgOffline], nullptr);
  EXPECT_EQ(t->arg_defs[cdb::kArgOnline], nullptr);
}

TEST_F(Cdb, AutoStartNeedsItsStartCondition) {
  install_test_stage();
  install_program(root_, "ZOV.TestRMd");
  struct Case {
    const char* condition;
    bool create;
    uint16_t props;
  };
  // The order of the cases matters: the file made by the second stays in the root, so the case
  // without it has to run first. AutoStart is written in the definition both times, and just the
  // existence of the file decides whether the property is kept.
  const Case cases[] = {
      {"/var/qk/cfg/test.autostart", false, RM_PROP_MKDIRS},
      {"/var/qk/cfg/test.autostart", true, RM_PROP_MKDIRS | RM_PROP_AUTOSTART},
  };
  for (const auto& k : cases) {
    if (k.create) {
      ASSERT_TRUE(qk::testing::write_file(root_(k.condition), ""));
    }
    // The definition names the path as the daemon sees it, while the file is made under the
    // temporary root. The check for the condition must therefore go through the same root.
    ASSERT_TRUE(qk::testing::write_file(
        root_("/usr/sbin/talm/cfg/rmdefs/ZOV.TestRM.mdef"),
        std::string("ResourceManager\n ClassKey=1\n StartCommand=/usr/sbin/talm/bin/"
                    "ZOV.TestRMd\n StopCommand=x\n StartTime=5\n"
                    " Properties=MkDirs,AutoStart\n UserName=root\n StartCondition=") +
            k.condition + "\n"));
    ASSERT_EQ(load(), 0);
    const rsrc_mgr_ctrl* m = cdbi_rm(uint16_t(cdbi_get_rm_id("ZOV.TestRM")));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rm_props, k.props) << k.create;
    EXPECT_STREQ(m->rm_condition_name, k.condition);
    // Unloaded so that the next case reads the definition from the start and does not see the
    // properties of this one.
    cdb_unload();
  }
}

// ---- damaged files -------------------------------------------------------------------------

struct Layout {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> secs;  // type, offset, length
  uint32_t first(uint32_t type, int nth = 0) const {
    // The counter goes down just on sections of the wanted type, because && skips nth-- when the
    // type differs. With nth = 1 the first match is passed over and the offset of the second is
    // returned; 0 means there is none.
    for (const auto& [t, o, l] : secs)
      if (t == type && nth-- == 0) return o;
    return 0;
  }
};
Layout layout(const Bytes& db) {
  Layout l;
  uint32_t n = qk::get_le32(db.data() + 24);
  for (uint32_t i = 0; i < n; ++i) {
    // The section table starts behind the 80-byte header with 16 bytes an entry, so entry 2 is at
    // 80 + 32 = 112. The fourth word of an entry is not needed here.
    const uint8_t* d = db.data() + 80 + 16 * i;
    l.secs.push_back({qk::get_le32(d), qk::get_le32(d + 4), qk::get_le32(d + 8)});
  }
  return l;
}
void fix_checksum(Bytes& db) {
  // Has to be the last change made to the bytes, since a later one would make the stored checksum
  // wrong again.
  qk::put_le32(db.data() + 4, cdb::database_checksum(db.data(), db.size()));
}

TEST_F(Cdb, RefusesDamagedFiles) {
  const Bytes good = read_bytes(db_path());
  const Layout lay = layout(good);
  const uint32_t cls0 = lay.first(cdb::DSECT_CLASS);
  // The offset of the string area counts from the start of its class section, not of the file, so
  // the section's own offset is added.
  const uint32_t strings0 = cls0 + qk::get_le32(good.data() + cls0 + cdb::kClsStrings);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool fix;  // give the damaged file a matching checksum, so that a later check must catch it
    int row;   // 0: loads
    int exit_code;
  };
  // Row 8 with exit status 0 stands for a file that is damaged, row 4 with status 1 for one that
  // is well formed but contradicts itself. The time stamp case loads without a new checksum, which
  // shows that bytes 16 and 23 are not covered by it.
  const Case cases[] = {
      {"section count flipped", [](Bytes& b) { b[24] ^= 1; }, false, 8, 0},
      {"last byte flipped", [](Bytes& b) { b.back() ^= 0x80; }, false, 8, 0},
      {"class name flipped",
       [&](Bytes& b) { b[strings0 + qk::get_le32(b.data() + cls0 + 8)] ^= 0x20; }, false, 8, 0},
      {"format word flipped", [](Bytes& b) { b[9] ^= 1; }, false, 8, 0},
      {"time stamp changed", [](Bytes& b) { b[16] ^= 0xff, b[23] ^= 0xff; }, false, 0, 0},
      {"truncated by one", [](Bytes& b) { b.pop_back(); }, false, 8, 0},
      {"truncated by a section", [](Bytes& b) { b.resize(b.size() - 100); }, true, 8, 0},
      {"cut to the header", [](Bytes& b) { b.resize(79); }, false, 8, 0},
      {"grown", [](Bytes& b) { b.insert(b.end(), 4, 0); }, false, 8, 0},
      {"length word and size agree, sections past the end",
       [](Bytes& b) {
         // The length word is set to the new size less 4, the relation the loader expects, so the
         // length check passes. What must be caught is a section that now reaches past the end.
         b.resize(b.size() - 64);
         qk::put_le32(b.data(), uint32_t(b.size() - 4));
       },
       true, 8, 0},
      {"section table past the end", [](Bytes& b) { qk::put_le32(b.data() + 24, 0x10000000); },
       true, 8, 0},
      {"section offset past the file",
       [](Bytes& b) { qk::put_le32(b.data() + 80 + 4, uint32_t(b.size())); }, true, 8, 0},
      {"table offset past its section",
       [&](Bytes& b) {
         qk::put_le32(b.data() + cls0 + cdb::class_table_field(cdb::kTabRsrcPers), 0x7fff0000);
       },
       true, 8, 0},
      {"table count past its section",
       [&](Bytes& b) {
         // The count is raised while the table's offset stays valid, so a check of the start alone
         // would let it through. The end, offset plus 65535 rows, has to be tested.
         qk::put_le16(b.data() + cls0 + cdb::class_count_field(cdb::kTabRsrcPers), 0xffff);
       },
       true, 8, 0},
      {"class name outside the strings",
       [&](Bytes& b) { qk::put_le32(b.data() + cls0 + cdb::kClsNameOff, 0xfffffff0); }, true, 8, 0},
      {"string area outside its section",
       [&](Bytes& b) { qk::put_le32(b.data() + cls0 + cdb::kClsStrings, 0xffffff); }, true, 8, 0},
      {"area outside its section",
       [&](Bytes& b) {
         qk::put_le32(b.data() + cls0 + cdb::class_area_size_field(cdb::kAreaA), 0xffffff);
       },
       true, 8, 0},
      {"variety list count",
       [&](Bytes& b) {
         // The list starts at area A, again relative to the class section, and its count is the
         // word 4 bytes in. The count must be checked against the area before the entries are
         // read.
         uint32_t a = cls0 + qk::get_le32(b.data() + cls0 + cdb::class_area_field(cdb::kAreaA));
         qk::put_le32(b.data() + a + 4, 0x7fffffff);
       },
       true, 8, 0},
      {"manager name unterminated",
       [&](Bytes& b) {
         uint32_t m = lay.first(cdb::DSECT_RSRC_MGR);
         qk::put_le32(b.data() + m + cdb::kRmNameOff, 0x100000);
       },
       true, 8, 0},
      {"manager id above the highest",
       [&](Bytes& b) { qk::put_le16(b.data() + lay.first(cdb::DSECT_RSRC_MGR) + 4, 99); }, true, 4,
       1},
      {"two classes with one id",
       [&](Bytes& b) {
         // The second class takes the id of the first, so both claim one slot of the class array.
         // The load must stop and not let the later one replace the earlier.
         qk::put_le16(b.data() + lay.first(cdb::DSECT_CLASS, 1) + cdb::kClsId,
                      qk::get_le16(b.data() + cls0 + cdb::kClsId));
       },
       true, 4, 1},
      {"map row of a missing class",
       [&](Bytes& b) { qk::put_le16(b.data() + lay.first(cdb::DSECT_CMMAP) + cdb::kCmClassId, 7); },
       true, 4, 1},
  };
  for (const auto& k : cases) {
    // Starts from a fresh copy, so that the damage of one case does not add to the next.
    Bytes b = good;
    k.damage(b);
    if (k.fix) fix_checksum(b);
    write_bytes(db_path(), b);
    g_recs.clear();
    cdb_failure f{};
    int rc = load(&f, false);
    if (k.row == 0) {
      EXPECT_EQ(rc, 0) << k.name;
      EXPECT_TRUE(g_recs.empty()) << k.name;
      // This case loaded, so it is unloaded here; otherwise its tables would still be set when a
      // later case checks that they are null.
      cdb_unload();
      continue;
    }
    EXPECT_EQ(rc, -1) << k.name;
    EXPECT_EQ(f.rec.row, k.row) << k.name;
    EXPECT_EQ(f.exit_code, k.exit_code) << k.name;
    // Exactly one record is expected, so the load must stop at the first failure and must not
    // report it again on the way out.
    ASSERT_EQ(g_recs.size(), 1u) << k.name;
    EXPECT_EQ(g_recs[0].row, k.row) << k.name;
    if (k.row == 8) {
      EXPECT_STREQ(f.rec.label, "QORD_2610_105_ER");
      EXPECT_EQ(f.rec.text, "/var/qk/IW/cfg/vk.cdb") << k.name;
    }
    EXPECT_EQ(rsrc_class_ctrl_ptrs, nullptr)
        << k.name << ": nothing of a refused file stays loaded";
    EXPECT_EQ(rsrc_mgr_ctrl_ptrs, nullptr) << k.name;
  }
}

TEST_F(Cdb, RefusesAFileThatChangedSinceItsVersionWasTaken) {
  cdb_failure f{};
  // Takes the version of the unchanged file, against which the read below is compared.
  ASSERT_EQ(get_CDB_version_from_CDB("IW", &f), 0);
  Bytes b = read_bytes(db_path());
  // Byte 100 lies in the second entry of the section table (80 + 16 = 96, its offset word at 100).
  // With the checksum made to match, the file agrees with itself and differs from the version
  // taken earlier by its checksum, so the version comparison is what must refuse it.
  b[100] ^= 1;
  fix_checksum(b);
  write_bytes(db_path(), b);
  EXPECT_EQ(cdb_read_reloc("IW", cdb_load_options{}, &f), -1);
  EXPECT_EQ(f.rec.row, 4);
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.rec.text, "CDB version changed");
}

TEST_F(Cdb, MissingDatabaseAndVersionFile) {
  ::unlink(db_path().c_str());
  cdb_failure f{};
  // A missing file is row 7 with status 0, and the second call must report the same without
  // relying on a version having been read.
  EXPECT_EQ(get_CDB_version_from_CDB("IW", &f), -1);
  EXPECT_EQ(f.rec.row, 7);
  EXPECT_STREQ(f.rec.label, "QORD_2610_104_ER");
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(cdb_read_reloc("IW", cdb_load_options{}, &f), -1);
  EXPECT_EQ(f.rec.row, 7);

  // The version file cannot be made: its temporary name is taken by a directory.
  ASSERT_TRUE(qk::testing::install_stage(root_.dir()));
  // A directory in the place of the temporary file makes the write fail even for root, which
  // permission bits would not stop. The stage was installed again just before, because the
  // database had been removed.
  ASSERT_EQ(qk::make_dirs(root_("/var/qk/IW/cfg/vk.cdb_vers.tmp"), 0755), 0);
  EXPECT_EQ(load(&f, false), -1);
  EXPECT_EQ(f.rec.row, 9);
  EXPECT_STREQ(f.rec.label, "QORD_2610_106_ER");
  // The record names the final file and not the temporary one, although the temporary one is where
  // the write fails.
  EXPECT_EQ(f.rec.text, "/var/qk/IW/cfg/vk.cdb_vers");
  EXPECT_EQ(f.exit_code, 0);
  // The database itself was good here, yet a version file that cannot be written fails the whole
  // load, and no tables may remain.
  EXPECT_EQ(rsrc_class_ctrl_ptrs, nullptr);
}

TEST_F(Cdb, DaemonEntryEndsWithTheStatusOfTheFailure) {
  Bytes b = read_bytes(db_path());
  // The checksum is deliberately left as it was, so the load fails as a damaged file, whose exit
  // status is 0.
  b[200] ^= 1;
  write_bytes(db_path(), b);
  // Status 77 is reached just when both calls return. It keeps a normal return apart from the
  // expected exit, which has status 0 and would otherwise look like success.
  EXPECT_EXIT(
      {
        cdb_set_hooks(cdb_hooks{});
        get_CDB_version_from_CDB("IW");
        read_reloc_cdb("IW");
        std::exit(77);
      },
      ::testing::ExitedWithCode(0), "QORD_2610_105_ER");
}

// Databases made for one check: assembled from sources by the real generator and assembler.
class CdbMade : public Cdb {
 protected:
  // Parses the source, writes one .cdef file per class and the id map, then runs catasm over them.
  // The result replaces the shipped vk.cdb, so load() afterwards reads the made database.
  void make(const std::string& source) {
    cdbgen::Source src;
    std::string err;
    ASSERT_TRUE(cdbgen::parse_source(source, "t", &src, &err)) << err;
    std::string dir = root_("/defs");
    for (const auto& c : src.classes) {
      auto b = cdbgen::build_cdef(src, c);
      write_bytes(dir + "/" + c.name + ".cdef", b);
    }
    ASSERT_TRUE(qk::testing::write_file(root_("/ids"), cdbgen::id_map_lines(src)));
    // The assignments in front of the command set the variables for that one process and leave the
    // environment of the test unchanged.
    std::string cmd = "QOR_CATASM_INPUT_DIRECTORY=" + dir +
                      " QOR_CATASM_OUTPUT_DIRECTORY=" + root_("/var/qk/IW/cfg") +
                      " QOR_CATASM_OUTPUT_FILENAME=vk.cdb " + qk::testing::bin_dir() + "/catasm " +
                      root_("/ids");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST_F(CdbMade, MapRowOutsideTheManagersKeysBindsNothing) {
  install_program(root_, "X");
  ASSERT_TRUE(
      qk::testing::write_file(root_("/usr/sbin/talm/cfg/rmdefs/M.RM.mdef"),
                              "ResourceManager\n ClassKey=1\n StartCommand=/usr/sbin/talm/bin/X\n"
                              " StopCommand=x\n StartTime=5\n"));
  // The map row covers keys 2 to 3 while the definition gives ClassKey 1. As 1 is outside 2-3,
  // class A must stay without a manager, though the definition itself was read and accepted.
  make("manager M.RM catalog=M.cat set=1 keys=2-3\nclass A id=1\npattr class 0 V QK_UINT32\n");
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(CDB_number_cmmaps, 1u);
  EXPECT_EQ(class_mgr_maps[0].first_key, 2);
  EXPECT_EQ(cdbi_class(1)->rm, nullptr);
  EXPECT_EQ(cdbi_rm(0)->rm_classkey, 1);
}

TEST_F(CdbMade, VarietyAbove64IsAnInternalError) {
  // 65 is the first variety past the limit. The generator and assembler accept it, so the refusal
  // has to come from the loader.
  make(
      "manager M.RM catalog=M.cat set=1 keys=1-1\nclass A id=1\npattr resource 0 V QK_UINT32 "
      "var=1-65\n");
  cdb_failure f{};
  EXPECT_EQ(load(&f, false), -1);
  EXPECT_EQ(f.rec.row, 4);
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.rec.text, "variety above 64");
}

TEST_F(CdbMade, ClassHookSeesEveryClass) {
  make("manager M.RM catalog=M.cat set=1 keys=1-1\nclass A id=1\nclass B id=5\n");
  // Static so that the lambda can reach it without a capture. It is cleared because it would keep
  // its contents if the test ran again in the same process.
  static std::vector<uint16_t> seen;
  seen.clear();
  cdb_set_class_init_hook([](rsrc_class_ctrl* c) { seen.push_back(c->class_id); });
  EXPECT_EQ(load(nullptr, false), 0);
  // TearDown resets the other hooks but not this one, so it is removed here or it would run for
  // the loads of later tests.
  cdb_set_class_init_hook(nullptr);
  // The hook is called once for each of the two classes, and nothing is reported for the unused
  // ids 2 to 4 between them.
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 5}));
}

}  // namespace
