// ZOV.Program on the framework: definitions, undefinitions, implicit programs of match sets,
// the Processes value and a restart from the registry.
#include "rm/host/program/program_rcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;
using Ids = std::vector<long long>;

const RMClassEntry kClasses[] = {{"ZOV.Program", 21}, {nullptr, 0}};

// Stands in for the host program's services. Conversions return plain copies from strdup, so text
// is the same in both code sets, and armed timers collect in `sched`, where a test can count them.
class Services : public hr_host::HostServices {
 public:
  RMSchedule sched;
  RMSchedule* hostScheduler() override { return &sched; }
  int convUtf8ToSys(const char* in, char** out) override {
    *out = strdup(in);
    return 0;
  }
  int convSysToUtf8(const char* in, char** out) override {
    *out = strdup(in);
    return 0;
  }
};

struct Rmcp : RMRmcp {
  Rmcp() : RMRmcp("ZOV.HostRM", 1, kClasses, 2, 0) {}
  // Cleans up here, while the derived object still exists; in the base destructor virtual calls
  // would no longer reach it.
  ~Rmcp() override { cleanup(); }
};

// Responses get a sender that does nothing, so their results stay in the response object for the
// test to read.
auto noSend = [](RMResponse&, bool) {};

// Makes a text attribute without copying: the value points at the caller's characters, which must
// outlive the call it is passed to.
talm_rmf::rm_attribute_value text(int id, const char* t) {
  rm_attribute_value v{id, QK_CHAR_PTR, {}};
  v.rm_value.ptr_char = const_cast<char*>(t);
  return v;
}

// A null array and an empty one both give an empty list.
Ids ids(const qk_array_t* a) {
  Ids v;
  if (a)
    for (uint32_t i = 0; i < a->count; i++) v.push_back(a->elements[i].val_int64);
  return v;
}

// Gives 0 for a null error, so a test can compare success and failure as plain numbers.
uint32_t errorId(const cu_error_t* e) { return e ? uint32_t(e->cu_error_id) : 0; }

