// The process controller's return codes: what the master, the client library and the
// definition commands answer. The numbers are the wire contract between a requester, kebmstr
// and the subsystems (a reply's bare code or `rtncode`); their texts are in keb_msgs.cpp.
#pragma once

namespace keb {

// The range of process-controller codes (both ends outside it).
constexpr int KEB_CODE_TOP = -9000;
constexpr int KEB_CODE_BOTTOM = -9999;

// A subsystem's own error: its reply text is the whole message.
constexpr int KEB_OWN_TEXT = -1;

// Failures.
constexpr int KEB_E_NOT_SUPPORTED = -9002;      // the master does not offer this action
constexpr int KEB_E_SIGNAL_FAILED = -9003;      // the stop signal could not be sent
constexpr int KEB_E_NOT_ACTIVE = -9004;         // not active, not defined, or nothing to stop
constexpr int KEB_E_SIGNAL_CONTACT = -9005;     // the subsystem is reached by signals only
constexpr int KEB_E_STOPPING = -9006;           // the instance is already stopping
constexpr int KEB_E_COMMAND_LINE = -9007;       // the command line is not valid
constexpr int KEB_E_NO_SUBSERVER_TYPE = -9008;  // the subserver type is not defined
constexpr int KEB_E_MSGQ_SEND = -9010;          // putting the request on its message queue failed
constexpr int KEB_E_DEF_USER_UNKNOWN = -9012;   // the user id of the definition has no account
constexpr int KEB_E_REPLY_SEND = -9014;         // a reply could not be sent
constexpr int KEB_E_START_FAILED = -9015;       // fork, exec or restart failed
constexpr int KEB_E_NO_MEMORY = -9016;          // out of memory, or a string of too many words
constexpr int KEB_E_PROCESS_MISSING = -9017;    // not in /proc, or it ended with an error
constexpr int KEB_E_HIGH_PORT = -9018;          // a remote request from a port of 1024 or above
constexpr int KEB_E_RETSOCK_OWNER = -9019;      // return socket owned neither by user 0 nor group 0
constexpr int KEB_E_RESPAWN_LIMIT = -9020;      // ended too often within its wait time
constexpr int KEB_E_HOST_UNKNOWN = -9026;       // the remote host's name cannot be found
constexpr int KEB_E_HOST_UNTRUSTED = -9027;     // the remote host is not trusted for root
constexpr int KEB_E_ALREADY_ACTIVE = -9029;     // the subsystem is already active
constexpr int KEB_E_SEVERAL_INSTANCES = -9031;  // several instances: address one by pid
constexpr int KEB_E_BAD_RETADDR = -9032;        // the return address is not acceptable
constexpr int KEB_E_MSGQ_CREATE = -9033;        // creating its message queue failed
constexpr int KEB_E_STATUS_PIPE = -9034;        // the status pipe of a start failed
constexpr int KEB_E_RESTARTED = -9035;          // the subsystem ended and is started again
constexpr int KEB_E_INSTANCE_NOT_ACTIVE = -9036;  // the addressed instance is not active
constexpr int KEB_E_MASTER_RUNNING = -9037;       // another master is already running
constexpr int KEB_E_OPEN_STDIN = -9046;           // the standard input file could not be opened
constexpr int KEB_E_OPEN_STDOUT = -9047;          // the standard output file could not be opened
constexpr int KEB_E_OPEN_STDERR = -9048;          // the standard error file could not be opened
constexpr int KEB_E_SOCKET_CALL = -9053;          // a socket call failed
constexpr int KEB_E_HOST_UNREACHABLE = -9054;     // the master on the host cannot be reached
constexpr int KEB_E_NO_REPLY = -9056;             // no reply in time: the outcome is not known
constexpr int KEB_E_SOCKET_CREATE = -9057;        // the subsystem's socket could not be created
constexpr int KEB_E_VERSION = -9058;              // the packet version is not supported
constexpr int KEB_E_AUTH_DAEMON = -9059;       // this host's authentication daemon did not answer
constexpr int KEB_E_NO_SUBSYSTEM = -9062;      // the subsystem is not defined
constexpr int KEB_E_SUBSERVER_EXISTS = -9063;  // the subserver type is already defined
constexpr int KEB_E_SUBSERVER_CODE = -9064;    // the subserver code is not allowed or already used
constexpr int KEB_E_NOTIFY_EXISTS = -9067;     // a notify method is already defined
constexpr int KEB_E_NAME_IN_USE = -9075;       // the subsystem name is already in use
constexpr int KEB_E_SYNONYM_IN_USE = -9076;    // the synonym is already in use
constexpr int KEB_E_NO_MATCH = -9084;          // no definition matches: nothing was removed
constexpr int KEB_E_BAD_PARAMETER = -9087;     // a parameter of the request is not valid
constexpr int KEB_E_FORCED_SIGNAL = -9088;     // the forced-stop signal is not valid
constexpr int KEB_E_NORMAL_SIGNAL = -9089;     // the normal-stop signal is not valid
constexpr int KEB_E_READ_DEFINITION = -9090;   // the definition could not be read
constexpr int KEB_E_NOT_SUBSYS_OR_GROUP = -9098;   // neither a defined subsystem nor a group
constexpr int KEB_E_NOTIFY_NAME_LEN = -9099;       // the notify name is too long
constexpr int KEB_E_NOTIFY_METHOD_LEN = -9100;     // the notify method is too long
constexpr int KEB_E_SUBSERVER_TYPE_LEN = -9101;    // the subserver type is too long
constexpr int KEB_E_SUBSYS_NAME_LEN = -9102;       // the subsystem name or synonym is too long
constexpr int KEB_E_ARGS_LEN = -9104;              // the arguments are too long
constexpr int KEB_E_PATH_LEN = -9105;              // the program path is too long
constexpr int KEB_E_PATH_NOT_ABSOLUTE = -9106;     // the program path is not absolute
constexpr int KEB_E_STDIN_LEN = -9108;             // the standard input path is too long
constexpr int KEB_E_STDOUT_LEN = -9109;            // the standard output path is too long
constexpr int KEB_E_STDERR_LEN = -9110;            // the standard error path is too long
constexpr int KEB_E_GROUP_LEN = -9111;             // the group name is too long
constexpr int KEB_E_BAD_NUMBER = -9112;            // the number given to an option is not valid
constexpr int KEB_E_PRIORITY = -9117;              // the priority is not from 0 to 39
constexpr int KEB_E_MSG_TYPE = -9118;              // the message type is below 1
constexpr int KEB_E_SUBSYS_NOT_SUPPORTED = -9129;  // the subsystem does not offer this request
constexpr int KEB_E_PROCESS_FILE = -9130;          // the process file could not be written
constexpr int KEB_E_ACTIVE_LIST = -9131;           // the active list could not be written
constexpr int KEB_E_USER_DENIED = -9135;       // user may not act on it, or the password is wrong
constexpr int KEB_E_PASSWORD_ON_LINE = -9136;  // a password given on the command line
constexpr int KEB_E_USER_UNKNOWN = -9140;      // the user has no account
constexpr int KEB_E_EXTENDED_ONLY = -9141;     // only extended requests are accepted
constexpr int KEB_E_METHOD_EXISTS = -9142;     // a method for subsystem and action exists
constexpr int KEB_E_NO_METHOD = -9143;         // no method for subsystem and action
constexpr int KEB_E_METHOD_SUBSYS_EMPTY = -9144;     // the subsystem name of a method is empty
constexpr int KEB_E_METHOD_ACTION_ZERO = -9145;      // the action of a method is 0
constexpr int KEB_E_METHOD_EMPTY = -9146;            // the method is empty
constexpr int KEB_E_METHOD_SUBSYS_LEN = -9147;       // the subsystem name of a method is too long
constexpr int KEB_E_METHOD_ACTION_RANGE = -9148;     // the action of a method is not from 1 to 6
constexpr int KEB_E_METHOD_LEN = -9149;              // the method is too long
constexpr int KEB_E_METHOD_ARGS_LEN = -9150;         // the method arguments are too long
constexpr int KEB_E_METHOD_USER_LEN = -9151;         // the user name of a method is too long
constexpr int KEB_E_BAD_OPTION = -9152;              // an option is not known or lacks its value
constexpr int KEB_E_METHOD_NOT_ABSOLUTE = -9156;     // a method or program path not absolute
constexpr int KEB_E_STOP_NOT_ANSWERED = -9157;       // the stop request was not answered in time
constexpr int KEB_E_PASSWORD_CLEAR_CHANNEL = -9158;  // no password over a channel that shows it

// Successes (printed to standard output, without the code).
constexpr int KEB_OK_STOP_ASKED = -9044;         // the subsystem was asked to stop
constexpr int KEB_OK_STARTED = -9055;            // the subsystem has been started
constexpr int KEB_OK_SUBSERVER_DEFINED = -9065;  // the subserver type has been defined
constexpr int KEB_OK_NOTIFY_DEFINED = -9068;     // the notify method has been defined
constexpr int KEB_OK_SUBSYSTEM_DEFINED = -9071;  // the subsystem has been defined
constexpr int KEB_OK_SUBSERVER_CHANGED = -9073;  // the subserver type has been changed
constexpr int KEB_OK_SUBSYSTEM_CHANGED = -9077;  // the subsystem has been changed
constexpr int KEB_OK_NOTIFY_REMOVED = -9079;     // the notify method has been removed
constexpr int KEB_OK_SUBSERVER_REMOVED = -9081;  // the subserver type has been removed
constexpr int KEB_OK_SUBSYSTEM_REMOVED = -9083;  // the subsystem has been removed
constexpr int KEB_OK_PASSED = -9091;             // the request was passed to the subsystem
constexpr int KEB_OK_SUBSERVER_STARTED = -9124;  // the subserver has been started
constexpr int KEB_OK_SUBSERVER_STOPPED = -9127;  // the subserver has been stopped
constexpr int KEB_OK_CONFIG_PASSED = -9134;      // the configuration request was passed on

// Usage texts of the commands.
constexpr int KEB_USAGE_START = -9038;     // usage of kebstart
constexpr int KEB_USAGE_STATUS = -9039;    // usage of kebstatus
constexpr int KEB_USAGE_HALT = -9040;      // usage of kebhalt
constexpr int KEB_USAGE_TRACEON = -9050;   // usage of kebtraceon
constexpr int KEB_USAGE_TRACEOFF = -9051;  // usage of kebtraceoff
constexpr int KEB_USAGE_REFRESH = -9052;   // usage of refresh
constexpr int KEB_USAGE_MKSRV = -9061;     // usage of kebmksrv
constexpr int KEB_USAGE_MKNOTIFY = -9066;  // usage of kebmknotify
constexpr int KEB_USAGE_MKSYS = -9069;     // usage of kebmksys
constexpr int KEB_USAGE_CHSRV = -9072;     // usage of kebchsrv
constexpr int KEB_USAGE_CHSYS = -9074;     // usage of kebchsys
constexpr int KEB_USAGE_RMNOTIFY = -9078;  // usage of kebrmnotify
constexpr int KEB_USAGE_RMSRV = -9080;     // usage of kebrmsrv
constexpr int KEB_USAGE_RMSYS = -9082;     // usage of kebrmsys
constexpr int KEB_USAGE_CONF = -9133;      // usage of kebconf
constexpr int KEB_USAGE_MKMETH = -9153;    // usage of kebmkmeth
constexpr int KEB_USAGE_CHMETH = -9154;    // usage of kebchmeth
constexpr int KEB_USAGE_RMMETH = -9155;    // usage of kebrmmeth

}  // namespace keb
