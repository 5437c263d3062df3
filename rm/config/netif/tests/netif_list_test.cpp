// The local interface listing inside a network namespace of its own (veth pairs), the
// comparison of listings, the subnet of an address, and interface records read back from a
// tree.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_types.h"
#include "rm/config/netif/netif.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;

// Runs a program with its arguments (no shell); its exit status.
int run(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  // In the child. execv returns only on failure, and then _exit ends the copy at once, without
  // running the test program's exit handlers or flushing its buffers a second time.
  if (pid == 0) {
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    // The argument array has to end in a null pointer; without it execv would read past the
    // vector.
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that did not exit normally counts as 128, so it cannot pass for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// What was seen under one interface name. count goes up per record, so a name listed twice shows
// as 2 even though the other fields keep just the last record.
struct Listed {
  std::string address, netmask;
  int flags;
  unsigned variety;
  int count = 0;
};

TEST(NetIfList, InANamespaceWithVethPairs) {
  std::map<std::string, Listed> seen;
  unsigned records = 0;
  // Carries a setup error or an exception text out of the thread; it is checked after the join,
  // before anything relies on the lists.
  std::string failure;
  NetIfList* again = nullptr;
  NetIfList* first = nullptr;
  // A network namespace belongs to the thread that makes it: the listing runs on that thread,
  // and the programs it starts inherit it.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const char* ip = "/usr/sbin/ip";
    // The second address on va is in the same subnet and has its own label, so it stands for an
    // alias. vb gets an address but is not brought up, which lets the test check that a down
    // interface is listed with its up flag clear.
    std::vector<std::vector<std::string>> steps = {
        {ip, "link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {ip, "addr", "add", "192.168.3.17/24", "dev", "va"},
        {ip, "addr", "add", "192.168.3.99/24", "dev", "va", "label", "va:1"},
        {ip, "addr", "add", "10.1.2.3/16", "dev", "vb"},
        {ip, "link", "set", "va", "up"},
    };
    for (auto& s : steps)
      if (run(s) != 0) {
        failure = "step failed: " + s[1] + " " + s[2] + " " + s.back();
        return;
      }
    // An exception that left the thread function would end the whole process through
    // std::terminate, so it is turned into a message here.
    try {
      NetworkInterfaceRccp::getNetIfList(&first, nullptr);
      for (NetIfList* r = first; r; r = r->next) {
        ++records;
        // The lookup creates a missing entry with count 0, so the increment below makes it 1 on
        // first sight.
        Listed& l = seen[r->name];
        l.address = r->address, l.netmask = r->netmask, l.flags = r->flags;
        l.variety = netIfVariety(r);
        ++l.count;
        EXPECT_EQ(r->family, 2u);
        EXPECT_EQ(r->deviceName, nullptr);
        EXPECT_EQ(r->adapterId, -1);
      }
      // Taken with nothing changed in between, to give an independent list that must compare equal
      // to the first.
      NetworkInterfaceRccp::getNetIfList(&again, nullptr);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  t.join();
  ASSERT_EQ(failure, "");
  ASSERT_EQ(seen.count("va"), 1u);
  EXPECT_EQ(seen["va"].count, 1) << "the alias va:1 is not listed";
  EXPECT_EQ(seen["va"].address, "192.168.3.17") << "the primary address";
  EXPECT_EQ(seen["va"].netmask, "255.255.255.0");
  EXPECT_TRUE(seen["va"].flags & kIffUp);
  EXPECT_EQ(seen["va"].variety, 1u);
  ASSERT_EQ(seen.count("vb"), 1u);
  EXPECT_EQ(seen["vb"].address, "10.1.2.3");
  EXPECT_EQ(seen["vb"].netmask, "255.255.0.0");
  EXPECT_FALSE(seen["vb"].flags & kIffUp);
  EXPECT_EQ(seen.count("va:1"), 0u);
  // Equal numbers of records and distinct names mean that no interface was listed twice.
  EXPECT_EQ(records, seen.size());

  // The same interfaces compare equal in any order; a flag differing does not.
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(first, again), 0);
  NetIfList* reversed = nullptr;
  // Reverses the list in place by moving its nodes. again ends up null and reversed holds the
  // nodes, so reversed is the one to free at the end.
  while (again) {
    NetIfList* n = again->next;
    again->next = reversed;
    reversed = again;
    again = n;
  }
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(first, reversed), 0);
  // Exclusive-or flips the bit whatever its state was, so the copy is certain to differ from the
  // first list.
  for (NetIfList* r = reversed; r; r = r->next)
    if (std::strcmp(r->name, "va") == 0) r->flags ^= kIffRunning;
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(first, reversed), 1);
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(first->next, reversed), 1) << "counts differ";
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(nullptr, nullptr), 0);
  NetworkInterfaceRccp::freeNetIfList(first);
  NetworkInterfaceRccp::freeNetIfList(reversed);
  NetworkInterfaceRccp::freeNetIfList(nullptr);
}

