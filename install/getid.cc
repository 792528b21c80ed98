// Placeholder until implemented.
#include "install/getid.h"
#include <cerrno>
int open_user_group_databases(const char*) { errno = ENOSYS; return 0; }
int scan_group_db(gid_t, const char*) { return 0; }
int scan_user_db(uid_t, const char*) { return 0; }
