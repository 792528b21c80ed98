// -N: owner and group names from dbdir/master.passwd and dbdir/group.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstdio>

// Nonzero when both files are open and registered with the name cache; 0
// with errno otherwise.  Calling it again replaces the earlier databases.
int open_user_group_databases(const char* dbdir);

// Read lines of the open database from its current position until one
// matches: by name when name is not null, otherwise by id.  1 with the
// record filled, 0 at end of file.
int scan_group_db(gid_t id, const char* name);
int scan_user_db(uid_t id, const char* name);
