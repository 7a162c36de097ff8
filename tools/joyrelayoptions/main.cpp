// joyrelay-options [joyrelay's options ...]: see joyrelayoptions.h.
#include <string>
#include <vector>

#include "joyrelayoptions.h"

int main(int argc, char** argv) { return RunJoyrelayOptions(std::vector<std::string>(argv + 1, argv + argc)); }
