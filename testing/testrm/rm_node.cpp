/*
 * Builds a private node for qord tests and lets a test drive it and look at what it left behind.
 * The constructor fills a temporary root and starts the node. Definition and script files must be
 * written before the process that reads them starts. Starting and killing then wait on lock files
 * rather than fixed sleeps, and the query methods read files below the same root.
 */
#include "testing/testrm/rm_node.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keb/keb.h"
#include "qord/cdb/cdb.h"

namespace qk::testing {

namespace fs = std::filesystem;

// F_GETLK takes no lock: it asks whether a write lock on bytes 0 to 3 would conflict, and the
// kernel sets l_type to F_UNLCK if not. A read lock of another process therefore counts too, while
// locks of the calling process are not seen. A file that cannot be opened counts as unlocked.
bool write_locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 4;
  bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Each early return leaves ok_ false, so a test must check ok() first. The test stage is copied
// second because it overwrites files of the base stage.
RmNode::RmNode() : root_(std::make_unique<TempRoot>()), node_(std::make_unique<Node>()) {
  if (std::getenv("QK_KEEP_ROOT")) root_->keep();
  if (!install_stage(root_->dir())) return;
  const char* build = std::getenv("QK_BUILD");
  if (!build) return;
  std::error_code ec;
  fs::copy(std::string(build) + "/stage-test", root_->dir(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  std::string bin_dir = root_->dir() + "/usr/sbin/talm/bin";
  fs::create_directories(bin_dir, ec);
  // This also catches a failed create_directories, since the link cannot be made without its
  // directory.
  fs::create_symlink(Node::bin("ZOV.TestRMd"), bin_dir + "/ZOV.TestRMd", ec);
  if (ec) return;
  if (!node_->start()) return;
  // -O: qord is not restarted by the process controller when a test ends it.
  ok_ = node_->define("qkqor", Node::bin("qord"), {"-K", "-O"});
}

RmNode::~RmNode() {
  if (node_) node_->stop();
  // Segments named by the node's key files go with the node.
  std::string dir = root_->dir() + "/var/qk/IW/lck/vk";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 5 || n.compare(n.size() - 3, 3, "SHM") != 0) continue;
      // Empty text must not reach atoi, which would turn it into id 0 and remove a segment that
      // may belong to someone else.
      std::string text = read_file(dir + "/" + n);
      // "ID SIZE"; 0 is an id like any other (the first of a fresh IPC namespace).
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        ::shmctl(std::atoi(text.c_str()), IPC_RMID, nullptr);
    }
    ::closedir(d);
  }
}

void RmNode::write_mdef(const std::string& properties, const std::string& start_cmd, int start_time,
                        const std::string& name) {
  std::string text = "ResourceManager\n\tClassKey=1\n\tStartCommand=\"" + start_cmd +
                     "\"\n\tStopCommand=\"/usr/sbin/talm/bin/kebhalt -s " + name +
                     "\"\n\tStartTime=" + std::to_string(start_time) + "\n";
  if (!properties.empty()) text += "\tProperties=" + properties + "\n";
  text += "\tUserName=root\n";
  write_file(path("/usr/sbin/talm/cfg/rmdefs/" + name + ".mdef"), text, 0644);
}

void RmNode::write_script(const std::string& text, const std::string& name) {
  write_file(path("/var/qk/IW/run/vk/" + name + "/script"), text, 0644);
}

pid_t RmNode::start_manager(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Node::bin("ZOV.TestRMd")};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t p = node_->spawn(argv);
  if (p < 0) return -1;
  // Waits for the default name's lock, so args that pass another --name end in -1 after 15
  // seconds.
  if (!Node::poll_until([&] { return manager_locked(); }, 15000)) return -1;
  return p;
}

int RmNode::start_qord() {
  qord_pid_ = keb::kebstrt("", "qkqor", "", "", 0, 0);
  if (qord_pid_ < 0) return qord_pid_;
  struct stat st {};
  std::string sock = path("/var/qk/IW/soc/vk/rmsrv");
  std::string lock = path("/var/qk/IW/lck/vk/qord");
  // A socket file can outlast a killed qord, so the lock is needed as proof of a live one. On a
  // timeout qord_pid_ stays set, and kill_qord can still end the process.
  if (!Node::poll_until(
          [&] {
            return ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && write_locked(lock);
          },
          15000))
    return -1;
  return qord_pid_;
}

void RmNode::kill_qord() {
  if (qord_pid_ <= 0) return;
  node_->kill(qord_pid_, SIGKILL);
  std::string lock = path("/var/qk/IW/lck/vk/qord");
  // The kernel drops the lock when the process ends; waiting for that keeps a following start_qord
  // from taking the old lock for the new one.
  Node::poll_until([&] { return !write_locked(lock); }, 15000);
  qord_pid_ = -1;
}

bool RmNode::manager_locked(const std::string& name) const {
  return write_locked(path("/var/qk/IW/lck/vk/RM" + name));
}

std::string RmNode::received(const std::string& name) const {
  return read_file(path("/var/qk/IW/log/vk/" + name + "/received"));
}

std::string RmNode::default_log() const { return read_file(path("/var/qk/IW/log/vk/default")); }

std::vector<qb::ErrlogRecord> RmNode::records(const std::string& label) const {
  std::vector<qb::ErrlogRecord> out;
  std::string text = read_file(path("/var/adm/qk/errlog"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts: for "a\nb" end becomes 3 and pos 4, which ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r) &&
        r.label == label)
      out.push_back(r);
    pos = end + 1;
  }
  return out;
}

int RmNode::manager_id(const std::string& name) const {
  cdb_load_options opt;
  opt.read_rm_defs = false;
  opt.write_version_file = false;
  if (get_CDB_version_from_CDB("IW") != 0 || cdb_read_reloc("IW", opt) != 0) return -1;
  int id = cdbi_get_rm_id(name.c_str());
  // The database is loaded into state of the test process itself, so it is unloaded once the id is
  // copied out.
  cdb_unload();
  return id;
}

}  // namespace qk::testing
