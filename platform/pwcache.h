// Name-to-id lookups for users and groups, through the system databases
// until another database is registered.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

// 0 with the id stored on success, -1 when the name is unknown.
int uid_from_user(const char* name, uid_t* uid);
int gid_from_group(const char* name, gid_t* gid);

// Route later lookups through another database.  The operations: start
// (stay-open flag; nonzero when ready) and the lookup by name.  Return 0, or
// -1 when an operation is missing.  Registering again replaces the earlier
// set and forgets what was cached.
int pwcache_userdb(int (*start)(int), passwd* (*by_name)(const char*));
int pwcache_groupdb(int (*start)(int), group* (*by_name)(const char*));
