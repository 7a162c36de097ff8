#pragma once

#include <string>
#include <vector>

// The general usage, for `minidaz --help` and after a bad command line.
extern const char* const kMinidazUsage;
// The help of one subcommand with an example; null for an unknown one.
const char* SubcommandHelp(const std::string& subcommand);
// The subcommands, in alphabetical order.
std::vector<std::string> SubcommandNames();
