/*
 * Builds a domain's class database by running an external assembler with a small environment of
 * its own and swapping the result into place. The program writes to a temporary name, and only an
 * exit status of zero leads to the rename, so a failed run leaves the former database as it was.
 * Each failure path after the run removes the temporary file before it throws.
 */
#include "rm/config/engine/files/cfd_cdb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/files/cfd_files.h"

namespace configrm {

using talm_rmf::RMOperError;

void rebuildQORcdb(const std::string& domainId) {
  const char* fn = "PeerDomainRccp::rebuildQORcdb";
  if (!isSafePathPart(domainId)) throw RMOperError(fn, __LINE__, __FILE__, "domain id", EINVAL);
  std::string cfg = qk::path("/var/qk/" + domainId + "/cfg");
  std::string tmp = cfg + "/vk.cdb.tmp", cdb = cfg + "/vk.cdb";
  // catasm takes its paths as given: they are resolved here.
  std::vector<std::string> env = {
      "QOR_CATASM_INPUT_DIRECTORY=" + cfg + "/rmdefs:" + qk::path("/usr/sbin/talm/cfg/rmdefs"),
      "QOR_CATASM_OUTPUT_DIRECTORY=" + cfg, "QOR_CATASM_OUTPUT_FILENAME=vk.cdb.tmp",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Added before envp is collected, because envp holds pointers into the strings of env; a later
  // push_back could move them and leave the pointers dangling.
  if (const char* root = std::getenv("QK_ROOT")) env.push_back(std::string("QK_ROOT=") + root);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = qk::path("/usr/sbin/talm/bin/catasm"),
              map = qk::path("/usr/sbin/talm/cfg/qk_class_ids");
  char* argv[] = {prog.data(), map.data(), nullptr};

  ::unlink(tmp.c_str());
  int status = 0;
  lclCommand c(1024);
  try {
    c.runUserArgvWait(argv, envp.data(), nullptr, &status, talm_base::CCommand::kCaptureStderr);
  } catch (const talm_base::CException& e) {
    ::unlink(tmp.c_str());
    throw RMOperError(fn, __LINE__, __FILE__, "runCommandWait", e.getErrorCode());
  }
  if (status != 0) {
    ::unlink(tmp.c_str());
    CFDException(fn, __LINE__, __FILE__, CFD_E_QOR_CDB_CMD, CFDMSG_2632_063, status,
                 c.errorOutput());
  }
  if (std::rename(tmp.c_str(), cdb.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw RMOperError(fn, __LINE__, __FILE__, "rename", err);
  }
}

}  // namespace configrm
