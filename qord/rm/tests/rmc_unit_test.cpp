// Resource-manager control inside the daemon, without a running qord: the parser's verdicts on
// malformed streams, the growth of segments, the reclaiming of segments at start-up, the
// periodic header check, and the connect-retry schedule on the timer queue.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "platform/rmf/protocol/rmp_manager.h"
#include "qord/base/base_up_port.h"
#include "qord/cdb/cdb.h"
#include "qord/engine/engine.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_util.h"
#include "qord/spine/tests/spine_test_util.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The fake clock counts nanoseconds, so the tests move time in steps of kSec.
constexpr int64_t kSec = 1000000000;

// Stands still unless a test advances it, which makes the retry times exact and independent of the
// machine's speed.
int64_t fake_now;
int64_t fake_clock() { return fake_now; }
// Sets no real timer. A test that wants due work done has to call sched_process_work_queue itself.
void fake_arm(int64_t) {}

// gtest builds a new fixture object for each test, so the temporary root, the loaded definitions
// and the list of segments start afresh each time.
class RmUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(env.root.dir()));
    std::error_code ec;
    // Laid over what install_stage put there; overwrite_existing lets the files of stage-test win
    // where both have one. QK_BUILD has to be set in the environment.
    std::filesystem::copy(std::string(std::getenv("QK_BUILD")) + "/stage-test", env.root.dir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
    ASSERT_FALSE(ec) << ec.message();
    // The tests look in these three places: log/vk for the parser's dumps, lck/vk for the key
    // files, run/vk for the red-zone dumps.
    qk::make_dirs(qk::path("/var/qk/IW/log/vk"), 0755);
    qk::make_dirs(qk::path("/var/qk/IW/lck/vk"), 0755);
    qk::make_dirs(qk::path("/var/qk/IW/run/vk"), 0755);
    std::strcpy(cluster_id, "IW");
    init_call_tables();
    qord_engine_init();
    qord_install_hooks({&qord_engine_hooks, &qord_rm_hooks});
    // The floor with the engine's parts of a block, as the program connects it.
    static const base_up_port base = [] {
      // Starts from the unconnected port and replaces two entries, so the rest keep their
      // unconnected behaviour.
      base_up_port p = base_unconnected_up();
      p.free_block = eng_free_block;
      p.assign_handles = eng_assign_one;
      return p;
    }();
    // The port is static, so the address handed over stays valid after SetUp returns, until
    // TearDown passes nullptr.
    base_connect_up(&base);
    // The test manager's definition names its program, which must be there.
    std::filesystem::create_directories(qk::path("/usr/sbin/talm/bin"));
    std::filesystem::create_symlink(qk::testing::program("ZOV.TestRMd"),
                                    qk::path("/usr/sbin/talm/bin/ZOV.TestRMd"), ec);
    cdb_load_options opt;
    opt.write_version_file = false;
    ASSERT_EQ(get_CDB_version_from_CDB("IW"), 0);
    ASSERT_EQ(cdb_read_reloc("IW", opt), 0);
    rm = cdbi_rm(uint16_t(cdbi_get_rm_id("ZOV.TestRM")));
    ASSERT_NE(rm, nullptr);
    // A row for the manager is not enough evidence; a class key of zero would mean that its
    // definition did not come in.
    ASSERT_NE(rm->rm_classkey, 0) << "the test manager's definition was not loaded";
    sched_clock = fake_clock;
    sched_arm = fake_arm;
    fake_now = 1000 * kSec;
  }
  void TearDown() override {
    // System V segments outlive the process, so they have to be removed by hand. For an id that a
    // test or the daemon has already removed the call just fails, and the result is ignored.
    for (int id : made) shmctl(id, IPC_RMID, nullptr);
    while (seg_ctrl_list) shm_del_shm_seg(seg_ctrl_list, 1);
    rmc_unload();
    engine_unload();
    cdb_unload();
    base_connect_up(nullptr);
  }
  // Counts the files whose names start with "rmpe."; rfind with position 0 is a prefix test.
  // Callers compare the count before and after a step, so files from earlier steps do not matter.
  int dumps() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(qk::path("/var/qk/IW/log/vk")))
      if (e.path().filename().string().rfind("rmpe.", 0) == 0) ++n;
    return n;
  }
  // Hands the bytes straight to the parser, with no socket between. The tests expect 0 for a good
  // stream, a positive code for a malformed one and -2 when a handler asks for a reconnect.
  int parse(const Bytes& s) { return parse_rsp_msg(rm, s.data(), uint32_t(s.size())); }
  // A segment made as qord makes it, remembered for removal.
  int make_segment(const char* manager, size_t size, bool intact = true) {
    // IPC_PRIVATE gives a new segment on each call, whatever others exist. The id is noted before
    // anything else is done with it, so TearDown finds it even if a later step goes wrong.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0660);
    made.push_back(id);
    void* p = shmat(id, nullptr, 0);
    // Writes the first page, so size must be at least one page.
    rmp::write_header_page(static_cast<uint8_t*>(p), size_t(sysconf(_SC_PAGESIZE)), "IW", manager);
    // Flips the lowest bit of the header page's last byte. An exclusive or changes the byte
    // whatever its value was, so the page is certain to differ from an intact one.
    if (!intact) static_cast<uint8_t*>(p)[sysconf(_SC_PAGESIZE) - 1] ^= 1;
    shmdt(p);
    return id;
  }
  // For "ZOV.TestRM" the file name is RMZOV.TestRMSHM.
  std::string key_path(const char* manager) const {
    return qk::path(std::string("/var/qk/IW/lck/vk/RM") + manager + "SHM");
  }
  // Any failure of stat counts as absent, including an unreachable directory.
  bool exists(const std::string& p) const {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
  }
  SpineEnv env;
  rsrc_mgr_ctrl* rm = nullptr;
  // Ids of segments to remove in TearDown. Tests also add those that shm_get_shm_seg made for
  // them.
  std::vector<int> made;
};

