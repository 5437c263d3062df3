// Compiled-in default texts of "qerb.cat", one set per command.
#include <string>

#include "qerb/core/msg.h"

namespace qerb {

namespace {

struct Msg {
  int set;
  int number;
  const char* text;
};

// clang-format off
const Msg kMessages[] = {
  // ---- qbinit, qbinitmsg ------------------------------------------------------------------
  {kSetInit, 1, "qbinit: Usage information:\n\t\t qbinit [-l] | [-s{c|i}] | [-h]\n"
                "\t-h\tDisplays this usage information and a help text.\n"
                "\t-l\tPermits the script to record incidents to the Error Log.\n"
                "\t-sc\tCreates an QERB Error Stack for the script, unless an\n"
                "\t\tancestor's QERB Error Stack can be inherited.\n"
                "\t-si\tInherits the QERB Error Stack of an ancestor process.\n"
                "\tThis command must be sourced by the calling shell:\n"
                "\t\t. qbinit <option>\tor\tsource qbinit <option>\n"},
  {kSetInit, 2, "qbinit sets up the QERB Environment of the calling script: the\n"
                "\tenvironment variables QERBADDR, QERBPNAME and, with -sc or -si,\n"
                "\tQERBSTACK, which names the QERB Error Stack file that qbpushstk\n"
                "\trecords incidents to. Descendants of the script inherit the\n"
                "\tenvironment. qbinit ends with the error id of the QERB library\n"
                "\twhen the environment cannot be established.\n"},
  {kSetInit, 3, "qbinit: QERB Environment successfully established.\n"},
  {kSetInit, 4, "qbinit: Unable to establish an QERB Environment for this process.\n"},
  {kSetInit, 5, "2615-501 qbinit Error: The '%1$c' option was specified more than\n\t once.\n"},
  {kSetInit, 6, "2615-502 qbinit Error: Unknown option specified - '%1$c%2$c'.\n"},
  {kSetInit, 9, "2615-505 qbinit Error: This command is being executed in its\n"
                "\t own shell.  qbinit must be executed within the shell of the\n"
                "\t calling script. Issue this command as follows:\n"
                "\t\t . qbinit <option>\n\t or\n\t\t source qbinit <option>\n"},
  {kSetInit, 10, "2615-506 qbinit Error: Cannot inherit an QERB Environment\n"
                 "\t because an QERB Environment has not been previously established.\n"},
  {kSetInit, 11, "2615-507 qbinit Error: Cannot create or inherit an QERB\n"
                 "\t Environment, because an QERB Environment already exists for this\n"
                 "\t process.\n"},
  {kSetInit, 12, "2615-508 qbinit Error: The QERB Environment for this process\n"
                 "\t appears to be corrupted.\n"},
  {kSetInit, 13, "2615-509 qbinit Error: Failure in allocating memory.\n"},
  {kSetInit, 14, "2615-510 qbinit Error:  An QERB Environment cannot be\n"
                 "\t established for this process.\n"},
  {kSetInit, 15, "2615-511 qbinit Error: The QERB Environment could not be\n"
                 "\t established.  An QERB Error Stack File appears to exist already for\n"
                 "\t this process in the %1$s directory.\n"},
  {kSetInit, 16, "2615-512 qbinit Error: The QERB Error Stack directory\n"
                 "\t %1$s cannot be accessed.\n"
                 "\t The directory must exist with the permission code 1777.\n"},
  {kSetInit, 17, "2615-513 qbinit Error: An unexpected failure occurred in the\n"
                 "\t routine %1$s.\n"},
  {kSetInit, 18, "2615-514 qbinit Error: Unable to create or inherit an QERB\n"
                 "\t Environment.  Creation and use of QERB Error Stacks has been\n"
                 "\t disabled in this environment (QERBSDISABLE).\n"},

  // ---- qbteststk -------------------------------------------------------------------------
  {kSetTestStk, 1, "qbteststk: Usage information:\n\t\t qbteststk [ -h ] | [ -q ]\n"
                   "\t-h\tDisplays this usage information and a help text.\n"
                   "\t-q\tQuiet: no status messages are displayed.\n"},
  {kSetTestStk, 2, "qbteststk tells whether the calling script has established an\n"
                   "\tQERB Environment with an QERB Error Stack.  The exit code is 0\n"
                   "\twhen it has, otherwise the error id of the QERB library.\n"},
  {kSetTestStk, 3, "qbteststk: An QERB Environment has been established for this process.\n"},
  {kSetTestStk, 4, "qbteststk: This process has not established an QERB Environment.\n"
                   "\t This process is not permitted to record information to the QERB Error\n"
                   "\t Stack.\n"},
  {kSetTestStk, 5, "qbteststk: Error detected.  Cannot determine if an QERB\n"
                   "\t Environment has been established for this process.\n"},
  {kSetTestStk, 6, "2615-551 qbteststk Error: Too many options specified.\n"},
  {kSetTestStk, 7, "2615-552 qbteststk Error: Unknown option specified - '%1$c'.\n"},
  {kSetTestStk, 8, "2615-553 qbteststk Error: The QERB Environment for this process\n"
                   "\t appears to be corrupted.\n"},
  {kSetTestStk, 9, "2615-554 qbteststk Error: An unexpected failure occurred in the\n"
                   "\t routine %1$s.\n"},

  // ---- qblogerr --------------------------------------------------------------------------
  {kSetLogErr, 1, "qblogerr: Usage information:\n"
                  "\t\t qblogerr -e event -t template_label -i template_header_file [-q]\n"
                  "\t\t\t [-r resource] [-s detecting_file] [-v file_version]\n"
                  "\t\t\t [-p line] [-l product] [-a associated_identifier]\n"
                  "\t\t\t [-b system_log_text]\n"
                  "\t\t\t [{-d item[,item...] -x type[,type...] -y length[,length...]}\n"
                  "\t\t\t  | -f detail_data_file]\n"
                  "\t\t qblogerr -h\n"
                  "\t-q\tQuiet: no attention or error messages are displayed once the\n"
                  "\t\toptions have been read, except for an unknown event type.\n"
                  "\t-d\tUp to 9 detail data items, separated by commas.\n"
                  "\t-x\tThe data type of each -d item: DEC, HEX or ALPHA.\n"
                  "\t-y\tThe length in bytes of each -d item.\n"},
  {kSetLogErr, 2, "qblogerr records one incident to the System Log and the Error Log\n"
                  "\tand displays its QERB Error Identifier on standard output.\n"
                  "\tEvent types: QERB_EMERG, QERB_ERROR, QERB_STATE, QERB_PERF,\n"
                  "\tQERB_TRACE, QERB_RECOV, QERB_DEBUG.\n"},
  {kSetLogErr, 3, "qblogerr: Error detected.  Because failures were detected, this\n"
                  "\t command did not attempt to record information to the System Log\n"
                  "\t and the Error Log.\n"},
  {kSetLogErr, 4, "2615-601 qblogerr Error: Unknown option specified - '%1$c'.\n"},
  {kSetLogErr, 5, "2615-602 qblogerr Error: The %1$s option has been specified more\n"
                  "\t than once.\n"},
  {kSetLogErr, 7, "2615-604 qblogerr Attention: Unable to open the file:\n\t\t %1$s\n"
                  "\t The system reported: %2$s\n"},
  {kSetLogErr, 8, "2615-605 qblogerr Attention: Unable to locate the symbolic name:\n"
                  "\t\t %1$s\n\t in the file:\n\t\t %2$s\n"
                  "\t The incident is recorded as a generic record.\n"},
  {kSetLogErr, 9, "2615-606 qblogerr Attention: A detail data item in the '-d' argument\n"
                  "\t list does not have a corresponding data type listed in the '-x'\n"
                  "\t argument list.  The item is recorded as text.\n"},
  {kSetLogErr, 10, "2615-607 qblogerr Attention: A detail data item in the '-d' argument\n"
                   "\t list does not have a corresponding length listed in the '-y'\n"
                   "\t argument list.  The item is recorded as text.\n"},
  {kSetLogErr, 11, "2615-608 qblogerr Attention: The data type indicator %1$s is not a\n"
                   "\t supported data type for this command.  The item is recorded as\n"
                   "\t ALPHA.\n"},
  {kSetLogErr, 12, "2615-609 qblogerr Attention: An unknown Log Event Type was provided\n"
                   "\t to this command:\n\t\t %1$s\n"
                   "\t Valid types are QERB_EMERG, QERB_ERROR, QERB_STATE, QERB_PERF,\n"
                   "\t QERB_TRACE, QERB_RECOV and QERB_DEBUG.  QERB_DEBUG is used.\n"},
  {kSetLogErr, 13, "2615-610 qblogerr Attention: The caller provided both a detail data\n"
                   "\t field using the '-d' option, and a detail data file using the '-f'\n"
                   "\t option.  The detail data file is ignored.\n"},
  {kSetLogErr, 14, "2615-611 qblogerr Attention: No System Log message was provided to\n"
                   "\t this command.\n"},
  {kSetLogErr, 15, "2615-612 qblogerr Attention: This command could not record\n"
                   "\t information on this incident to the System Log.\n"},
  {kSetLogErr, 16, "2615-613 qblogerr Attention: This command was unable to copy the\n"
                   "\t contents of the following file:\n\t\t %1$s\n"
                   "\t to this directory:\n\t\t %2$s\n"},
  {kSetLogErr, 17, "2615-614 qblogerr Error: An unexpected failure occurred in the\n"
                   "\t routine %1$s.  Error code value is %2$d.\n"},
  {kSetLogErr, 18, "2615-615 qblogerr Attention: Incomplete information was provided for\n"
                   "\t the source code file reporting this incident.\n"},
  {kSetLogErr, 19, "2615-616 qblogerr Attention: No resource name was provided to this\n"
                   "\t command, or the command user failed to provide the 'r' option to\n"
                   "\t this command.\n"},
  {kSetLogErr, 22, "2615-619 qblogerr Attention: An unique QERB Failure Identifier could\n"
                   "\t not be generated for the report filed by this command.\n"},

  // ---- qbdispfid -------------------------------------------------------------------------
  {kSetDispFid, 1, "qbdispfid: Usage Information:\n"
                   "\t\t qbdispfid [-q] <QERB_Error_Identifier> | -h\n"
                   "\t-h\tDisplays this usage information and a help text.\n"
                   "\t-q\tQuiet: no error messages are displayed.\n"},
  {kSetDispFid, 2, "qbdispfid displays an QERB Error Identifier on standard output\n"
                   "\tin the form that scripts capture.\n"},
  {kSetDispFid, 3, "2615-651 qbdispfid Error: An option or an QERB Error Identifier\n"
                   "\t argument is required.\n"},
  {kSetDispFid, 4, "2615-652 qbdispfid Error: Unknown option specified - '%1$c'.\n"},
  {kSetDispFid, 5, "2615-653 qbdispfid Error: An invalid QERB Error Identifier was\n"
                   "\t provided to this command.  No QERB Error Identifier is displayed\n"
                   "\t to standard output.\n"},
  {kSetDispFid, 6, "2615-654 qbdispfid Error: An unexpected failure occurred in the\n"
                   "\t routine %1$s.\n"},

  // ---- qbstkrpt and the stack reader -----------------------------------------------------
  {kSetStkRpt, 1, "qbstkrpt: Usage information:\n"
                  "\t\t qbstkrpt { [ -a ] [ -d | -p | -r ] { -f identifier [ -i ] |\n"
                  "\t\t\t    -s stack_file } } | -h\n"
                  "\t-a\tDisplays the full records instead of one line per record.\n"
                  "\t-d\tDisplays all records from the oldest to the newest.\n"
                  "\t-f identifier\n\t\tReports the QERB Error Stack that holds this\n"
                  "\t\tQERB Error Identifier.\n"
                  "\t-h\tDisplays this usage information and a help text.\n"
                  "\t-i\tDisplays only the record of the -f identifier.\n"
                  "\t-p\tDisplays the records grouped by process.\n"
                  "\t-r\tDisplays the records grouped by related incidents (default).\n"
                  "\t-s stack_file\n\t\tReports this QERB Error Stack file; a name that does\n"
                  "\t\tnot start with / is taken in the QERB Error Stack directory.\n"},
  {kSetStkRpt, 2, "qbstkrpt reports the contents of an QERB Error Stack of this node.\n"
                  "\tQERB Error Stacks are kept in the directory %1$s.\n"},
  {kSetStkRpt, 3, "QERB Error Identifier:\n\t %1$s\n"},
  {kSetStkRpt, 4, "QERB Error Identifier:\n\t unknown\n"},
  {kSetStkRpt, 5, "Associated QERB Error Identifier:\n\t %1$s\n\n"},
  {kSetStkRpt, 6, "Remaining record contents appear to be corrupted.  Unable to display\n"
                  "remaining record information.\n"},
  {kSetStkRpt, 7, "\t Process Name: %1$s\n"},
  {kSetStkRpt, 8, "\t Process Identifier: %1$d\n"},
  {kSetStkRpt, 9, "\t Parent Process Identifier: %1$d\n"},
  {kSetStkRpt, 10, "\t Process Thread Identifier: %1$d\n\n"},
  {kSetStkRpt, 11, "Detecting File Information:\n\t File Name: %1$s\n"},
  {kSetStkRpt, 12, "\t File Version Code: %1$s\n"},
  {kSetStkRpt, 13, "\t Product Package: %1$s\n"},
  {kSetStkRpt, 14, "\t Location Within the File: %1$d\n\n"},
  {kSetStkRpt, 17, "\nDetails:\n%1$s\n"},
  {kSetStkRpt, 18, "Stack Format Version One\n"},
  {kSetStkRpt, 19, "Stack Format Version Unknown - possibly future version\n"},
  {kSetStkRpt, 20, "\t Records Start: %1$d\n\t Write Position: %2$d\n"
                   "\t Earliest Record: %3$d\n\t File Size: %4$d\n"},
  {kSetStkRpt, 21, "\t Stack has wrapped at least once\n"},
  {kSetStkRpt, 22, "\n------------------------------------------------------------\n\n"},
  {kSetStkRpt, 23, "Recording Process Information:\n\t Timestamp: %1$s"},
  {kSetStkRpt, 24, "Description:\n%1$s\n"},
  {kSetStkRpt, 25, "TIMESTAMP    PROCESS          DESCRIPTION\n"},
  {kSetStkRpt, 26, "%1$.2d%2$.2d%3$.2d%4$.2d%5$.4d %6$-16.16s %7$s\n"},
  {kSetStkRpt, 27, "2615-701 qbstkrpt Error: Memory allocation failure. Exiting.\n"},
  {kSetStkRpt, 28, "2615-702 qbstkrpt Error: Unexpected failure detected in the\n"
                   "\t %1$s routine.  Error code is %2$d.\n"},
  {kSetStkRpt, 29, "2615-703 qbstkrpt Error: At least one command option must be\n"
                   "\t specified.\n"},
  {kSetStkRpt, 30, "2615-704 qbstkrpt Error: The '%1$c' option has been specified more\n"
                   "\t than once.  This option may be specified only once.\n"},
  {kSetStkRpt, 31, "2615-705 qbstkrpt Error: Unknown option specified - '%1$c'.\n"},
  {kSetStkRpt, 32, "2615-706 qbstkrpt Error: Both the '%1$c' and '%2$c' options have\n"
                   "\t been specified.  These options cannot be used together.\n"},
  {kSetStkRpt, 33, "2615-707 qbstkrpt Error: The '%1$c' option was specified to this\n"
                   "\t command without the '%2$c' option, which it requires.\n"},
  {kSetStkRpt, 34, "2615-708 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t was created by a later version of the QERB software.\n"},
  {kSetStkRpt, 36, "2615-710 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t does not reference an QERB Error Stack entry.\n"
                   "\t Issue the command 'qbdecode %1$s' to find where it was recorded.\n"},
  {kSetStkRpt, 38, "2615-712 qbstkrpt Error: Unable to locate or open QERB Error Stack file\n"
                   "\t %1$s.\n"},
  {kSetStkRpt, 39, "2615-713 qbstkrpt Error: The command experienced an unexpected\n"
                   "\t failure in the %1$s routine.  Failure code from this\n"
                   "\t routine was %2$d.\n"},
  {kSetStkRpt, 40, "2615-714 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t did not provide a valid name for an QERB Error Stack.\n"},
  {kSetStkRpt, 41, "2615-715 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t references an QERB Error Stack that does not exists on this node.\n"},
  {kSetStkRpt, 42, "2615-716 qbstkrpt Error: This command requires that either the\n"
                   "\t '-%1$c' option or the '-%2$c' option be specified.\n"},
  {kSetStkRpt, 43, "2615-717 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t references an QERB Error Stack that was created on a remote system.\n"
                   "\t Issue this command on that system, or use qbreport.\n"},
  {kSetStkRpt, 44, "2615-718 qbstkrpt Error: Unable to lock the QERB Error Stack file\n"
                   "\t for exclusive use.\n"},
  {kSetStkRpt, 45, "2615-719 qbstkrpt Error: The QERB Error Stack file appears to be\n"
                   "\t corrupted.  Ending the report of the QERB Error Stack file\n"
                   "\t contents at this point.\n"},
  {kSetStkRpt, 46, "2615-720 qbstkrpt Error: The QERB Error Identifier\n\t\t '%1$s'\n"
                   "\t references an QERB Error Stack that cannot be accessed by this\n"
                   "\t user.\n"},
  {kSetStkRpt, 47, "2615-721 qbstkrpt Error: The QERB Error Stack file\n\t\t '%1$s'\n"
                   "\t cannot be accessed by this user.\n"},

  // ---- qbdecode --------------------------------------------------------------------------
  {kSetDecode, 1, "qbdecode: Usage information:\n"
                  "\t\t qbdecode identifier[,identifier,...] | -h\n"
                  "\tA list of QERB Error Identifiers is separated by commas without\n"
                  "\tblanks.\n"},
  {kSetDecode, 2, "qbdecode explains QERB Error Identifiers: the node that generated\n"
                  "\teach, when, and where the incident was recorded.\n"},
  {kSetDecode, 3, "\nInformation for Quick Error Record Base identifier\n\t\t %1$s\n"},
  {kSetDecode, 4, "\tGenerated by the local system\n"},
  {kSetDecode, 5, "\tGenerated on a remote system with the following Internet\n"
                  "\taddress:\n\t\t %1$s\n"},
  {kSetDecode, 6, "\tGenerated %1$s\n"},
  {kSetDecode, 7, "\tRecorded to the Error Log using template %1$x\n"},
  {kSetDecode, 8, "\tRecorded to an Quick Error Record Base Error Stack on\n"
                  "\tthe remote node\n"},
  {kSetDecode, 9, "\tRecorded to the Quick Error Record Base Error Stack\n"
                  "\tstored in the file\n\t\t %1$s/%2$s\n"},
  {kSetDecode, 11, "\tAttention: This identifier references an QERB Error Stack\n"
                   "\tfile that no longer exists on this system.\n"},
  {kSetDecode, 12, "\tTo obtain the Error Log information for this entry, issue\n"
                   "\tthe following command on the local system:\n"
                   "\t\t%1$s logrevue -a -j %2$x -s %3$.2d%4$.2d%5$.2d%6$.2d%7$.2d | more\n"
                   "\tSearch this output for an Error Log entry that contains the\n"
                   "\tfollowing ERROR ID code:\n\t\t%8$s\n"},
  {kSetDecode, 13, "\tTo obtain the Error Log information for this entry, issue\n"
                   "\tthe following command on the remote system:\n"
                   "\t\t%1$s logrevue -a -j %2$x -s %3$.2d%4$.2d%5$.2d%6$.2d%7$.2d | more\n"
                   "\tSearch this output for an Error Log entry that contains the\n"
                   "\tfollowing ERROR ID code:\n\t\t%8$s\n"},
  {kSetDecode, 14, "\tRecorded to the local System Log (syslog) using:\n"
                   "\t\t syslog facility: %1$s\n\t\t syslog priority: %2$s\n"},
  {kSetDecode, 15, "\tRecorded to the System Log (syslog) on the remote node\n\tusing:\n"
                   "\t\tsyslog facility %1$s\tsyslog priority%2$s\n"},
  {kSetDecode, 16, "\tRecorded to a Quick Error Record Base Error Stack which is\n"
                   "\tstored in one of the following files\n"},
  {kSetDecode, 17, "\t\t %1$s/%2$s\n"},
  {kSetDecode, 18, "2615-751 qbdecode Error: Unknown option specified - '%1$c'.\n"},
  {kSetDecode, 19, "2615-752 qbdecode Error: No options or Quick Error Record Base\n"
                   "\t\tfailure identifiers were provided as arguments to this command.\n"},
  {kSetDecode, 21, "2615-754 qbdecode Error: The following identifier is not in the\n"
                   "\t the proper format for a Quick Error Record Base failure\n"
                   "\t Identifier:\n\t\t %1$s\n"
                   "\t Verify the identifier and enter it again.\n"},
  {kSetDecode, 22, "2615-755 qbdecode Error: The following Quick Error Record Base\n"
                   "\t failure identifier cannot be interpreted:\n\t\t %1$s\n"
                   "\t It was created by a later version of the QERB software.\n"},
  {kSetDecode, 23, "2615-756 qbdecode Error: An unexpected failure occurred within the\n"
                   "\t routine:\n\t\t %1$s\n\t Failure code from this routine:\n\t\t %2$d\n"
                   "\t Report this failure to the cluster software service provider.\n"},
  {kSetDecode, 24, "2615-757 qbdecode Error: The following Quick Error Record Base\n"
                   "\t Failure Identifier is invalid:\n\t\t %1$s\n"
                   "\t Verify the identifier and enter it again.\n"},

  // ---- qbpushstk -------------------------------------------------------------------------
  {kSetPushStk, 1, "qbpushstk: Usage information:\n"
                   "\t\t qbpushstk [-a associated_identifier] [-r resource_name]\n"
                   "\t\t\t [-l product_name] [-s detecting_file_name]\n"
                   "\t\t\t [-v file_version] [-p position_in_detecting_file] [-q]\n"
                   "\t\t\t [-d detail_data_string | -f detail_data_file_name]\n"
                   "\t\t\t [-c message_catalog_file_name -m message_set_number\n"
                   "\t\t\t  -n description_message_number [-o param[,param,...]]]\n"
                   "\t\t\t default_description_message\n"
                   "\t\t qbpushstk -h\n"
                   "\t-q\tQuiet: no warning or error messages are displayed once the\n"
                   "\t\toptions have been read.\n"},
  {kSetPushStk, 2, "qbpushstk records one incident to the QERB Error Stack of the\n"
                   "\tcalling script (set up by qbinit) and displays the new QERB\n"
                   "\tError Identifier on standard output.\n"},
  {kSetPushStk, 3, "qbpushstk: Error detected.  Because failures were detected, this\n"
                   "\t command did not attempt to record information to the QERB Error\n"
                   "\t Stack.\n"},
  {kSetPushStk, 4, "2615-801 qbpushstk Error: Unknown option specified - '%1$c'.\n"},
  {kSetPushStk, 5, "2615-802 qbpushstk Error: The %1$s option has been specified more\n"
                   "\t than once.\n"},
  {kSetPushStk, 6, "2615-803 qbpushstk Attention: The caller provided both a detail data\n"
                   "\t field using the -d option, and a detail data file using the -f\n"
                   "\t option.  The detail data file is ignored.\n"},
  {kSetPushStk, 7, "2615-804 qbpushstk Attention: Incomplete information was provided for\n"
                   "\t the source code file reporting this incident.\n"},
  {kSetPushStk, 8, "2615-805 qbpushstk Error: An QERB Environment does not exist for\n"
                   "\t this process.  Source qbinit to establish one.\n"},
  {kSetPushStk, 9, "2615-806 qbpushstk Error: The QERB Environment for this process\n"
                   "\t appears to be corrupted.\n"},
  {kSetPushStk, 10, "2615-807 qbpushstk Error: The QERB Error Stack directory\n"
                    "\t %1$s cannot be accessed.\n"},
  {kSetPushStk, 11, "2615-808 qbpushstk Error: The QERB Error Stack file\n"
                    "\t %1$s cannot be accessed.\n"},
  {kSetPushStk, 12, "2615-809 qbpushstk Error: The name reserved for the QERB Error Stack\n"
                    "\t file:\n\t\t %1$s\n\t is the name of an existing directory.\n"
                    "\t Remove it from the directory %2$s.\n"},
  {kSetPushStk, 13, "2615-810 qbpuststk Error: An unexpected failure occurred in the\n"
                    "\t routine %1$s.\n"},
  {kSetPushStk, 14, "2615-811 qbpushstk Error: Insufficent space exists in the file\n"
                    "\t system containing the directory:\n\t\t %1$s\n"
                    "\t An QERB Error Stack needs at least %2$d bytes.\n"},
  {kSetPushStk, 15, "2615-812 qbpushstk Error: Unable to lock the file:\n\t\t %1$s\n"
                    "\t for exclusive use.\n"},
  {kSetPushStk, 16, "2615-813 qbpushstk Error: Unable to update the control information\n"
                    "\t within the QERB Error Stack file:\n\t\t %1$s\n"
                    "\t Error code: %2$d\n"},
  {kSetPushStk, 17, "2615-814 qbpushstk Attention: No resource name was provided to this\n"
                    "\t command through the '%1$c' option.\n"},
  {kSetPushStk, 18, "2615-815 qbpushstk Attention: This command was not provided with a\n"
                    "\t default message to use as a description for this incident.\n"},
  {kSetPushStk, 19, "2615-816 qbpushstk Attention: This command was not provided with\n"
                    "\t complete information to identify a cataloged message.\n"},
  {kSetPushStk, 20, "2615-817 qbpushstk Attention: The caller provided both a detail data\n"
                    "\t field and a detail data file to this command.\n"},
  {kSetPushStk, 21, "2615-818 qbpushstk Attention: The command was not able to generate\n"
                    "\t an unique QERB Error Identifier for the report it filed.\n"},
  {kSetPushStk, 22, "2615-819 qbpushstk Attention: The command was unable to copy the\n"
                    "\t contents of the file:\n\t\t %1$s\n\t to the directory:\n\t\t %2$s\n"},
  {kSetPushStk, 23, "2615-820 qbpustsk Attention: The information submitted for recording to the\n"
                    "\t QERB Error Stack exceedes the record length of %1$d bytes.\n"
                    "\t The record was shortened.\n"},
  {kSetPushStk, 24, "2615-821 qbpushstk Attention: No details about the incident were provided\n"
                    "\t to this command.\n"},

  // ---- qbreport --------------------------------------------------------------------------
  {kSetReport, 1, "qbreport: Usage Information:\n"
                  "\t\t qbreport -h\n\t\t qbreport [-a] QERB_Failure_Identifier\n"
                  "\t-a\tDisplays a detailed report of every incident in the chain.\n"
                  "\t-h\tDisplays this usage information and a help text.\n"},
  {kSetReport, 2, "qbreport reports the incident that an QERB Failure Identifier\n"
                  "\tnames, wherever it was recorded, and then each incident that\n"
                  "\tcaused it, as far as the chain of associated identifiers goes.\n"},
  {kSetReport, 3, "qbreport Status: Cannot obtain any information for\n"
                  "\t Quick Error Record Base Failure Identifier %1$s\n"},
  {kSetReport, 4, "\n===========================================================================\n"},
  {kSetReport, 5, "qbreport Status: End of report for Quick Error Record Base\n"
                  "\t Failure Identifier %1$s\n"},
  {kSetReport, 6, "\nqbreport Status: The following Quick Error Record Base Failure\n"
                  "\t Identifier:\n\t\t %1$s\n"
                  "\t was generated on a node using the following Internet address:\n"
                  "\t\t %2$s\n"
                  "\t This node cannot be contacted, so no further information is\n"
                  "\t available.\n"},
  {kSetReport, 7, "qbreport Status: Information for %1$s\n"},
  {kSetReport, 8, "---------------------------------------------------------------------------\n"},
  {kSetReport, 10, "%1$-15.15s %2$-16.16s %3$s\n"},
  {kSetReport, 11, "2615-851 qbreport Error: Unknown option specified - '%1$c'.\n"},
  {kSetReport, 12, "2615-852 qbreport Error: The following identifier is not in the\n"
                   "\t the proper format for a Quick Error Record Base failure\n"
                   "\t Identifier:\n\t\t %1$s\n"
                   "\t Verify the identifier and enter it again.\n"},
  {kSetReport, 13, "2615-853 qbreport Error: The following Quick Error Record Base\n"
                   "\t failure identifier cannot be interpreted:\n\t\t %1$s\n"
                   "\t It was created by a later version of the QERB software.\n"},
  {kSetReport, 14, "2615-854 qbreport Error: The Quick Error Record Base failure\n"
                   "\t identifier:\n\t\t %1$s\n"
                   "\t references an QERB Error Stack file that no longer exists.\n"},
  {kSetReport, 15, "2615-855 qbreport Error: An unexpected failure occurred in the\n"
                   "\t routine %1$s\n\t Unexpected return code: %2$d\n"
                   "\t Report this failure to the cluster software service provider.\n"},
  {kSetReport, 16, "\n2615-856 qbreport Status: The following Quick Error Record Base\n"
                   "\t Failure Identifier:\n\t\t %1$s\n"
                   "\t was generated on a node using the following Internet address:\n"
                   "\t\t %2$s\n"
                   "\t This node cannot be contacted, or the identifier was mistyped.\n"},
  {kSetReport, 17, "2615-857 qbreport Error: Failure in allocating memory.  This command\n"
                   "\t cannot obtain further information on incidents related to the\n"
                   "\t Quick Error Record Base Failure Identifier:\n\t\t %1$s\n"
                   "\t Try the command again when more memory is available.\n"},

  // ---- qbcheck ---------------------------------------------------------------------------
  {kSetCheck, 1, "qbcheck: Usage Information:\n\t\t qbcheck [-q] [-h]\n"
                 "\t-h\tDisplays this usage information and a help text.\n"
                 "\t-q\tQuiet: no status messages are displayed.\n"},
  {kSetCheck, 2, "qbcheck tests the QERB directories of this node and the free space\n"
                 "\tof their file systems.  The exit code names the last problem found.\n"},
  {kSetCheck, 3, "qbcheck Status: Creation and use of QERB Error Stacks has been\n"
                 "\t expressly disabled in the current execution environment.\n"},
  {kSetCheck, 4, "qbcheck Status: The QERB Error Stack directory\n\t\t %1$s\n"
                 "\t cannot be accessed.  The directory must have the permission code\n"
                 "\t 1777, owner root; /var/adm/qerb the permission code 0777.\n"},
  {kSetCheck, 5, "qbcheck Status: The QERB Error Stack directory\n\t\t %1$s\n"
                 "\t does not exist.  Create it with the permission code 1777,\n"
                 "\t owner root.\n"},
  {kSetCheck, 6, "qbcheck Status: The file system containing the QERB Error Stack\n"
                 "\t directory\n\t\t %1$s\n"
                 "\t does not have enough space for a stack of %2$d bytes.\n"},
  {kSetCheck, 7, "qbcheck Status: The QERB dump directory\n\t\t %1$s\n"
                 "\t cannot be accessed.  The directory must have the permission code\n"
                 "\t 1777, owner root; /var/adm/qerb the permission code 0777.\n"},
  {kSetCheck, 8, "qbcheck Status: The QERB dump directory\n\t\t %1$s\n"
                 "\t does not exist.  Create it with the permission code 1777,\n"
                 "\t owner root.\n"},
  {kSetCheck, 9, "qbcheck Status: The file system containing the QERB dump directory\n"
                 "\t\t %1$s\n\t does not have enough free space.\n"},
  {kSetCheck, 10, "qbcheck Status: All checks completed.  Examine the previous status\n"
                  "\t output for possible QERB problem conditions, and take the recommened\n"
                  "\t actions listed in these messages.\n"},
  {kSetCheck, 11, "qbcheck Status: All tests completed.\n"},
  {kSetCheck, 12, "2615-901 qbcheck Error: Unknown command option '%1$c'\n"},
  {kSetCheck, 13, "2615-902 qbcheck Error: An unexpected internal failure was detected\n"
                  "\t within the 'qbcheck' command while it was executing its tests.\n"
                  "\t\t Name of internal routine: %1$s\n"
                  "\t\t Return code from internal routine: %2$d\n"},
  {kSetCheck, 14, "2615-903 qbcheck Error: This command is not able to query the\n"
                  "\t operating system for information about the file system containing\n"
                  "\t the following directory:\n\t\t %1$s\n"},

  // ---- qbclear ---------------------------------------------------------------------------
  {kSetClear, 1, "qbclear: Usage Information:\n"
                 "\t\t qbclear -h | { [-d detail_data_file[,...]]\n"
                 "\t\t\t [-D detail_data_file[,...]] [-f identifier[,...]]\n"
                 "\t\t\t [-F identifier[,...]] [-s stack_file[,...]]\n"
                 "\t\t\t [-S stack_file[,...]] [-t days] }\n"
                 "\t-d\tDetail data files to remove.\n"
                 "\t-D\tDetail data files to keep.\n"
                 "\t-f\tQERB Error Identifiers whose QERB Error Stacks are removed.\n"
                 "\t-F\tQERB Error Identifiers whose QERB Error Stacks are kept.\n"
                 "\t-s\tQERB Error Stack files to remove.\n"
                 "\t-S\tQERB Error Stack files to keep.\n"
                 "\t-t days\tAlso removes every file older than this many days that\n"
                 "\t\tno option keeps.\n"
                 "\tLists are separated by commas without blanks.\n"},
  {kSetClear, 2, "qbclear removes QERB Error Stack files and detail data files from\n"
                 "\tthis node.  Names are taken in the QERB Error Stack directory and\n"
                 "\tthe dump directory; nothing is removed when a file is both to be\n"
                 "\tkept and to be removed.\n"},
  {kSetClear, 3, "2615-951 qbclear Error: At least one option is required to execute\n"
                 "\t this command.\n"},
  {kSetClear, 4, "2615-952 qbclear Error: Unknown command option '%1$c'\n"},
  {kSetClear, 5, "2615-953 qbclear Error: The '%1$c' option has been specified more\n"
                 "\t than once.\n"},
  {kSetClear, 6, "2615-954 qbclear Error: A numeric value is required as an argument\n"
                 "\t to the '-%1$c' option.\n"},
  {kSetClear, 7, "2615-955 qbclear Error: The options provided to this command have\n"
                 "\t specified that the same file should be retained and removed from\n"
                 "\t the system.  Test the identifiers with qbdecode and correct the\n"
                 "\t arguments of this command.  No file has been removed.\n"},
  {kSetClear, 8, "2615-956 qbclear Error: An unexpected internal failure was detected\n"
                 "\t within the 'qbclear' command.\n"
                 "\t\t Name of internal routine: %1$s\n"
                 "\t\t Return code from internal routine: %2$d\n"},
  {kSetClear, 9, "2615-957 qbclear Error: The following directory has been detected to\n"
                 "\t be in error:\n\t\t %1$s\n"
                 "\t The directory must exist with the permission code 1777.\n"},
};
// clang-format on

}  // namespace

const char* default_message(int set, int number) {
  for (const auto& m : kMessages)
    if (m.set == set && m.number == number) return m.text;
  return nullptr;
}

std::string bad_message_text(int set) {
  const char* name;
  switch (set) {
    case kSetInit:
      name = "qbinit_cmd";
      break;
    case kSetTestStk:
      name = "qbteststk_cmd";
      break;
    case kSetLogErr:
      name = "qblogerr_cmd";
      break;
    case kSetDispFid:
      name = "qbdispfid_cmd";
      break;
    case kSetStkRpt:
      name = "qbstkrpt_cmd";
      break;
    case kSetDecode:
      name = "qbdecode_cmd";
      break;
    case kSetPushStk:
      name = "qbpushstk_cmd";
      break;
    case kSetReport:
      name = "qbreport_cmd";
      break;
    case kSetCheck:
      name = "qbcheck_cmd";
      break;
    case kSetClear:
      name = "qbclear_cmd";
      break;
    default:
      name = "qerb";
      break;
  }
  return std::string("Bad message id for message set ") + name;
}

}  // namespace qerb
