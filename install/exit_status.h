// The installer's exit statuses.  The numbers are those of <sysexits.h>
// (64 and up) that build systems and package tools already know from
// install(1), and 1 for the failures it has always reported that way.
#pragma once

enum exit_status : int {
  STATUS_SUCCESS = 0,
  STATUS_FAILURE = 1,       // a name or letter that means nothing, no memory, a path too long
  STATUS_USAGE = 64,        // the command line asks for something impossible
  STATUS_INTERNAL = 70,     // the strip program failed or could not be waited for
  STATUS_SYSTEM = 71,       // a system call failed
  STATUS_CANT_CREATE = 73,  // the target cannot be replaced by a file
  STATUS_TRY_AGAIN = 75,    // the strip program could not be started for want of resources
};
