// ZOV.AuditRMd end to end: qord in a test node, the manager, records added through the
// resource action AddRecord as the event-response manager adds them, and the commands
// showlogrec and droplogrec listing and removing them with their exact output; limits set
// through qord; monitoring of RecordsAdded and RecordsRemoved; a manager killed while it writes.
#include <algorithm>

#include "rm/audit/shell/tests/audit_node.h"

namespace {

using namespace audittest;

// The fixed part of a record line: the time of kT0 + k seconds.
std::string at(int k) {
  // Gives 18 characters with the trailing space. The seconds field is 5 + k, so at(0) ends in
  // 03:04:05 and at(4) in 03:04:09; k has to stay below 55 to remain a valid second.
  char buf[32];
  std::snprintf(buf, sizeof buf, "01/02/24 03:04:%02d ", 5 + k);
  return buf;
}
// n must be at least s.size(): the subtraction is unsigned, and a longer s would ask for an
// enormous string.
std::string pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

// The records are added out of time order (2 s, 0 s, 4 s after kT0), so the listing shows disk,
// cpu, mem while the sequence numbers follow the order of adding: cpu 1, disk 2, mem 3. The cases
// below depend on both orders.
TEST_F(AuditNode, ShowlogrecListsTheRecordsAsTheyWereAdded) {
  ermSubsystem();
  ASSERT_EQ(add(errm, kT0 + 2000000, 1, 0, {"cpu"}), "") << log();
  // The last text has a line break in it. The short listing does not show this text; the long form
  // further down does, and checks how a value of two lines is laid out.
  ASSERT_EQ(add(errm, kT0, 32, 1, {"disk", "node1", "no space\nleft"}), "");
  ASSERT_EQ(add(errm, kT0 + 4000000, 1, 0, {"mem"}), "");
  // Expected unless -x is given. A selection that matches nothing still prints this heading and
  // ends with status 0, as the case with the Time selection shows.
  const std::string head = "Time              Subsystem Category Description\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  } cases[] = {
      {{"showlogrec"},
       0,
       head + at(0) + "     ERRM Error    Error detected during monitoring for disk on node1. \n" +
           at(2) + "     ERRM Info     Monitoring of condition cpu is started successfully. \n" +
           at(4) + "     ERRM Info     Monitoring of condition mem is started successfully. \n"},
      {{"showlogrec", "-x", "-s", "Category == 1"},
       0,
       at(0) + "     ERRM Error    Error detected during monitoring for disk on node1. \n"},
      {{"showlogrec", "-s", "SequenceNumber == 3", "Time", "Message"},
       0,
       "Time              Description\n" + at(4) +
           "Monitoring of condition mem is started successfully. \n"},
      {{"showlogrec", "-s", "Time > #010100002030"}, 0, head},
      {{"showlogrec", "-S", "ERRM", "-s", "ConditionName == 'cpu'", "*"},
       0,
       "Time              Subsystem Category Id  Sequence Number    Description\n" + at(2) +
           "     ERRM Info     001 0x0000000000000001 Monitoring of condition cpu is started "
           "successfully. \n"},
      {{"showlogrec", "-n", "ERRM", "-s", "Node == 'node1'", "-x", "TemplateId"}, 0, "032 \n"},
      // No log of that subsystem: a failure, not an empty listing.
      {{"showlogrec", "-S", "NONE"}, 6, ""},
  };
  // Each failure message ends with the last argument of the command, which tells the cases apart.
  for (auto& c : cases) {
    RunResult r = cmd(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
  // The table has no column for error output, so the command of its last case is run once more to
  // check the exact message.
  RunResult none = cmd({"showlogrec", "-S", "NONE"});
  EXPECT_EQ(none.err, "2639-108 showlogrec: The specified subsystem \"NONE\" does not exist.\n");
  RunResult bad = cmd({"showlogrec", "-s", "Node == 'x'"});  // not a field of the class
  EXPECT_EQ(bad.status, 1);
  // One line, qord's message after the command's.
  EXPECT_EQ(bad.err.rfind("2639-105 showlogrec: The following error was returned from the QOR "
                          "subsystem: cu_comp_expr_1: 2613-",
                          0),
            0u)
      << bad.err;
  // Exactly one line break means that the command's own text and the message it passes on share a
  // line.
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;

  // The long form: one field per line, the template's text fields after the common ones.
  RunResult l = cmd({"showlogrec", "-l", "-s", "TemplateId == 32"});
  EXPECT_EQ(l.status, 0) << l.err;
  // Labels as wide as the widest ("Error Message") and one.
  auto line = [](const char* label, const std::string& v) {
    // "Error Message" has 13 characters, so the label column is 14 wide. The second line of a
    // value is indented by the same 14 spaces, without the "= ".
    return pad(label, 14) + "= " + v + "\n";
  };
  // Here the time carries its microseconds, the description loses its trailing space, and an empty
  // line closes the record.
  EXPECT_EQ(l.out, line("Time", "01/02/24 03:04:05 000000") + line("Subsystem", "ERRM") +
                       line("Category", "Error") +
                       line("Description", "Error detected during monitoring for disk on node1.") +
                       line("Error Message", "no space\n" + std::string(14, ' ') + "left") + "\n");
}

// The cases work on one log, one after another, so their order matters. The six records alternate
// between category 0 and 1: the first case removes sequence numbers 2, 4 and 6, the second removes
// 1, and 3 and 5 stay until the last case. The blank selection fails with status 5 and must remove
// nothing.
TEST_F(AuditNode, DroplogrecRemovesWithItsSelections) {
  ermSubsystem();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(add(errm, kT0 + i * 1000000, 1, i % 2, {"c"}), "");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
    size_t left;
  } cases[] = {
      {{"droplogrec", "-V", "-s", "Category == 1"},
       0,
       "droplogrec: 3 records have been deleted from the audit log.\n",
       "",
       3},
      {{"droplogrec", "-s", "SequenceNumber == 1"}, 0, "", "", 2},
      {{"droplogrec", "-V", "-S", "ERRM", "-s", "ConditionName == 'none'"},
       0,
       "droplogrec: 0 records have been deleted from the audit log.\n",
       "",
       2},
      {{"droplogrec", "-V", "-s", "   "}, 5, "", "", 2},
      {{"droplogrec", "-V", "-S", "ERRM", "-s", "Time < #010100002030"},
       0,
       "droplogrec: 2 records have been deleted from the audit log.\n",
       "",
       0},
  };
  for (auto& c : cases) {
    RunResult r = cmd(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
    // Asks the log itself what is left, so a command that prints the right count without removing
    // the records fails here.
    EXPECT_EQ(sequences().size(), c.left) << c.argv.back();
  }
}

// Record i is 12 - i hours old and gets sequence number i + 1, so number 1 is 12 hours old and
// number 12 one hour old. Size and age limits both have to remove from the old end.
TEST_F(AuditNode, LimitsSetThroughQordPruneTheLog) {
  errm = defineSubsystem("ERRM");
  ASSERT_EQ(defineTemplate("ERRM", 1, "%1$s", {{"Text", QK_CHAR_PTR, "Text"}}), "");
  // Retention is measured against the present, so these records are dated from the clock and not
  // from the fixed kT0.
  int64_t now = int64_t(time(nullptr)) * 1000000;
  std::string big(100000, 'x');
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(add(errm, now - int64_t(12 - i) * 3600000000LL, 1, 0, {big.c_str()}), "");
  // One megabyte by default: the oldest records made room for the newest.
  std::vector<int64_t> seqs = sequences();
  // Ten texts of 100000 bytes fit into one megabyte and twelve do not, so numbers 1 and 2 are gone
  // and the log starts at 3.
  ASSERT_EQ(seqs.size(), 10u);
  EXPECT_EQ(seqs.front(), 3);
  // The next read already expects the new limit to have been applied. Number 8 was five hours old
  // when the clock was read and is past the limit by now; number 9, at four hours, stays.
  EXPECT_EQ(setAttr(errm, "RetentionPeriod", 7, 5), "");
  seqs = sequences();
  EXPECT_EQ(seqs, (std::vector<int64_t>{9, 10, 11, 12}));  // older than 5 hours: gone
  EXPECT_EQ(setAttr(errm, "MaxSize", 8, 0), "");           // no limit
  // Four records are left and eight more come to about 1.2 megabytes, which the default limit
  // would have cut; all twelve must stay.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(errm, now, 1, 0, {big.c_str()}), "");
  EXPECT_EQ(sequences().size(), 12u);
  // Name is not a limit that can be changed: setting it must return an error.
  EXPECT_NE(setAttr(errm, "Name", 0, 1), "");
}

// Covers an unknown template id, two texts for a template that takes one, and a second definition
// of a template id already in use. The refused records must leave nothing in the log.
TEST_F(AuditNode, AddRecordChecksTheRecordAgainstItsTemplate) {
  ermSubsystem();
  std::string wrong = add(errm, kT0, 9, 0, {});
  EXPECT_NE(wrong.find("2639-032 Template id 9 of subsystem \"ERRM\" is not defined."),
            std::string::npos)
      << wrong;
  std::string count = add(errm, kT0, 1, 0, {"a", "b"});
  EXPECT_NE(count.find("2639-030"), std::string::npos) << count;
  EXPECT_NE(defineTemplate("ERRM", 1, "again", {}).find("2639-028"), std::string::npos);
  EXPECT_TRUE(sequences().empty());
}

TEST_F(AuditNode, RecordsAddedAndRemovedReachMonitoringClients) {
  ermSubsystem();
  struct Seen {
    std::atomic<int> events{0};
  } seen;
  // Registers expr for the ERRM resource and checks two results: that of the call, and the error
  // carried in the response. All registrations share the one counter in seen.
  auto reg = [&](const char* expr) {
    vk_reg_event_rsp_t* r = nullptr;
    EXPECT_EQ(vk_reg_event_handle_bp_2(
                  s, &r, 0, &errm, nullptr, 0, expr, nullptr,
                  [](vk_session_t, vk_event_2_t* e, void* arg) {
                    // The callback captures nothing, so that it converts to a plain function
                    // pointer; the counter reaches it through arg. It also has to free the event
                    // it is handed.
                    ++static_cast<Seen*>(arg)->events;
                    vk_free_response_1(e);
                  },
                  &seen),
              0);
    if (r) {
      EXPECT_EQ(r[0].vk_error.vk_errnum, 0) << (r[0].vk_error.vk_error_msg ?: "");
    }
    vk_free_response_1(r);
  };
  // One record does not satisfy the expression, which is why two are added.
  reg("RecordsAdded > 1");
  ASSERT_EQ(add(errm, kT0, 1, 0, {"a"}), "");
  ASSERT_EQ(add(errm, kT0 + 1, 1, 0, {"b"}), "");
  // The session is served inside the polled condition: each round waits for events and dispatches
  // once before it looks at the counter.
  EXPECT_TRUE(eventually(
      [&] {
        vk_wait_events_1(s, 100);
        vk_dispatch_1(s, VK_DISPATCH_ONCE);
        return seen.events.load() >= 1;
      },
      10000))
      << log();
  reg("RecordsRemoved.SeqNumCount > 0");
  // The first registration is still in place and counts into the same counter, so the test looks
  // for a rise above this value, not above zero.
  int before = seen.events.load();
  RunResult r = cmd({"droplogrec", "-s", "SequenceNumber == 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually(
      [&] {
        vk_wait_events_1(s, 100);
        vk_dispatch_1(s, VK_DISPATCH_ONCE);
        return seen.events.load() > before;
      },
      10000))
      << log();
}

TEST_F(AuditNode, AManagerKilledWhileWritingRestartsWithAConsistentLog) {
  ermSubsystem();
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread writer([&] {
    // The writer has a session of its own, because the main thread goes on using s.
    vk_session_t ws = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &ws) != 0) return;
    for (int i = 0; !stop; ++i) {
      qk_structured_data_t* in = cu_new_sd_1(5);
      in->elements[0] = {QK_INT64, 0, {}};
      // The times run through 0 to 6 milliseconds after kT0 again and again, so most records
      // belong before some that are already logged, and the kill can strike an insertion as well
      // as an append.
      in->elements[0].value.val_int64 = kT0 + (i % 7) * 1000;
      for (int k = 1; k < 4; ++k) in->elements[k].data_type = QK_UINT32;
      in->elements[2].value.val_uint32 = 1;
      in->elements[4].data_type = QK_CHAR_PTR;
      // The text varies from 0 to 49 characters. It is copied to the heap because the std::string
      // is gone at the end of this statement, while the action still has to read it.
      in->elements[4].value.ptr_char = strdup(std::string(size_t(i % 50), 'w').c_str());
      vk_invoke_action_bc_1(
          ws,
          [](vk_session_t, vk_action_rsp_t* r, void* arg) {
            // Only confirmed records count. A record may be written and the manager killed before
            // it answers, so the count is a lower bound, which is why the check after the restart
            // uses EXPECT_GE.
            if (r[0].vk_error.vk_errnum == 0) ++*static_cast<std::atomic<int>*>(arg);
            vk_free_response_1(r);
          },
          &added, &errm, "AddRecord", in);
      qk_value_t v{};
      v.ptr_sd = in;
      cu_free_value_1(QK_SD_PTR, &v);
    }
    vk_end_session_1(ws);
  });
  ASSERT_TRUE(eventually([&] { return added.load() > 30; }, 20000)) << log();
  n.node().kill(manager, SIGKILL);
  n.node().wait_exit(manager, 10000);
  // The writer keeps calling for a while with the manager gone; those calls must return for the
  // join below to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  writer.join();
  // qord starts a manager once only: once one has been connected, it waits for it to come
  // back. The restarted manager finds its log consistent (or makes it so): every record once,
  // in time order, and the command lists the same records.
  ASSERT_TRUE(startManager()) << log();
  std::vector<int64_t> times;
  std::vector<int64_t> first;
  ASSERT_TRUE(eventually([&] { return !(first = sequences(&times)).empty(); }, 30000)) << log();
  EXPECT_GE(first.size(), size_t(added.load()));
  // Equal times are allowed, as the writer uses only seven different ones; uniqueness is checked
  // on the sequence numbers instead.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()).size(), first.size());
  RunResult again = cmd({"showlogrec", "-x", "SequenceNumber"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(size_t(std::count(again.out.begin(), again.out.end(), '\n')), first.size());
  // The log must also take new records after the restart, not just be readable.
  EXPECT_EQ(add(errm, kT0, 1, 0, {"after"}), "");
}

// With -a the records of every node of the domain are asked for: the node name leads each line
// and each removal count.
TEST_F(AuditNode, DomainScopeNamesTheNodeOfEachRecord) {
  ermSubsystem();
  ASSERT_EQ(add(errm, kT0, 1, 0, {"cpu"}), "");
  ASSERT_EQ(add(errm, kT0 + 2000000, 1, 1, {"mem"}), "");
  RunResult all = cmd({"showlogrec", "-a"});
  ASSERT_EQ(all.status, 0) << all.err;
  size_t nl = all.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(all.out.substr(0, nl),
            "Node Name     Time              Subsystem Category Description");
  // The node's name is taken from the first record line, since the test does not know it
  // beforehand.
  std::string rest = all.out.substr(nl + 1);
  std::string node = rest.substr(0, rest.find(' '));
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(rest, pad(node, 14) + at(0) +
                      "     ERRM Info     Monitoring of condition cpu is started successfully. \n" +
                      pad(node, 14) + at(2) +
                      "     ERRM Error    Monitoring of condition mem is started successfully. \n");

  RunResult one = cmd({"showlogrec", "-n", node, "-x", "-s", "Category == 1", "NodeName", "Time"});
  EXPECT_EQ(one.status, 0) << one.err;
  // The column is one wider than the larger of 9 and the name's length plus one: a name of 5
  // characters gives 10, one of 12 gives 14.
  EXPECT_EQ(one.out, pad(node, std::max<size_t>(node.size() + 1, 9) + 1) + at(2) + "\n");

  RunResult unknown = cmd({"showlogrec", "-n", "no_such_node", "-x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("2610-379"), std::string::npos) << unknown.err;

  RunResult drop = cmd({"droplogrec", "-a", "-V", "-s", "Category == 0"});
  EXPECT_EQ(drop.status, 0) << drop.err;
  // The count keeps the plural wording even for one record. The record of category 0 is number 1,
  // so number 2 is left.
  EXPECT_EQ(drop.out, node + ": droplogrec: 1 records have been deleted from the audit log.\n");
  EXPECT_EQ(sequences(), (std::vector<int64_t>{2}));
}

}  // namespace
