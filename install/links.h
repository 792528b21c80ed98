// -l: hard and symbolic links in place of copies.
#pragma once

#include <sys/stat.h>

#include "install/settings.h"
#include "install/target.h"

// The -l letters: how a symbolic link's text is made (absolute, relative:
// one of them) and which kind of link (hard, symbolic, mixed: one of them),
// as bits of install_settings::link_flags; 0: copies, no links.
constexpr int LINK_ABSOLUTE = 0x01;
constexpr int LINK_RELATIVE = 0x02;
constexpr int LINK_HARD = 0x04;
constexpr int LINK_SYMBOLIC = 0x08;
constexpr int LINK_MIXED = 0x10;

// Makes the target a link to from_name and logs it; target_status is the
// target's lstat record, or nullptr when it does not exist.  Fatal failures
// end the process.
void create_link(const install_settings& state, const char* from_name, const target_place& place,
                 const struct stat* target_status);

// The relative link text leading from the directory of resolved_link_path to
// resolved_source (both absolute, resolved), written into result, which
// holds PATH_BUFFER_SIZE bytes.  Returns result.
char* relative_link_text(const char* resolved_source, const char* resolved_link_path, char* result);
