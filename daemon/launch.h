// The program from its start to detaching, where the process becomes the
// command or the supervisor.
#pragma once

// The whole program after the process title was prepared.
int daemon_main(int argc, char** argv);