// Packs the messages, in the order given, into one stream with one header.
Bytes stream(std::vector<Bytes> msgs) {
  rmp::StreamBuilder b;
  for (auto& m : msgs) b.add(m);
  return b.take();
}

// Overwrites the 16-bit code at byte 4 and leaves kind, length and fields alone. The message is
// taken by value, so the caller's copy keeps its code.
Bytes with_code(Bytes m, uint16_t code) {
  qk::put_h16(m.data() + 4, code);
  return m;
}

// ---- parsing ----------------------------------------------------------------------------------

TEST_F(RmUnit, MalformedStreamsGetTheirCodesAndAreDumped) {
  // A class that belongs to the test manager: the same notification sent for a class of ZOV.Host
  // gets 102.
  uint16_t cls = cdbi_get_class_id("ZOV.Test");
  Bytes good = rmp::ntf_undefined(cls, {});
  // Track index 4000 matches no command that was sent, which is what the bind answer below is
  // refused for.
  rmp::RspHead bad_trk;
  bad_trk.code = rmp::kCmdBindRsrc;
  bad_trk.trk_index = 4000;
  bad_trk.target.kind = rmp::kTgtClass;
  bad_trk.target.class_id = cls;
  rmp::RspHead bind_cls;
  bind_cls.code = rmp::kCmdBindClass;
  bind_cls.trk_index = 3;
  bind_cls.target.kind = rmp::kTgtManager;
  struct Case {
    const char* what;
    Bytes s;
    int expected;
  } cases[] = {
      {"message offset beyond the stream",
       [&] {
         Bytes s = stream({good});
         // Bytes 16 to 19 hold the offset of the first message; 500 lies past the end of this
         // short stream.
         qk::put_h32(s.data() + 16, 500);
         return s;
       }(),
       1},
      {"message length beyond the stream",
       [&] {
         Bytes s = stream({good});
         // With one message the index ends at byte 24 and the message starts there, with its kind
         // and length in one word. A length one byte too large is the smallest overrun.
         qk::put_h32(s.data() + 24, rmp::block_word(1, uint32_t(good.size() + 1)));
         return s;
       }(),
       2},
      {"command kind from a manager",
       [&] {
         Bytes m = rmp::ntf_client_id();
         // The true length is written back along with the new kind, so the verdict is 3 for the
         // kind and not 2 for the length.
         qk::put_h32(m.data(), rmp::block_word(rmp::kKindCommand, uint32_t(m.size())));
         return stream({m});
       }(),
       3},
      {"notification code without its bit", stream({rmp::ntf_client_id()}), 100},
      {"notification code outside the table", stream({with_code(good, 0x20FF)}), 100},
      {"notification row without handler", stream({with_code(good, 0x2006)}), 100},
      {"response code without its bit",
       [&] {
         Bytes r = rmp::rsp_simple(bad_trk, nullptr);
         qk::put_h16(r.data() + 4, 0x1013);
         return stream({r});
       }(),
       200},
      {"segment notification for the manager",
       stream({rmp::ntf(0x2002, 1, 0, 0, std::vector<uint8_t>(4, 0xFF))}), 101},
      {"undefined resources of another manager's class",
       stream({rmp::ntf_undefined(cdbi_get_class_id("ZOV.Host"), {})}), 102},
      {"notification shorter than its fields", stream({rmp::ntf(0x2003, 2, cls, 0)}), 2},
      {"bind answer for no command", stream({rmp::rsp_bind_rsrc(bad_trk, {})}), 201},
      {"class bind not for the manager",
       stream({rmp::rsp_bind_class(bind_cls, std::vector<rmp::ClassErr>{{cls, nullptr}})}), 999},
      {"second message broken after a good one",
       [&] {
         Bytes s = stream({good, good});
         // Index entries are 8 bytes apart: with two messages byte 24 is the second one's offset,
         // not the start of a message as in the one-message case above. The good first message
         // does not soften the verdict.
         qk::put_h32(s.data() + 24, 9000);
         return s;
       }(),
       1},
  };
  for (auto& c : cases) {
    // Counted anew for each case, so a missing dump in one case cannot be hidden by two in
    // another.
    int before = dumps();
    EXPECT_EQ(parse(c.s), c.expected) << c.what;
    EXPECT_EQ(dumps(), before + 1) << c.what;
  }
  // A well-formed stream passes and leaves no dump.
  int before = dumps();
  EXPECT_EQ(parse(stream({good})), 0);
  EXPECT_EQ(dumps(), before);
}

