// Tie-breaker device modules: the device-information parser, the tokenizer's limits, the
// built-in modules' answers, the SCSI module without a matching device (init succeeds, every
// reserve is denied, release holds nothing) or without a complete address (2632-106), and the
// SCSI module against a stand-in shared disk: reserve, conflict, time-out, heartbeat, release.
#include "rm/config/tiebreaker/tb_module.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "common/qk/path.h"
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

// ---- the SCSI module against a stand-in shared disk ------------------------------------------

// SCSI generic devices as the driver shows them, shared by "nodes": each open belongs to the node
// the test names as the current one, and a RESERVE(10) is held by the node that made it until
// that node releases it (closing a descriptor does not release). Devices live at paths under
// the test's root.
struct SharedDisks {
  struct Disk {
    sg_scsi_id addr{};
    int holder = 0;  // node holding the reservation, 0 none
    // What the next commands meet: 0 as asked; else a host adapter time-out, a failing
    // ioctl, or a check condition.
    enum { kNormal, kTimeout, kIoctlFails, kCheckCondition } mode = kNormal;
    int reserves = 0, releases = 0;
  };
  std::map<std::string, Disk> disks;
  std::map<int, std::pair<std::string, int>> open;  // descriptor -> disk path, node
  int node = 1;
  int next_fd = 1000;
  std::string bad;  // the first malformed command seen

  static SharedDisks* self;
  static const tb_sg_ops ops;

  SharedDisks() {
    self = this;
    tb_sg = &ops;
  }
  ~SharedDisks() {
    tb_sg = &tb_sg_system;
    self = nullptr;
  }
  Disk& add(int n, int host, int channel, int id, int lun) {
    Disk& d = disks[qk::path("/dev/sg" + std::to_string(n))];
    d.addr.host_no = host;
    d.addr.channel = channel;
    d.addr.scsi_id = id;
    d.addr.lun = lun;
    return d;
  }
  Disk& at(int n) { return disks.at(qk::path("/dev/sg" + std::to_string(n))); }

  static int do_open(const char* path, int) {
    auto it = self->disks.find(path);
    if (it == self->disks.end()) {
      errno = ENOENT;
      return -1;
    }
    int fd = self->next_fd++;
    self->open[fd] = {path, self->node};
    return fd;
  }
  static int do_id(int fd, sg_scsi_id* out) {
    auto it = self->open.find(fd);
    if (it == self->open.end()) return errno = EBADF, -1;
    *out = self->disks[it->second.first].addr;
    return 0;
  }
  static int do_io(int fd, sg_io_hdr_t* h) {
    auto it = self->open.find(fd);
    if (it == self->open.end()) return errno = EBADF, -1;
    Disk& d = self->disks[it->second.first];
    const int who = it->second.second;
    const unsigned char op = h->cmdp ? h->cmdp[0] : 0;
    bool zeros = h->cmdp != nullptr;
    for (int i = 1; zeros && i < 10; ++i) zeros = h->cmdp[i] == 0;
    if (self->bad.empty() &&
        (h->interface_id != 'S' || h->dxfer_direction != SG_DXFER_NONE || h->cmd_len != 10 ||
         h->timeout != 60000 || !zeros || (op != 0x56 && op != 0x57)))
      self->bad = "opcode " + std::to_string(op);
    h->masked_status = h->host_status = h->driver_status = 0;
    switch (d.mode) {
      case Disk::kIoctlFails:
        return errno = EIO, -1;
      case Disk::kTimeout:
        h->host_status = 0x03;  // the adapter's command time-out
        return 0;
      case Disk::kCheckCondition:
        h->masked_status = 0x01;
        return 0;
      case Disk::kNormal:
        break;
    }
    if (op == 0x56) {
      ++d.reserves;
      if (d.holder && d.holder != who) {
        h->masked_status = 0x0c;  // RESERVATION CONFLICT
      } else {
        d.holder = who;
      }
    } else {
      ++d.releases;
      if (d.holder == who) d.holder = 0;  // another node's release leaves it held
    }
    return 0;
  }
  static int do_close(int fd) {
    if (!self->open.erase(fd)) return errno = EBADF, -1;
    return 0;
  }
};
SharedDisks* SharedDisks::self = nullptr;
const tb_sg_ops SharedDisks::ops = {SharedDisks::do_open, SharedDisks::do_id, SharedDisks::do_io,
                                    SharedDisks::do_close};

struct ScsiDisk : ::testing::Test {
  qk::testing::TempRoot root;
  SharedDisks disks;
  void* a = nullptr;
  void* b = nullptr;
  void SetUp() override {
    disks.add(0, 0, 0, 9, 0);  // another disk first: the search passes it
    disks.add(3, 1, 0, 4, 0);
  }
  void TearDown() override {
    disks.node = 1;
    if (a) {
      EXPECT_EQ(scsi_term(a), 0);
    }
    disks.node = 2;
    if (b) {
      EXPECT_EQ(scsi_term(b), 0);
    }
    EXPECT_EQ(disks.bad, "") << "a command block not as the driver wants it";
    EXPECT_TRUE(disks.open.empty()) << "every descriptor closed";
  }
  // Node n's instance for the disk at HOST=1 CHAN=0 ID=4 LUN=0 (the host number from its
  // node information).
  void* instance(int n) {
    disks.node = n;
    void* i = nullptr;
    EXPECT_EQ(scsi_init(&i, "HOST=0 CHAN=0 ID=4 LUN=0", nullptr, "HOST=1"), 0);
    return i;
  }
  static scsi_track* track(void* i) { return static_cast<scsi_track*>(i); }
};