// Runs the program class under a manager of its own for each test. Requests are called directly on
// `rccp` and their answers read from the response objects; timer callbacks and connection changes
// happen only when a test makes them.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // Children still running are killed and reaped, so none outlives its test.
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    rmcp.reset();
  }
  void start() {
    rmcp = std::make_unique<Rmcp>();
    // The fixture does not delete `rccp`; it is replaced whenever start() makes a new manager.
    rccp = new ProgramRccp("ZOV.Program", RM_OBJECT_TYPE_DEFAULT, rmcp.get(), &services);
  }
  void restart() {
    // The old manager must go first. The assignment in start() alone would build the new one while
    // the old one still existed. Program pointers taken before a restart are invalid after it;
    // handles can still be looked up.
    rmcp.reset();
    start();
  }
  // Defines a client program; its handle.
  qk_resource_handle_t define(std::vector<rm_attribute_value> v, uint32_t* error = nullptr) {
    RMDefineResourceResponse r(0, "", noSend);
    rccp->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    if (error) *error = errorId(r.error());
    return r.handle();
  }
  // Null when no program has this handle, which the tests use to check a removal.
  ProgramRcp* program(const qk_resource_handle_t& h) {
    return static_cast<ProgramRcp*>(rccp->findRcpByHandle(&h));
  }
  std::vector<qk_resource_handle_t> enumerate() {
    RMEnumResourcesResponse r(0, "", noSend);
    rccp->enumerateResources(&r);
    return r.handles();
  }
  // Starts a match set; the handles it answers (or the error id).
  std::vector<qk_resource_handle_t> matchSet(const char* sel, unsigned long long id,
                                             uint32_t* error = nullptr) {
    RMEnumResourcesResponse r(0, "", noSend);
    // The call takes a writable string, so it gets a copy and not the literal.
    std::string s = sel;
    rccp->startMonitoringMatchSet(&r, s.data(), id, RM_MATCH_SET_MODE_2);
    EXPECT_TRUE(r.isDone());
    if (error) *error = errorId(r.error());
    return r.handles();
  }
  uint32_t stopMatchSet(unsigned long long id) {
    RMSimpleResponse r(0, "", noSend);
    rccp->stopMonitoringMatchSet(&r, id);
    EXPECT_TRUE(r.isDone());
    return errorId(r.error());
  }
  // Reads one column of the stored row and not the object in memory, so a test can check what was
  // written to the table. Text comes back as the result, with null read as empty; a 32-bit number
  // comes back through `word`.
  std::string column(const qk_resource_handle_t& h, const char* name, qk_data_type_t type,
                     uint32_t* word = nullptr) {
    RMColumn c{name, type, {}};
    rccp->getResourceTable()->getValuesByKey(&h, &c, 1);
    // The text is copied before cu_free_value_1 releases the column's value.
    std::string s = type == QK_CHAR_PTR && c.value.ptr_char ? c.value.ptr_char : "";
    if (word) *word = c.value.val_uint32;
    cu_free_value_1(type, &c.value);
    return s;
  }
  // A process of a copy of sleep under a name of this test's own.
  pid_t spawn() {
    if (exe.empty()) {
      // At most seven characters, such as "hp12345", which fits the kernel's limit of 15 for a
      // process name; a longer name would be cut and not match below.
      exeName = "hp" + std::to_string(getpid() % 100000);
      exe = root.dir() + "/" + exeName;
      std::ifstream in("/bin/sleep", std::ios::binary);
      std::ofstream out(exe, std::ios::binary);
      out << in.rdbuf();
      // The copy must be closed before it is run, since Linux refuses to execute a file that is
      // open for writing.
      out.close();
      chmod(exe.c_str(), 0755);
    }
    pid_t p = fork();
    if (p == 0) {
      execl(exe.c_str(), exeName.c_str(), "30", nullptr);
      // If the exec fails, the child leaves at once without running the test program's exit
      // handlers.
      _exit(127);
    }
    children.push_back(p);
    // Until its exec the child still carries the test program's name, so this waits up to 500
    // times 2 ms, about a second, for the new name to show. After that it goes on without an
    // error.
    for (int i = 0; i < 500; i++) {
      cu_proc_info_t e;
      if (cu_get_proc_info_1(&e, p) == 1 && exeName == e.comm) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p;
  }

  qk::testing::TempRoot root;
  Services services;
  std::unique_ptr<Rmcp> rmcp;
  ProgramRccp* rccp = nullptr;
  std::string exe, exeName;
  std::vector<pid_t> children;
};

TEST_F(Programs, DefineStoresTheRowAndUndefineRemovesIt) {
  // Starts at 1 so that the 0 expected below must come from the call.
  uint32_t err = 1;
  qk_resource_handle_t h =
      define({text(hr_program::kName, "sl"), text(hr_program::kProgramName, "sleep"),
              text(hr_program::kFilter, "user == 'root'")},
             &err);
  ASSERT_EQ(err, 0u);
  ProgramRcp* p = program(h);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->programName(), "sleep");
  EXPECT_STREQ(p->filter(), "user == 'root'");
  EXPECT_EQ(p->origin(), 1u);
  EXPECT_EQ(column(h, "Name", QK_CHAR_PTR), "sl");
  // Both start at 7, a value the row does not hold, so a read that leaves them alone would be
  // noticed.
  uint32_t origin = 7, variety = 7;
  column(h, "Origin", QK_UINT32, &origin);
  column(h, "Variety", QK_UINT32, &variety);
  EXPECT_EQ(origin, 1u);
  EXPECT_EQ(variety, 1u);
  RMColumn nodes{"NodeIDs", QK_UINT64_ARRAY, {}};
  rccp->getResourceTable()->getValuesByKey(&h, &nodes, 1);
  ASSERT_NE(nodes.value.ptr_array, nullptr);
  ASSERT_EQ(nodes.value.ptr_array->count, 1u);
  EXPECT_EQ(nodes.value.ptr_array->elements[0].val_uint64, rmcp->getNodeId());
  cu_free_value_1(QK_UINT64_ARRAY, &nodes.value);
  EXPECT_EQ(enumerate().size(), 1u);

  RMUndefineResourcesResponse u(0, "", noSend);
  // The same handle twice: the first entry removes the program, the second no longer finds it and
  // gets its own error.
  qk_resource_handle_t hs[2] = {h, h};
  rccp->undefineResources(&u, nullptr, hs, 2);
  ASSERT_EQ(u.entries().size(), 2u);
  EXPECT_EQ(u.entries()[0].error.get(), nullptr);
  EXPECT_EQ(errorId(u.entries()[1].error.get()), 0x10008u);
  EXPECT_TRUE(enumerate().empty());
  EXPECT_EQ(program(h), nullptr);
}

