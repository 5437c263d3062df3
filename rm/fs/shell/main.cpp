// ZOV.FSrmd: the file-system resource manager (class ZOV.FileSystem). Started by qord through
// the process controller; takes no arguments.
#include "rm/fs/shell/fs_shell.h"

int main() { return fsrm::fsrm_main(); }