TEST_F(ScsiDisk, ReserveConflictHeartbeatAndRelease) {
  a = instance(1);
  b = instance(2);
  EXPECT_EQ(std::string(track(a)->sgName), qk::path("/dev/sg3"));
  EXPECT_EQ(track(a)->fd, -1) << "init closes the device again";

  disks.node = 1;
  EXPECT_EQ(scsi_reserve(a), kTbGranted);
  EXPECT_EQ(track(a)->reserved, 1);
  EXPECT_EQ(disks.at(3).holder, 1);
  disks.node = 2;
  EXPECT_EQ(scsi_reserve(b), kTbDenied) << "the other node holds it";
  EXPECT_EQ(track(b)->reserved, 0);
  EXPECT_NE(scsi_reserve_hb(b), 0);
  disks.node = 1;
  EXPECT_EQ(scsi_reserve_hb(a), 0) << "the holder's heartbeat renews it";
  EXPECT_EQ(scsi_release(a), 0);
  EXPECT_EQ(track(a)->reserved, 0);
  EXPECT_EQ(disks.at(3).holder, 0);

  // Now the other node takes it, and the first one's heartbeat finds it lost.
  disks.node = 2;
  EXPECT_EQ(scsi_reserve(b), kTbGranted);
  disks.node = 1;
  EXPECT_NE(scsi_reserve_hb(a), 0);
  EXPECT_EQ(track(a)->reserved, 0);
  // Terminating the holder releases its reservation.
  disks.node = 2;
  EXPECT_EQ(scsi_term(b), 0);
  b = nullptr;
  EXPECT_EQ(disks.at(3).holder, 0);
}

// Failures that prove no other holder leave the outcome undetermined and the reservation state
// as it was; only a conflict or a missing device deny.
TEST_F(ScsiDisk, TimeOutsAndDeviceErrorsAreUndetermined) {
  a = instance(1);
  disks.node = 1;
  ASSERT_EQ(scsi_reserve(a), kTbGranted);
  struct {
    const char* what;
    int mode;
  } cases[] = {
      {"the adapter timed the command out", SharedDisks::Disk::kTimeout},
      {"the ioctl fails", SharedDisks::Disk::kIoctlFails},
      {"a check condition", SharedDisks::Disk::kCheckCondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disks.at(3).mode = decltype(disks.at(3).mode)(c.mode);
    EXPECT_EQ(scsi_reserve(a), kTbPending);
    EXPECT_EQ(track(a)->reserved, 1) << "unchanged";
    EXPECT_NE(scsi_reserve_hb(a), 0) << "a heartbeat that cannot confirm is a loss";
  }
  disks.at(3).mode = SharedDisks::Disk::kTimeout;
  EXPECT_NE(scsi_release(a), 0) << "a release that did not go through may still hold it";
  disks.at(3).mode = SharedDisks::Disk::kNormal;
  EXPECT_EQ(scsi_release(a), 0);
  // The device gone: denied, and a release finds nothing to hold.
  disks.disks.clear();
  void* gone = nullptr;
  EXPECT_EQ(scsi_init(&gone, "HOST=1 CHAN=0 ID=4 LUN=0", nullptr, nullptr), 0);
  EXPECT_EQ(scsi_reserve(gone), kTbDenied);
  EXPECT_EQ(scsi_release(gone), 0);
  EXPECT_EQ(scsi_term(gone), 0);
  disks.add(3, 1, 0, 4, 0);  // back for the tear-down's release of `a`
}

// A node that held the disk in an earlier life drops that reservation when it starts, and a
// change of address moves a held reservation to the new disk.
TEST_F(ScsiDisk, InitDropsAnEarlierReservationAndChangeMovesIt) {
  disks.at(3).holder = 1;  // node 1 held it before it restarted
  a = instance(1);
  EXPECT_EQ(disks.at(3).holder, 0);
  EXPECT_EQ(disks.at(3).releases, 1);

  disks.add(5, 1, 0, 6, 0);
  disks.node = 1;
  ASSERT_EQ(scsi_reserve(a), kTbGranted);
  EXPECT_EQ(scsi_chg(a, "HOST=1 CHAN=0 ID=6 LUN=0", nullptr, nullptr), 0);
  EXPECT_EQ(std::string(track(a)->sgName), qk::path("/dev/sg5"));
  EXPECT_EQ(disks.at(3).holder, 0) << "the old disk released";
  EXPECT_EQ(disks.at(5).holder, 1) << "the new disk reserved";
  EXPECT_EQ(track(a)->reserved, 1);
}

}  // namespace
}  // namespace configrm