// The manager link's reads cut the input wherever the socket had it: good streams in front of a
// malformed one, delivered in pieces of every kind, must each be parsed once, whole, in order
// (the malformed one gets its own code; a stream cut wrongly would get another code or end the
// connection).
TEST_F(RmUnit, StreamsCutAnywhereByTheReadsAreParsedWholeAndInOrder) {
  std::string sock = qk::path(rmp::socket_path("ZOV.TestRM"));
  // bind makes the socket file but not the directories above it.
  std::filesystem::create_directories(std::filesystem::path(sock).parent_path());
  uint16_t cls = cdbi_get_class_id("ZOV.Test");
  Bytes good = stream({rmp::ntf_undefined(cls, {})});
  std::vector<Bytes> many(6000, rmp::ntf_undefined(cls, {}));
  Bytes large = stream(many);  // more than one read's worth
  // The same malformed message that gets 100 in the test above, so 100 is the code to look for in
  // the reply.
  Bytes bad = stream({with_code(rmp::ntf_undefined(cls, {}), 0x20FF)});
  ASSERT_GT(large.size(), 128u * 1024);
  // Puts finished streams end to end, each with its own header, unlike stream(), which packs
  // messages into one.
  auto joined = [](std::vector<Bytes> parts) {
    Bytes all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* what;
    Bytes input;
    std::vector<size_t> cuts;  // the handler runs after each piece; 0: all at once
  } cases[] = {
      {"all in one piece", joined({good, good, good, bad}), {}},
      {"byte by byte", joined({good, good, bad}), {1}},
      {"cut inside the next stream's header", joined({good, bad}), {good.size() + 5}},
      {"cut right after a stream", joined({good, good, bad}), {good.size()}},
      {"a large stream between small ones", joined({good, large, good, bad}), {}},
      {"a large stream in pieces", joined({good, large, bad}), {good.size() + 7, 70000}},
  };
  // The link's read handler, as a real connection registers it.
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails if the path already exists, even when nobody listens on it.
  unlink(sock.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A connect to a listening Unix socket completes without an accept while the backlog has room,
  // so this single thread can play both ends.
  ASSERT_EQ(listen(lfd, 1), 0);
  connect_to_rm(rm);
  ASSERT_TRUE(rm->state_flags & RMC_CONNECTED);
  // Copied out of the table, because the row is released and filled again for each case below.
  soc_call_row link = soc_call_tbl[rm->socket];
  close(lfd);
  unlink(sock.c_str());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh connection for each case, in place of the last one.
    free_read_select(rm->socket);
    // The row is released before the descriptor is closed, since socketpair may hand out the same
    // number again at once.
    close(rm->socket);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Neither end may block: the thread that writes is also the one that reads, so a blocking call
    // on a full or empty socket would hang the test.
    for (int fd : sv) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    rm->socket = sv[0];
    add_read_select(sv[0], link.arg, link.handler);
    rm->state_flags &= uint16_t(~RMC_STREAM_ERROR);
    rmc_ext* x = rmc_of(rm);
    // Drops input left from the last case; leftover bytes would be taken for the start of this
    // case's first stream.
    std::free(x->in);
    x->in = nullptr;
    x->in_size = x->in_have = 0;
    int peer = sv[1];
    int fd = rm->socket;
    // A failed ASSERT in here leaves the lambda and not the test; the checks after the loop still
    // run.
    auto handle = [&] {
      ASSERT_GE(rm->socket, 0) << "the connection ended";
      soc_call_tbl[fd].handler(soc_call_tbl[fd].arg);
    };
    // Where the handler runs: after each cut, a cut of 1 after every byte.
    std::vector<size_t> stops;
    if (c.cuts.size() == 1 && c.cuts[0] == 1) {
      // For an input of 10 bytes this gives stops 1 to 9, and the push below adds 10.
      for (size_t i = 1; i < c.input.size(); ++i) stops.push_back(i);
    } else {
      stops = c.cuts;
    }
    stops.push_back(c.input.size());
    int before = dumps();
    size_t at = 0;
    // Stops are absolute offsets into the input and must rise. For a cut at good.size() + 5 the
    // handler first sees one whole stream and five bytes of the next.
    for (size_t stop : stops) {
      while (at < stop) {
        ssize_t w = write(peer, c.input.data() + at, stop - at);
        if (w > 0) at += size_t(w);
        // EAGAIN means that the socket buffer is full, which the large streams can cause; the
        // handler then makes room and the loop writes on from where it stopped.
        if (w < 0 && errno != EAGAIN) FAIL() << std::strerror(errno);
        if (at < stop) handle();  // the socket is full: let the link read
      }
      handle();
    }
    EXPECT_EQ(dumps(), before + 1) << "only the malformed stream is dumped";
    EXPECT_GE(rm->socket, 0) << "the connection ended";
    EXPECT_TRUE(rm->state_flags & RMC_STREAM_ERROR);
    ASSERT_NE(x->out.tail, nullptr);
    Bytes want = rmp::ntf_error(rmp::kErrorKindStream, 100);
    Bytes got(x->out.tail->slots[0].buf, x->out.tail->slots[0].buf + x->out.tail->slots[0].len);
    EXPECT_EQ(got, want) << "the error sent back is not the malformed stream's";
    close(peer);
  }
}