TEST(NetIfList, SubnetOfAnAddress) {
  struct Case {
    const char* address;
    const char* mask;
    int rc;
    const char* subnet;
  } cases[] = {
      {"192.168.3.17", "255.255.255.0", 0, "192.168.3.0"},
      {"10.1.2.3", "255.255.0.0", 0, "10.1.0.0"},
      {"192.168.3.17", "", -1, ""},
      {"", "255.255.255.0", -1, ""},
      {"192.168.3.x", "255.255.255.0", -1, ""},
      {"fe80::1:2", "ffff:ffff:ffff:ffff::", 0, "fe80::"},
      {"fe80::zz", "ffff::", -2, ""},
      {"fe80::1", "bad", -1, ""},
  };
  for (const Case& c : cases) {
    // 46 bytes hold the longest IPv6 text form with its terminator.
    char out[46];
    // Filled with x and left unterminated, so the empty text expected on failure can only come
    // from the function writing it.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(NetworkInterfaceRccp::computeSubnetId(c.address, c.mask, out), c.rc) << c.address;
    EXPECT_STREQ(out, c.subnet) << c.address << " " << c.mask;
  }
}

TEST(NetIfInfo, RecordsBuiltAndReadFromATree) {
  qk::testing::TempRoot root;
  // Variety 1 with a destination given: the address must be dropped. The null device name must
  // stay null and not turn into an empty text.
  NetIfInfo* r =
      NetworkInterfaceRccp::allocNetIfInfo("eth0", 1, nullptr, 7, 1, "10.0.0.1", "255.0.0.0",
                                           "10.0.0.0", "10.0.0.2", nullptr, "CG1", 1, 0, -1, 0);
  EXPECT_EQ(r->DstAddress, nullptr) << "a destination only for point-to-point";
  EXPECT_EQ(r->DeviceName, nullptr);
  EXPECT_STREQ(r->CommGroup, "CG1");
  // Variety 2 keeps the destination. Its device name and group are empty texts, which are copied
  // to the heap and have to be freed like the rest.
  NetIfInfo* p =
      NetworkInterfaceRccp::allocNetIfInfo("ptp0", 0, nullptr, 7, 2, "10.0.0.1", "255.0.0.0",
                                           "10.0.0.0", "10.0.0.2", "", "", 1, 0, -1, 0);
  EXPECT_STREQ(p->DstAddress, "10.0.0.2");
  // Joined by hand so that the single free below releases both records.
  r->next = p;
  NetworkInterfaceRccp::freeNetIfInfo(r);

  // A tree of the test's own and not the class's, so getNetIfInfo opens the table by its path and
  // closes it again.
  RMTree tree;
  tree.mountTree();
  RMCachedTable* t =
      RMCreateResourceTable(&tree, "/ZOV/NetworkInterface/Resources", ni::persResAttrs,
                            ni::kPersResCount, "ResourceHandle", nullptr, 0);
  tree.unmountTree();
  // Starts as a non-null junk pointer to show that the call sets the output even when there are no
  // rows.
  NetIfInfo* none = reinterpret_cast<NetIfInfo*>(1);
  NetworkInterfaceRccp::getNetIfInfo(&none, &tree, nullptr);
  EXPECT_EQ(none, nullptr) << "an empty table";
  qk_resource_handle_t h{};
  h.id[3] = 5;
  qk_value_t vh{}, vn{}, va{}, vhb{}, vv{};
  vh.ptr_rsrc_handle = &h;
  vn.ptr_char = const_cast<char*>("eth1");
  va.ptr_char = const_cast<char*>("192.168.9.1");
  // A high bit next to the low value; the record must return the stored word whole, unlike the
  // attribute that clients read.
  vhb.val_uint32 = 0x20000001;
  vv.val_uint32 = 1;
  // Five columns, given as name, type and value pointer in turn; the leading number must match the
  // triples that follow. NodeIDs is left out, which is why the node id below reads as 0.
  t->addRowV(5, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR, &vn, "IPAddress",
             QK_CHAR_PTR, &va, "HeartbeatActive", QK_UINT32, &vhb, "Variety", QK_UINT32, &vv);
  tree.closeTable(t);
  NetIfInfo* got = nullptr;
  NetworkInterfaceRccp::getNetIfInfo(&got, &tree, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->next, nullptr);
  EXPECT_STREQ(got->Name, "eth1");
  EXPECT_STREQ(got->IPAddress, "192.168.9.1");
  EXPECT_EQ(got->nodeId, 0u) << "a row without NodeIDs";
  EXPECT_EQ(got->HeartbeatActive, 0x20000001u);
  EXPECT_EQ(got->ResourceHandle.id[3], 5u);
  EXPECT_EQ(got->changeState, 0u);
  NetworkInterfaceRccp::freeNetIfInfo(got);
  // got still holds the address just freed. The call nulls it before doing anything else, so the
  // check below sees null and not the stale pointer.
  NetworkInterfaceRccp::getNetIfInfo(&got, &tree, "Name == \"nosuch\"");
  EXPECT_EQ(got, nullptr) << "a selection matching nothing";
}

}  // namespace
}  // namespace configrm
