// -N: owner and group names from dbdir/group and dbdir/master.passwd, or,
// where there is no master.passwd, a Linux system's dbdir/passwd.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstdio>

// Nonzero when both files are open and registered with the name cache; 0
// with errno otherwise.  Calling it again replaces the earlier databases.
int open_user_group_databases(const char* dbdir);

// The operations registered with the name cache.  start: rewind (or reopen)
// the file and keep the stay-open value; 1 when ready, 0 when it cannot be
// opened.  Lookups scan from the first line; the record they return and its
// texts are overwritten by the next scan.
int group_db_start(int stay_open);
group* group_db_by_name(const char* name);
int user_db_start(int stay_open);
passwd* user_db_by_name(const char* name);

// Read lines of the open database from its current position until one
// matches: by name when name is not null, otherwise by id.  1 with the
// record filled, 0 at end of file.
int scan_group_db(gid_t id, const char* name);
int scan_user_db(uid_t id, const char* name);

// Members a group record holds at most; longer lists are cut there.
constexpr int GROUP_DB_MAX_MEMBERS = 199;