TEST_F(RmUnit, SegmentExhaustedAsksForAReconnectAndGrowsTheNextSegment) {
  uint32_t unit = shm_alloc_unit();
  int before = dumps();
  EXPECT_EQ(parse(stream({rmp::ntf_segment_full()})), -2);
  EXPECT_EQ(parse(stream({rmp::ntf_segment_full()})), -2);
  EXPECT_EQ(dumps(), before) << "a request of the handler is not a fault";
  // Two requests end at 3 units, so the size grows by steps; doubling from one unit would have
  // given 4.
  EXPECT_EQ(rmc_of(rm)->seg_size, 3 * unit);
  // The -1 names no particular segment, so one of the wanted size is made.
  ASSERT_EQ(shm_get_shm_seg(rm, -1), 0);
  seg_ctrl* s = shm_seg_of(rm);
  ASSERT_NE(s, nullptr);
  made.push_back(s->shmid);
  struct shmid_ds ds {};
  // The size is asked of the kernel, which shows that the segment itself grew and not just the
  // number kept for it.
  ASSERT_EQ(shmctl(s->shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, size_t(3 * unit));
  // Asked again: the same segment; named wrongly: dropped with its key file.
  EXPECT_EQ(shm_get_shm_seg(rm, -1), 0);
  EXPECT_EQ(shm_seg_of(rm), s);
  EXPECT_EQ(shm_get_shm_seg(rm, s->shmid + 1), -1);
  EXPECT_EQ(shm_seg_of(rm), nullptr);
  EXPECT_FALSE(exists(key_path("ZOV.TestRM")));
}

// ---- reclaiming at start-up ---------------------------------------------------------------------

TEST_F(RmUnit, ReclaimAdoptsOnlyIntactSegmentsOfKnownManagers) {
  // Each manager below stands for one outcome: adopted, damaged, unknown manager, foreign owner,
  // no segment but a size, and an id that does not exist.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  int intact = make_segment("ZOV.TestRM", 4 * page);
  int damaged = make_segment("ZOV.HostRM", 4 * page, false);
  int stranger = make_segment("ZOV.Nobody", 4 * page);
  int foreign = make_segment("ZOV.FSRM", 4 * page);
  struct shmid_ds ds {};
  // IPC_SET writes owner, group and mode together, so the present values are read first and the
  // owner alone is changed. The creator stays the same, so TearDown may still remove the segment.
  shmctl(foreign, IPC_STAT, &ds);
  ds.shm_perm.uid = 65534;
  shmctl(foreign, IPC_SET, &ds);
  // A key file holds the segment's id and its size in bytes, separated by a space.
  struct Key {
    const char* manager;
    std::string text;
  } keys[] = {
      {"ZOV.TestRM", std::to_string(intact) + " " + std::to_string(4 * page) + "\n"},
      {"ZOV.HostRM", std::to_string(damaged) + " 8192\n"},
      {"ZOV.Nobody", std::to_string(stranger) + " 8192\n"},
      {"ZOV.FSRM", std::to_string(foreign) + " 8192\n"},
      {"ZOV.AuditRM", "-1 65536\n"},
      {"ZOV.SensorRM", "2147483000 8192\n"},  // no such segment
  };
  for (auto& k : keys) qk::testing::write_file(key_path(k.manager), k.text, 0600);
  shm_reclaim_shm_segs();

  ASSERT_NE(shm_seg_of(rm), nullptr);
  EXPECT_EQ(shm_seg_of(rm)->shmid, intact);
  EXPECT_TRUE(exists(key_path("ZOV.TestRM")));
  EXPECT_EQ(rmc_of(rm)->seg_size, 4 * page);
  for (const char* m : {"ZOV.HostRM", "ZOV.Nobody", "ZOV.FSRM", "ZOV.AuditRM", "ZOV.SensorRM"})
    EXPECT_FALSE(exists(key_path(m))) << m;
  EXPECT_EQ(shmctl(damaged, IPC_STAT, &ds), 0) << "a damaged segment is left alone";
  EXPECT_EQ(shmctl(foreign, IPC_STAT, &ds), 0) << "another user's segment is left alone";
  EXPECT_NE(shmctl(stranger, IPC_STAT, &ds), 0) << "an intact segment of nobody is removed";
  // Its key file had id -1, so there was nothing to adopt, yet the size in it is kept for the
  // segment made later although the file is gone.
  rsrc_mgr_ctrl* audit = cdbi_rm(uint16_t(cdbi_get_rm_id("ZOV.AuditRM")));
  EXPECT_EQ(rmc_of(audit)->seg_size, 65536u);
}

// ---- the periodic check -------------------------------------------------------------------------

TEST_F(RmUnit, PeriodicCheckReportsDamageOnceAndDropsAVanishedSegment) {
  // The red-zone dump is looked for in this directory below, so it is made current before the
  // check that writes the dump.
  ASSERT_EQ(chdir(qk::path("/var/qk/IW/run/vk").c_str()), 0);
  ASSERT_EQ(shm_get_shm_seg(rm, -1), 0);
  int id = shm_seg_of(rm)->shmid;
  made.push_back(id);
  void* p = shmat(id, nullptr, 0);
  // With pages of 4096 bytes this is byte 4092, still inside the header page.
  static_cast<uint8_t*>(p)[sysconf(_SC_PAGESIZE) - 4] = 7;  // the last red-zone word
  shmdt(p);
  shm_chk_shm_segs();
  // The second pass sees the same damage and must add neither a record nor a dump.
  shm_chk_shm_segs();
  std::string errlog = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  int records = 0;
  // The tabs are part of the search text, so the label is matched as a whole field and not as a
  // piece of a longer one.
  for (size_t at = errlog.find("\tQORD_2610_114_ER\t"); at != std::string::npos;
       at = errlog.find("\tQORD_2610_114_ER\t", at + 1))
    ++records;
  EXPECT_EQ(records, 1) << "reported once";
  int rz = 0;
  for (auto& e : std::filesystem::directory_iterator(qk::path("/var/qk/IW/run/vk")))
    if (e.path().filename().string().rfind("rzdump.RMZOV.TestRM.", 0) == 0) ++rz;
  EXPECT_EQ(rz, 1);
  // The damaged segment stays with the manager and carries a mark; it is not dropped as the
  // vanished one is below.
  EXPECT_TRUE(shm_seg_of(rm)->flags & SEG_DAMAGED);

  // Removed behind the daemon's back: the next check drops it and goes on.
  shm_del_shm_seg(shm_seg_of(rm), 1);
  ASSERT_EQ(shm_get_shm_seg(rm, -1), 0);
  int id2 = shm_seg_of(rm)->shmid;
  // Removed directly through the kernel, so the daemon's record and key file still name it. It
  // needs no entry in made.
  shmctl(id2, IPC_RMID, nullptr);
  EXPECT_NO_THROW(shm_chk_shm_segs());
  EXPECT_EQ(shm_seg_of(rm), nullptr);
  EXPECT_FALSE(exists(key_path("ZOV.TestRM")));
  errlog = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  // The failed call is named in the log, which shows how the loss was noticed: the check tried to
  // attach the segment.
  EXPECT_NE(errlog.find("shmat"), std::string::npos);
}

// ---- connect retries ----------------------------------------------------------------------------

TEST_F(RmUnit, ConnectIsRetriedFourTimesAfterTwoSecondsThenEveryMinute) {
  // Another process holds the manager's lock; nobody listens on its socket.
  std::string lock = qk::path(rmp::lock_path("ZOV.TestRM"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Record locks belong to a process and do not conflict with its own, so the holder has to be a
  // second process.
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    // Start and whence are zero from the initializer, so the lock covers the first four bytes of
    // the file.
    fl.l_len = 4;
    fcntl(fd, F_SETLK, &fl);
    char c = 1;
    // Sent after the lock is set; the parent's read blocks until then, so it cannot test the lock
    // too early.
    [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
    // The lock lasts as long as the process, so the child sleeps until it is killed.
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(check_rm_lock(rm), 1);
  connect_to_rm(rm);
  rmc_ext* x = rmc_of(rm);
  // Pairs of second and attempt count, with an entry added when the count changes. The first
  // attempt is made by connect_to_rm itself, at second 0.
  std::vector<std::pair<int, uint32_t>> seen = {{0, x->attempts}};
  // 130 seconds reach just past the second one-minute retry at 128.
  for (int t = 1; t <= 130; ++t) {
    fake_now += kSec;
    caught_alrm = 0;
    sched_process_work_queue();
    if (x->attempts != seen.back().second) seen.push_back({t, x->attempts});
  }
  kill(holder, SIGKILL);
  // Waiting makes sure the holder is gone, and its lock with it, before the next retry. Both steps
  // come before the comparison, so a failure there leaves no child behind.
  waitpid(holder, nullptr, 0);
  // Four retries two seconds apart fall at 2, 4, 6 and 8; after that one comes each 60 seconds, at
  // 68 and 128.
  std::vector<std::pair<int, uint32_t>> expected = {{0, 1}, {2, 2},  {4, 3},  {6, 4},
                                                    {8, 5}, {68, 6}, {128, 7}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(rm->state_flags & RMC_CONNECTING);
  // The lock is free now: the next retry ends the sequence.
  fake_now += 61 * kSec;
  // The last attempt was at 128 and the next is due at 188; the clock now stands at 130 + 61 =
  // 191.
  sched_process_work_queue();
  EXPECT_FALSE(rm->state_flags & RMC_CONNECTING);
  EXPECT_TRUE(rm->state_flags & RMC_DISCONNECTED);
  EXPECT_EQ(rm->socket, -1);
}

// ---- the server socket --------------------------------------------------------------------------

// Rows of the read table with a handler of their own.
std::vector<int> registered() {
  std::vector<int> fds;
  for (int fd = 0; fd < QORD_MAX_FDS; ++fd)
    if (soc_call_tbl[fd].handler != null_func) fds.push_back(fd);
  return fds;
}

// Connects and sends one announcement from a child process, so that the change of user does not
// touch the test itself. The bytes wait in the socket after the child has gone, until the test
// calls the server's handler.
void announce_as(uid_t uid, const std::string& sock, uint16_t rm_id) {
  pid_t p = fork();
  if (p == 0) {
    // The group goes first, because after setuid has given up root setgid would be refused. Uid 0
    // changes nothing and so relies on the test running as root.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
    rmp::StreamBuilder b;
    b.add(rmp::ntf_rm_id(rm_id));
    Bytes a = b.take();
    // _exit skips the destructors and exit handlers copied from the test, so the child cannot
    // clean up what the parent still uses. The codes 2, 3 and 4 tell which step failed.
    _exit(send(s, a.data(), a.size(), MSG_NOSIGNAL) == ssize_t(a.size()) ? 0 : 4);
  }
  int st = 0;
  waitpid(p, &st, 0);
  // On failure the raw wait status is printed: exit code 3 shows as 768.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(RmUnit, ServerDirectoriesAreMadeRootsAndOnlyRootMayAnnounce) {
  std::string lck = qk::path("/var/qk/IW/lck/vk"), soc = qk::path("/var/qk/IW/soc/vk");
  qk::make_dirs(soc, 0777);
  ASSERT_EQ(chown(lck.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lck.c_str(), 0777), 0);
  // make_dirs is subject to the umask, so the mode is set again here to be sure that group and
  // others can write at the start.
  ASSERT_EQ(chmod(soc.c_str(), 0777), 0);
  std::vector<int> before = registered();
  qor_make_Unix_server();
  for (const std::string& d : {lck, soc}) {
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << d;
    // 022 picks the write bits of group and others; 0777 has both, and both must be gone.
    EXPECT_EQ(st.st_mode & 022, 0u) << d;
  }
  std::vector<int> after = registered();
  ASSERT_EQ(after.size(), before.size() + 1);
  int server = -1;
  for (int fd : after)
    if (std::find(before.begin(), before.end(), fd) == before.end()) server = fd;
  std::string sock = qk::path(rmp::kServerSocket);
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An announcement from a process that is not root is refused at the door.
  ASSERT_EQ(chmod(env.root.dir().c_str(), 0755), 0);
  // Connecting needs write permission on the socket file. Opening it to all users makes sure that
  // the refusal comes from the daemon's own check and not from the kernel.
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  uint32_t rejects = daemon_cntrs[DC_QOR_CONN_REJECTS];
  announce_as(65534, sock, rm->rm_ID);
  // The handler is called by hand, in place of the daemon's loop.
  soc_call_tbl[server].handler(soc_call_tbl[server].arg);
  EXPECT_EQ(daemon_cntrs[DC_QOR_CONN_REJECTS], rejects + 1);
  EXPECT_EQ(registered().size(), after.size()) << "no announcement read";
  EXPECT_FALSE(rm->state_flags & RMC_CONNECTING);

  // Root's announcement is read and starts a connect sequence.
  announce_as(0, sock, rm->rm_ID);
  soc_call_tbl[server].handler(soc_call_tbl[server].arg);
  std::vector<int> now = registered();
  // An accepted connection gets a row of its own; the announcement is read when that row's handler
  // runs, not by the server's handler.
  ASSERT_EQ(now.size(), after.size() + 1);
  for (int fd : now)
    if (std::find(after.begin(), after.end(), fd) == after.end())
      soc_call_tbl[fd].handler(soc_call_tbl[fd].arg);
  EXPECT_TRUE(rm->state_flags & RMC_CONNECTING);
  EXPECT_EQ(registered().size(), after.size()) << "the announcement connection is closed";
  free_read_select(server);
  close(server);
}

}  // namespace
