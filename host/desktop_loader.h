#pragma once

// Whether the process arguments (argv[1..]) start the desktop application: no command, "--launchd-agent"
// (the Keep Running agent), or a "quillbeam:" link that the desktop hands to its URL handler.
bool startsDesktopApplication(int argc, char **argv);

// Loads the desktop library (next to the executable in the build tree, in the private library folder
// once installed) and runs its main routine; its exit status, or 1 when the library cannot be loaded.
int runDesktopApplication(int argc, char **argv);
