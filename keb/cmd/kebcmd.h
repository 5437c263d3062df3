// The process controller's control and definition commands. Each program's main calls one
// of the *_main functions below; they share the command-line parser of the control commands
// and the option table of the definition commands.
#pragma once

#include <string>
#include <vector>

namespace kebcmd {

// The control commands' parsed command line.
struct CmdArgs {
  std::string host;
  std::string subsys;  // a name, GROUP_MARK + group, or ALL_MARK
  int pid = 0;
  int object = 17;  // 17 the subsystem itself, else the subserver code
  std::string objname;
  std::string env, args;
  std::string user, pass;
  bool flag_R = false, flag_I = false, flag_q = false, flag_Q = false;
  bool stopforce = false, stopcancel = false, longflag = false;
  int contact = 0;  // the named subsystem's contact type (0 unknown)
  int listing = 0;  // kebstatus: 1 default, 2 subsystem, 3 subserver, 4 notify definitions
  std::string listname;
  bool named_pid = false;
};

// Parses argv with the command's option string. 0 on success, keb::KEB_E_COMMAND_LINE on a usage
// error, or another negative code whose message has been printed (an unknown subserver type, a
// password given on the command line).
int cmdargs(int argc, char** argv, const char* optstring, CmdArgs& a);

// The password of an extended request: "-" for -U means ask on the terminal (or read one
// line from standard input); otherwise KEB_PASSWORD. Cut to 29 characters.
std::string password_for(const std::string& optval, bool given);

int kebstart_main(int argc, char** argv);
int kebhalt_main(int argc, char** argv);
int kebstatus_main(int argc, char** argv);
int kebtraceon_main(int argc, char** argv);
int kebtraceoff_main(int argc, char** argv);
int refresh_main(int argc, char** argv);
int kebconf_main(int argc, char** argv);

int kebmksys_main(int argc, char** argv);
int kebchsys_main(int argc, char** argv);
int kebrmsys_main(int argc, char** argv);
int kebmksrv_main(int argc, char** argv);
int kebchsrv_main(int argc, char** argv);
int kebrmsrv_main(int argc, char** argv);
int kebmknotify_main(int argc, char** argv);
int kebrmnotify_main(int argc, char** argv);
int kebmkmeth_main(int argc, char** argv);
int kebchmeth_main(int argc, char** argv);
int kebrmmeth_main(int argc, char** argv);

}  // namespace kebcmd