TEST_F(Programs, RefusedDefinitionsLeaveNothing) {
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> attrs;
    uint32_t error;
  };
  const Case cases[] = {
      {"no ProgramName", {text(hr_program::kName, "n")}, 0x18006},
      {"filter that does not compile",
       {text(hr_program::kName, "n"), text(hr_program::kProgramName, "p"),
        text(hr_program::kFilter, "user ==")},
       1},  // the compiler's error: any id but 0
      {"filter naming an unknown variable",
       {text(hr_program::kName, "n"), text(hr_program::kProgramName, "p"),
        text(hr_program::kFilter, "group == 'x'")},
       1},
  };
  for (const Case& c : cases) {
    uint32_t err = 0;
    // The request takes writable values, so each case passes a copy of its constant list.
    std::vector<rm_attribute_value> a = c.attrs;
    RMDefineResourceResponse r(0, "", noSend);
    try {
      rccp->defineResource(&r, nullptr, a.data(), unsigned(a.size()));
      err = errorId(r.error());
    } catch (const std::exception& e) {
      // The framework answers a throwing definition with the mapped error.
      cu_error_t* pkg = RMMapExceptionToError(e);
      err = errorId(pkg);
      // The mapped error belongs to the test and is released once its id has been read.
      cu_rel_error_1(pkg);
    }
    if (c.error == 1)
      EXPECT_NE(err, 0u) << c.what;
    else
      EXPECT_EQ(err, c.error) << c.what;
    // A refusal must not leave a half-made program behind, whether it came as an error or as an
    // exception.
    EXPECT_TRUE(enumerate().empty()) << c.what;
  }
}

TEST_F(Programs, EveryAttributeIsReadOnly) {
  // Attributes are given by number here and below: 0 is the name, 4 the program name and 5 the
  // filter.
  qk_resource_handle_t h = define({text(0, "n"), text(4, "p")});
  RMAttributeIdResponse r(0, "", noSend);
  // Attribute 0 comes twice. The first time it is refused as read-only, the second time as a
  // repeat within one request, which has a different error id.
  rm_attribute_value v[3] = {text(0, "m"), text(5, "user=='x'"), text(0, "again")};
  program(h)->setAttributeValues(&r, v, 3);
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(errorId(r.entries()[0].error.get()), 0x10005u);
  EXPECT_EQ(r.entries()[0].error.get()->cu_msg_num, 5);
  EXPECT_EQ(errorId(r.entries()[1].error.get()), 0x10005u);
  EXPECT_EQ(errorId(r.entries()[2].error.get()), 0x18004u);
  EXPECT_EQ(column(h, "Name", QK_CHAR_PTR), "n");
}

TEST_F(Programs, MatchSetDefinesCountsAndRemovesAnImplicitProgram) {
  // With the connection restored, the last stop removes an implicit program at once; before that
  // it would be kept.
  rccp->connectionChanged(RM_CONNECTION_RESTORED);
  std::vector<qk_resource_handle_t> a = matchSet("ProgramName == 'xprog'", 1);
  ASSERT_EQ(a.size(), 1u);
  ProgramRcp* p = program(a[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->origin(), 0u);
  // An implicit program takes the whole selection string as its name.
  EXPECT_EQ(column(a[0], "Name", QK_CHAR_PTR), "ProgramName == 'xprog'");
  EXPECT_EQ(column(a[0], "Filter", QK_CHAR_PTR), "");
  EXPECT_EQ(p->refCount(), 1);

  // The operands are swapped, but the meaning is the same, so the existing program is shared and
  // its count goes from 1 to 2.
  std::vector<qk_resource_handle_t> b = matchSet("'xprog' == ProgramName", 2);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&a[0], &b[0]));
  EXPECT_EQ(p->refCount(), 2);
  EXPECT_EQ(enumerate().size(), 1u);

  // A client cannot undefine it.
  RMUndefineResourcesResponse u(0, "", noSend);
  rccp->undefineResources(&u, nullptr, &a[0], 1);
  // Refused because the program's origin is 0, made by a match set; a program a client defined has
  // origin 1 and can be undefined.
  EXPECT_EQ(errorId(u.entries()[0].error.get()), 0x1000du);

  // The first stop takes the count from 2 to 1 and the program stays; the second takes it to 0 and
  // the program and both match set records are gone.
  EXPECT_EQ(stopMatchSet(1), 0u);
  EXPECT_EQ(enumerate().size(), 1u);
  EXPECT_EQ(stopMatchSet(2), 0u);
  EXPECT_TRUE(enumerate().empty());
  EXPECT_EQ(rccp->matchSetCount(), 0u);
  // An id without a record goes to the framework's own handling.
  EXPECT_EQ(stopMatchSet(99), 0u);
}

