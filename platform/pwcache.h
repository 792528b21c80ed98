// Name-to-id lookups for users and groups in the system databases.
#pragma once

#include <sys/types.h>

// 0 with the id stored on success, -1 when the name is unknown (an empty
// name names nobody) or the database cannot be read; the id is then left
// alone.
int uid_from_user(const char* name, uid_t* uid);
int gid_from_group(const char* name, gid_t* gid);
