// The three standard streams, present before anything else is opened.
#pragma once

// A closed standard stream would hand its number to the next file opened,
// and a message or an output line would then land in that file.  Opens the
// null device on each closed one; -1 with errno when it cannot.
int open_missing_standard_streams();