TEST_F(Programs, FilterFormAndFormsThatDefineNothing) {
  rccp->connectionChanged(RM_CONNECTION_RESTORED);
  std::vector<qk_resource_handle_t> f =
      matchSet("ProgramName == 'x' && Filter == 'user == \"root\"'", 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(column(f[0], "Name", QK_CHAR_PTR),
            "ProgramName == 'x' && Filter == 'user == \"root\"'");
  EXPECT_STREQ(program(f[0])->filter(), "user == \"root\"");
  // The plain form with the same name is another program.
  std::vector<qk_resource_handle_t> plain = matchSet("ProgramName == 'x'", 2);
  ASSERT_EQ(plain.size(), 1u);
  // Programs are told apart by name and filter together, so the same program name without a filter
  // gives a second resource.
  EXPECT_FALSE(cu_rsrcs_are_same_1(&f[0], &plain[0]));
  EXPECT_EQ(enumerate().size(), 2u);
  // Forms of the framework's own: the current members, nothing defined.
  for (const char* sel : {"ProgramName == 'x' && Filter == ''", "ProgramName != 'x'",
                          "Name == 'ProgramName == ''x'''"}) {
    // Id 3 can be used again each time because these selections leave no match set record, as the
    // count of 2 at the end shows.
    matchSet(sel, 3);
    EXPECT_EQ(enumerate().size(), 2u) << sel;
  }
  EXPECT_EQ(rccp->matchSetCount(), 2u);
}

TEST_F(Programs, UnusedImplicitProgramsGoWhenTheConnectionIsRestored) {
  // The connection is up but not yet restored, so match sets that clients still hold may not all
  // have been started again.
  rccp->connectionChanged(RM_CONNECTION_UP);
  std::vector<qk_resource_handle_t> a = matchSet("ProgramName == 'one'", 1);
  matchSet("ProgramName == 'two'", 2);
  qk_resource_handle_t mine = define({text(0, "mine"), text(4, "three")});
  // Not restored yet: a stop keeps the program.
  stopMatchSet(1);
  EXPECT_EQ(enumerate().size(), 3u);
  // Restoring sweeps the implicit programs with no match set: 'one' goes, 'two' is held by set 2,
  // and 'mine' stays because a client defined it.
  rccp->connectionChanged(RM_CONNECTION_RESTORED);
  std::vector<qk_resource_handle_t> left = enumerate();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(program(a[0]), nullptr);
  EXPECT_NE(program(mine), nullptr);
}

TEST_F(Programs, ProcessesFollowTheProgramsProcesses) {
  // Started before monitoring begins, so the first value must already contain this process.
  pid_t first = spawn();
  qk_resource_handle_t h = define({text(0, "p"), text(4, exeName.c_str())});
  ProgramRcp* p = program(h);
  RMAttributeValueResponse start(0, "", noSend);
  rm_monitoring_data mon[2] = {{1, 0}, {2, 0}};
  p->startMonitoringResourceAttrs(&start, mon, 2);
  ASSERT_TRUE(start.isDone());
  ASSERT_EQ(start.entries().size(), 2u);
  // The two entries may come in either order, so the one for attribute 1 is looked up by its id.
  const RMValueCopy& first_value =
      start.entries()[1].id == 1 ? start.entries()[1] : start.entries()[0];
  ASSERT_EQ(first_value.id, 1);
  ASSERT_EQ(first_value.type, QK_SD_PTR);
  const qk_structured_data_t* sd = first_value.value.ptr_sd;
  // One running process gives the counts 1 and 0, then the list holding its pid and an empty list.
  ASSERT_EQ(sd->count, 4u);
  EXPECT_EQ(sd->elements[0].value.val_int32, 1);
  EXPECT_EQ(sd->elements[1].value.val_int32, 0);
  EXPECT_EQ(ids(sd->elements[2].value.ptr_array), (Ids{first}));
  EXPECT_TRUE(ids(sd->elements[3].value.ptr_array).empty());
  EXPECT_EQ(rccp->watch().monitoredPrograms(), 1);
  // One timer looks for new processes, the other for ended ones.
  EXPECT_EQ(services.sched.pendingCount(), 2u);

  // The check-new timer finds a second process; the detect-dead timer notices the first end.
  pid_t second = spawn();
  // The callback tells its two timers apart by the number behind the pointer; calling it directly
  // avoids waiting for them to fall due.
  int checkNew = 1, detectDead = 2;
  rccp->callback(&checkNew);
  Ids both{first, second};
  // currentList() is in ascending order, while a newer process can have a lower pid once pids wrap
  // around.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(p->currentList()), both);
  kill(first, SIGKILL);
  // Until it is reaped, a killed child stays in the process table as a zombie and could still be
  // found under its pid.
  waitpid(first, nullptr, 0);
  // Already reaped, so TearDown must not signal this pid, which the system may have given to
  // another process.
  std::erase(children, first);
  rccp->callback(&detectDead);
  EXPECT_EQ(ids(p->currentList()), (Ids{second}));
  EXPECT_EQ(services.sched.pendingCount(), 2u);  // one of each kind, armed again

  RMAttributeIdResponse stop(0, "", noSend);
  // Only attribute 1 is stopped. Attribute 2 was started as well, yet the watch ends and the
  // program's pids are dropped, so attribute 1 alone keeps it going.
  int off[1] = {1};
  p->stopMonitoringResourceAttrs(&stop, off, 1);
  EXPECT_EQ(rccp->watch().monitoredPrograms(), 0);
  EXPECT_EQ(p->pidCount(), 0u);
  // The timers run out: nothing is monitored, so they are not armed again.
  rccp->callback(&checkNew);
  rccp->callback(&detectDead);
}

// A program can be undefined while still monitored, without a stop first. The watch must then drop
// both the program and its process entries.
TEST_F(Programs, UndefiningAMonitoredProgramEndsItsWatch) {
  spawn();
  qk_resource_handle_t h = define({text(0, "p"), text(4, exeName.c_str())});
  RMAttributeValueResponse start(0, "", noSend);
  rm_monitoring_data mon[1] = {{1, 0}};
  program(h)->startMonitoringResourceAttrs(&start, mon, 1);
  EXPECT_EQ(rccp->watch().monitoredPrograms(), 1);
  RMUndefineResourcesResponse u(0, "", noSend);
  rccp->undefineResources(&u, nullptr, &h, 1);
  EXPECT_EQ(rccp->watch().monitoredPrograms(), 0);
  EXPECT_EQ(rccp->watch().procCount(), 0u);
}

TEST_F(Programs, ProgramsSurviveARestart) {
  rccp->connectionChanged(RM_CONNECTION_RESTORED);
  // One program of each origin, so the restart has to bring back both kinds.
  qk_resource_handle_t mine = define({text(0, "mine"), text(4, "a"), text(5, "exec == 1")});
  std::vector<qk_resource_handle_t> imp = matchSet("ProgramName == 'b'", 1);
  restart();
  ASSERT_EQ(enumerate().size(), 2u);
  // The handle from before the restart still finds the program, with its origin and filter read
  // back from the stored row.
  ProgramRcp* m = program(mine);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->origin(), 1u);
  EXPECT_STREQ(m->filter(), "exec == 1");
  ProgramRcp* i = program(imp[0]);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->origin(), 0u);
  // The count of match sets is not carried over: it was 1 before the restart and begins again at
  // 0.
  EXPECT_EQ(i->refCount(), 0);
  // Nothing holds the implicit one after the restart: the restored connection removes it.
  rccp->connectionChanged(RM_CONNECTION_RESTORED);
  // Only the program the client defined is left.
  EXPECT_EQ(enumerate().size(), 1u);
}

}  // namespace
