// Placeholder until implemented.
#include "platform/pwcache.h"
int uid_from_user(const char*, uid_t*) { return -1; }
int gid_from_group(const char*, gid_t*) { return -1; }
int pwcache_userdb(int (*)(int), void (*)(), passwd* (*)(const char*), passwd* (*)(uid_t)) { return -1; }
int pwcache_groupdb(int (*)(int), void (*)(), group* (*)(const char*), group* (*)(gid_t)) { return -1; }
