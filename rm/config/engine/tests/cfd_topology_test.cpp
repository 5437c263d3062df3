// The topology-services input files byte for byte, and the machine list built from them.
#include "rm/config/engine/cfd_topology.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

// Pins the text of each input file, then writes the files under a temporary root and builds the
// machine list from them. The builder is given only the cluster id and finds its input on disk, so
// the files must be written before it runs. The second test keeps one directory throughout, and
// each step starts from what the step before left there. Refused input comes back as an exception
// that carries the builder's messages.
TEST(ConfigRMTopology, InputFileTexts) {
  EXPECT_EQ(formatClusterInfo("dom1", "A234567890123456789012", 3),
            "CLUSTER_NAME dom1\nCLUSTER_ID A234567890123456789012\nNODE_NUMBER 3\n");
  // The regions act as bits: 1 gives TEXT, 2 and 4 together give DATA STACK, and 7 gives all
  // three. Zero is a case of its own, DEFAULT, while 8 sets none of the three bits and leaves the
  // bare keyword.
  struct Pin {
    int regions;
    const char* line;
  } pins[] = {{0, "PIN DEFAULT"},
              {1, "PIN TEXT"},
              {6, "PIN DATA STACK"},
              {7, "PIN TEXT DATA STACK"},
              {8, "PIN"}};
  for (const Pin& p : pins) {
    TopologyTuning t;
    t.tsPinnedRegions = p.regions;
    EXPECT_EQ(formatWytsInfo(12347, t),
              std::string("REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\n"
                          "FIXED_PRI -1\n") +
                  p.line + "\nLOGFILELEN -1\n");
  }
  TopologyGroup late{"CG2", 5, 2, 4, 0, 1, "", "", {{"10.1.0.1", "eth1", 1, false}}};
  TopologyGroup early{"CG1",
                      1,
                      1,
                      4,
                      0,
                      1,
                      "/usr/bin/nim",
                      "-x",
                      {{"10.0.0.1", "eth0", 1, false},
                       {"10.0.0.9", "eth9", 2, true},
                       {"10.0.0.2", "eth0", -1, false}}};
  // Its only adapter is flagged true, so nothing remains to list and the whole group is dropped,
  // header lines included.
  TopologyGroup allShared{"CG3", 0, 1, 4, 0, 1, "", "", {{"10.2.0.1", "eth2", 1, true}}};
  // The groups go in as CG2, CG3, CG1 and come out as CG1, CG2. Empty NIM values still get their
  // lines, with the space after the keyword.
  EXPECT_EQ(formatTopologyInfo({late, allShared, early}),
            "NETWORK_NAME CG1\nNETWORK_TYPE mixed\nNETWORK_FREQ 1\nNETWORK_SENS 4\n"
            "NETWORK_SRC_ROUTING 0\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC /usr/bin/nim\n"
            "NETWORK_NIM_PAR -x\nADAPTER 10.0.0.1 eth0 1 CG1\nADAPTER 10.0.0.2 eth0 -1 CG1\n"
            "NETWORK_NAME CG2\nNETWORK_TYPE mixed\nNETWORK_FREQ 2\nNETWORK_SENS 4\n"
            "NETWORK_SRC_ROUTING 0\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC \nNETWORK_NIM_PAR \n"
            "ADAPTER 10.1.0.1 eth1 1 CG2\n");
  EXPECT_EQ(formatTopologyInfo({}), "");
}

// The temporary root is in force for the code under test as well: the writer gets only the id, yet
// its files are found under root(...).
TEST(ConfigRMTopology, FilesAndBuilder) {
  qk::testing::TempRoot root;
  const std::string id = "A234567890123456789012";
  qk::make_dirs(root("/var/qk/" + id + "/cfg"), 0775);
  writeTopologyFiles(id, "dom1", 2, 12347, TopologyTuning{}, {});
  std::ifstream f(root("/var/qk/" + id + "/cfg/cluster.info"));
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "CLUSTER_NAME dom1\nCLUSTER_ID " + id + "\nNODE_NUMBER 2\n");
  struct stat st;
  EXPECT_EQ(::stat(root("/var/qk/" + id + "/cfg/topology.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "no group: an empty file";
  // The list is built in the manager from the files, as the builder program builds it.
  std::string list = runTopologyBuilder(id);
  // rfind with position 0 matches only at the start, so this pins the list's first four lines and
  // leaves the rest open.
  EXPECT_EQ(list.rfind("MACHINES 1\nCLUSTER_NAME dom1\nCLUSTER_ID " + id + "\nPORT 12347\n", 0), 0u)
      << list;
  // Input the builder refuses: status 1 and the builder's messages, as the program prints them.
  TopologyGroup slow{"CG1", 1, 99, 4, 0, 1, "", "", {{"198.18.0.1", "eth0", 1, false}}};
  // Writing accepts the period of 99; the range is checked only when the builder reads the file.
  writeTopologyFiles(id, "dom1", 2, 12347, TopologyTuning{}, {slow});
  try {
    runTopologyBuilder(id);
    FAIL() << "a period of 99 accepted";
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(e.getError()->cu_error_id, 27);
    EXPECT_EQ(e.getError()->cu_msg_num, 58);
    // The arguments are positional and each must be read through its own union member: first the
    // integer status, then the message text.
    EXPECT_EQ(e.getError()->cu_args[0].cu_arg_value.cu_arg_int, 1);
    std::string err = e.getError()->cu_args[1].cu_arg_value.cu_arg_char_str;
    EXPECT_EQ(err.rfind("qkwyts: topology.info line", 0), 0u) << err;
    EXPECT_NE(err.find("NETWORK_FREQ 99 is outside"), std::string::npos) << err;
  }
  EXPECT_NE(::stat(root("/var/qk/" + id + "/cfg/machine.new").c_str(), &st), 0) << "none left";
  ::unlink(root("/var/qk/" + id + "/cfg/wyts.info").c_str());
  EXPECT_THROW(runTopologyBuilder(id), std::exception) << "a missing input";
  // The id becomes a directory name in the files' path, so one that climbs with ../ has to be
  // refused.
  EXPECT_THROW(writeTopologyFiles("../x", "d", 1, 1, TopologyTuning{}, {}), std::exception);
}

}  // namespace
}  // namespace configrm
