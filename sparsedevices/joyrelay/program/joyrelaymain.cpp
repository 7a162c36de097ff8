// joyrelay: the peripheral input application. Exit codes: -1 when the
// command line, the manifest or the game-controller library cannot be set
// up; 0 after a help request, without a server, or when a device could not
// start; 1 after a normal run, which a stop (quit, a signal, the server
// gone) ends, also when the stop came during start-up.
#include <memory>

#include "freedmemoryreturn.h"
#include "glfwjoystickbackend.h"
#include "joyrelayapplication.h"

int main(int argc, char** argv) {
  // Before any thread starts: threads started earlier would keep heaps of
  // their own.
  FreedMemoryReturn::ConfigureAllocator();
  int code = 0;
  {
    JoyrelayApplication application(std::make_unique<GlfwJoystickBackend>());
    if (!application.ProcessParams(argc, argv)) {
      code = -1;
    } else {
      code = application.Run() ? 1 : 0;
    }
  }
  return code;
}
