// ZOV.HostPublic on the framework: the class's one resource, the key refresh at queries and
// while ConfigChanged is monitored, a removed and a locked key file, and a restart.
#include "rm/host/hostpublic/hostpublic_rcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "rm/host/hostpublic/hostpublic_init.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

const RMClassEntry kClasses[] = {{"ZOV.HostPublic", 26}, {nullptr, 0}};

class Services : public hr_host::HostServices {
 public:
  RMSchedule sched;
  RMSchedule* hostScheduler() override { return &sched; }
  int convUtf8ToSys(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
  int convSysToUtf8(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
};

struct Rmcp : RMRmcp {
  Rmcp() : RMRmcp("ZOV.HostRM", 1, kClasses, 2, 0) {}
  ~Rmcp() override { cleanup(); }
};

auto noSend = [](RMResponse&, bool) {};

struct Key {
  std::string type, hex;
  std::vector<uint8_t> binary;
  bool typeNull = false, hexNull = false;
};

class HostPublic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
    newKeys();
    start();
  }
  void TearDown() override { rmcp.reset(); }
  void start() {
    rmcp = std::make_unique<Rmcp>();
    rccp = static_cast<HostPublicRccp*>(hr_init::initHostPublic(
        const_cast<char*>("ZOV.HostPublic"), RM_OBJECT_TYPE_DEFAULT, rmcp.get(), &services));
  }
  void newKeys() {
    sec_buffer_s *pvt = nullptr, *pub = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2002, &pvt, &pub), 0);
    ASSERT_EQ(sec_store_localhost_keys(pvt, pub), 0);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  std::string printed() {
    char *hex = nullptr, *method = nullptr;
    EXPECT_EQ(sec_print_localhost_token(&hex, &method), 0);
    std::string s = hex ? hex : "";
    free(hex);
    free(method);
    return s;
  }
  qk_resource_handle_t handle() {
    RMEnumResourcesResponse r(0, "", noSend);
    rccp->enumerateResources(&r);
    EXPECT_EQ(r.handles().size(), 1u);
    return r.handles().empty() ? qk_resource_handle_t{} : r.handles()[0];
  }
  HostPublicRcp* rcp() {
    qk_resource_handle_t h = handle();
    return dynamic_cast<HostPublicRcp*>(rccp->findRcpByHandle(&h));
  }
  static Key keyOf(const qk_structured_data_t* sd, const qk_binary_t* bin) {
    Key k;
    k.typeNull = !sd->elements[0].value.ptr_char;
    k.hexNull = !sd->elements[1].value.ptr_char;
    if (!k.typeNull) k.type = sd->elements[0].value.ptr_char;
    if (!k.hexNull) k.hex = sd->elements[1].value.ptr_char;
    k.binary.assign(bin->data, bin->data + bin->length);
    return k;
  }
  // The stored row.
  Key stored() {
    qk_resource_handle_t h = handle();
    RMColumn c[2] = {{"PublicKey", QK_SD_PTR, {}}, {"PublicKeyBinary", QK_BINARY_PTR, {}}};
    rccp->getResourceTable()->getValuesByKey(&h, c, 2);
    Key k = keyOf(c[0].value.ptr_sd, c[1].value.ptr_binary);
    cu_free_value_1(QK_SD_PTR, &c[0].value);
    cu_free_value_1(QK_BINARY_PTR, &c[1].value);
    return k;
  }
  // A query of both key attributes; the error id of each entry (0: a value).
  Key query(std::vector<uint32_t>* errors = nullptr) {
    RMAttributeValueResponse r(0, "", noSend);
    int ids[2] = {hr_hostpublic::kPublicKey, hr_hostpublic::kPublicKeyBinary};
    rcp()->getAttributeValues(&r, ids, 2);
    EXPECT_TRUE(r.isDone());
    Key k;
    const qk_structured_data_t* sd = nullptr;
    const qk_binary_t* bin = nullptr;
    for (const RMValueCopy& e : r.entries()) {
      if (errors) errors->push_back(e.error.get() ? uint32_t(e.error.get()->cu_error_id) : 0);
      if (e.error.get()) continue;
      if (e.id == hr_hostpublic::kPublicKey) sd = e.value.ptr_sd;
      if (e.id == hr_hostpublic::kPublicKeyBinary) bin = e.value.ptr_binary;
    }
    if (sd && bin) k = keyOf(sd, bin);
    return k;
  }

  qk::testing::TempRoot root;
  Services services;
  std::unique_ptr<Rmcp> rmcp;
  HostPublicRccp* rccp = nullptr;
};

