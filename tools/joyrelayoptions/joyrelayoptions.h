#pragma once

#include <string>
#include <vector>

// The exit statuses of joyrelay-options.
enum JoyrelayOptionsExit : int {
  JOYRELAY_OPTIONS_READ = 0,        // the devices printed
  JOYRELAY_OPTIONS_REFUSED = 2,     // the program refuses an option
  JOYRELAY_OPTIONS_HELP_SHOWN = 5,  // the program would print its help and end
};

// joyrelay-options: joyrelay's command line read by joyrelay's own parser,
// without starting the program, so that scripts/run.sh refuses what
// the program would refuse before a server starts, shows the program's help
// rather than starting it, and knows the devices the program will start.
//
// An option the program refuses is said as the program says it, on
// standard error (exit JOYRELAY_OPTIONS_REFUSED). A help (-h, a -V word with an h) is
// printed as the program prints it (exit JOYRELAY_OPTIONS_HELP_SHOWN: the program would
// print it and end at once with 0). Otherwise the names of the devices the
// program starts, one a line, in the order it starts them (exit 0); none
// when its manifest cannot be read, which the program says itself when it
// starts.
int RunJoyrelayOptions(const std::vector<std::string>& options);

// The devices of a manifest in the order the program starts them: the
// manifest reader's, its first entry renamed to firstName when that is not
// empty, as the program's -n does. None when it cannot be read.
std::vector<std::string> StartedDevices(const std::string& manifestPath, const std::string& firstName);
