// The user and group name cache: names are resolved through the system
// databases, or through operations registered by an alternate database, and
// the answers (found or not) are remembered until the next registration.
#include "platform/pwcache.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

// Enough for the few names one run resolves; longer names are looked up
// every time rather than cut.
constexpr std::size_t CACHE_SLOTS = 32;
constexpr std::size_t CACHED_NAME_MAX = 64;

struct cache_entry {
  bool used;
  bool found;
  unsigned id;
  char name[CACHED_NAME_MAX];
};

struct name_cache {
  std::array<cache_entry, CACHE_SLOTS> entries;
  std::size_t next;  // slot replaced next, round robin

  void forget() {
    for (cache_entry& entry : entries) entry.used = false;
    next = 0;
  }

  const cache_entry* find(std::string_view name) const {
    for (const cache_entry& entry : entries)
      if (entry.used && name == entry.name) return &entry;
    return nullptr;
  }

  void remember(std::string_view name, bool found, unsigned id) {
    if (name.size() >= CACHED_NAME_MAX) return;
    cache_entry& entry = entries[next];
    next = (next + 1) % CACHE_SLOTS;
    entry.used = true;
    entry.found = found;
    entry.id = id;
    std::memcpy(entry.name, name.data(), name.size());
    entry.name[name.size()] = '\0';
  }
};

template <typename Record>
struct database {
  int (*start)(int);
  Record* (*by_name)(const char*);
  bool started;  // start has been called on the registered operations
  name_cache cache;
};

// The system databases need no start: these stand in for it.
int system_start(int) {
  return 1;
}

database<passwd> user_db{system_start, ::getpwnam, true, {}};
database<group> group_db{system_start, ::getgrnam, true, {}};

template <typename Record>
int register_database(database<Record>& db, int (*start)(int), Record* (*by_name)(const char*)) {
  if (start == nullptr || by_name == nullptr) return -1;
  db.start = start;
  db.by_name = by_name;
  // The new database is started on its first lookup; names resolved
  // through the old one no longer hold.
  db.started = false;
  db.cache.forget();
  return 0;
}

// Resolves name through db; id_of picks the id out of a found record.
template <typename Record, typename Id, typename IdOf>
int lookup(database<Record>& db, const char* name, Id* id, IdOf id_of) {
  // An empty text names nobody; it must not read as id 0.
  if (name == nullptr || *name == '\0') return -1;
  std::string_view key(name);
  if (const cache_entry* entry = db.cache.find(key)) {
    if (!entry->found) return -1;
    *id = static_cast<Id>(entry->id);
    return 0;
  }
  if (!db.started) {
    // Stay open: the lookups of one run come in a burst.
    if (db.start(1) == 0) return -1;
    db.started = true;
  }
  const Record* record = db.by_name(name);
  if (record == nullptr) {
    db.cache.remember(key, false, 0);
    return -1;
  }
  Id found = id_of(*record);
  db.cache.remember(key, true, static_cast<unsigned>(found));
  *id = found;
  return 0;
}

}  // namespace

int uid_from_user(const char* name, uid_t* uid) {
  return lookup(user_db, name, uid, [](const passwd& record) { return record.pw_uid; });
}

int gid_from_group(const char* name, gid_t* gid) {
  return lookup(group_db, name, gid, [](const group& record) { return record.gr_gid; });
}

int pwcache_userdb(int (*start)(int), passwd* (*by_name)(const char*)) {
  return register_database(user_db, start, by_name);
}

int pwcache_groupdb(int (*start)(int), group* (*by_name)(const char*)) {
  return register_database(group_db, start, by_name);
}