TEST_F(HostPublic, TheResourceStartsEmptyAndAQueryShowsTheKey) {
  Key s = stored();
  EXPECT_TRUE(s.binary.empty());
  EXPECT_FALSE(s.typeNull);
  EXPECT_EQ(s.type, "");
  EXPECT_EQ(s.hex, "");

  Key k = query();
  EXPECT_EQ(k.type, "rsa1024");
  EXPECT_EQ(k.hex, printed());
  ASSERT_GT(k.binary.size(), 8u);
  const uint8_t head[8] = {0xC5, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x20, 0x02};
  EXPECT_EQ(memcmp(k.binary.data(), head, 8), 0);
  EXPECT_EQ(k.hex.size(), 2 * (k.binary.size() - 8));
  EXPECT_EQ(stored().binary, k.binary);

  // Unchanged key: the registry is not written again.
  long before = rccp->getResourceTable()->getChangeCounter();
  query();
  EXPECT_EQ(rccp->getResourceTable()->getChangeCounter(), before);
}

TEST_F(HostPublic, NewKeyAndRemovedKeyFile) {
  Key a = query();
  newKeys();
  Key b = query();
  EXPECT_NE(a.binary, b.binary);
  EXPECT_EQ(b.hex, printed());

  unlink(qk::path("/var/qk/cfg/qk_has.pkf").c_str());
  Key none = query();
  EXPECT_TRUE(none.binary.empty());
  EXPECT_TRUE(none.typeNull);
  EXPECT_TRUE(none.hexNull);
  long before = rccp->getResourceTable()->getChangeCounter();
  query();
  EXPECT_EQ(rccp->getResourceTable()->getChangeCounter(), before);
  newKeys();
  EXPECT_EQ(query().hex, printed());
}

TEST_F(HostPublic, LockedKeyFileFailsEveryAttributeOfTheQuery) {
  query();
  Key before = stored();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(qk::path("/var/qk/cfg/qk_has.pkf").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::vector<uint32_t> errors;
  query(&errors);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0], 0u);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_EQ(stored().binary, before.binary);
}

TEST_F(HostPublic, MonitoringConfigChangedRunsTheCycle) {
  HostPublicRcp* r = rcp();
  ASSERT_NE(r, nullptr);
  RMAttributeValueResponse on(0, "", noSend);
  rm_monitoring_data mon[1] = {{0, 0}};
  r->startMonitoringResourceAttrs(&on, mon, 1);
  EXPECT_TRUE(on.isDone());
  // The key is checked at once, and one run is queued.
  EXPECT_EQ(stored().hex, printed());
  EXPECT_TRUE(r->cycleRunning());
  EXPECT_EQ(services.sched.pendingCount(), 1u);
  ASSERT_FALSE(on.entries().empty());
  EXPECT_EQ(on.entries()[0].id, 0);
  EXPECT_EQ(on.entries()[0].value.val_uint32, 0u);
  // A second start queues no second run.
  r->startMonitoring(0, 0);
  EXPECT_EQ(services.sched.pendingCount(), 1u);
  // A run: a new key is published and the next run queued.
  newKeys();
  HostPublicRcp::stubUpdateKey(r);
  EXPECT_EQ(stored().hex, printed());
  EXPECT_EQ(services.sched.pendingCount(), 1u);

  RMAttributeIdResponse off(0, "", noSend);
  int ids[1] = {0};
  r->stopMonitoringResourceAttrs(&off, ids, 1);
  EXPECT_FALSE(r->cycleRunning());
  EXPECT_EQ(services.sched.pendingCount(), 0u);
  // Other ids start nothing.
  r->startMonitoring(3, 0);
  EXPECT_EQ(services.sched.pendingCount(), 0u);
}

TEST_F(HostPublic, RestartKeepsTheOneResource) {
  qk_resource_handle_t h = handle();
  query();
  rmcp.reset();
  start();
  qk_resource_handle_t again = handle();
  EXPECT_EQ(memcmp(&h, &again, sizeof h), 0);
  EXPECT_EQ(stored().hex, printed());
  RMSimpleResponse r(0, "", noSend);
  rccp->refreshConfig(&r);
  EXPECT_TRUE(r.isDone());
  EXPECT_EQ(r.error(), nullptr);
}

}  // namespace
