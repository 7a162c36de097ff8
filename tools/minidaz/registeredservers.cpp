/*
 * Prints the registered servers as tab-separated rows on stdout, sends usage, failures and hints
 * to stderr, and takes its exit code from whether a listed process still runs.
 */
#include "registeredservers.h"

#include <algorithm>
#include <cstdio>

#include "clients.h"
#include "process.h"
#include "serverregistry.h"
#include "zmqmessagemanager.h"

int RunServers(const std::vector<std::string>& arguments, int64_t timeoutMs) {
  if (!arguments.empty()) {
    fprintf(stderr, "usage: minidaz servers [--timeout MS]\n");
    return EXIT_BAD_INPUT;
  }
  std::vector<ServerDescriptor> servers;
  bool timedOut = false;
  // A time-out of zero or less means 5000 ms. A larger one is capped at UINT32_MAX instead of
  // wrapping in the cast: 4294967296 would otherwise turn into a wait of 0.
  const uint32_t waitMs =
      timeoutMs > 0 ? static_cast<uint32_t>(std::min<int64_t>(timeoutMs, UINT32_MAX)) : 5000;
  if (!ServerRegistry::Get().GetServers(servers, waitMs, &timedOut)) {
    fprintf(stderr, "minidaz: cannot read the server registry%s\n",
            timedOut ? " (another process holds its lock)" : "");
    return EXIT_NO_ANSWER;
  }
  size_t running = 0;
  // A pid of 0 counts as gone without asking about any process.
  for (const ServerDescriptor& server : servers) {
    // An entry of a server killed without cleaning up stays listed.
    const bool alive = server.pid != 0 && Process(server.pid).IsRunning();
    running += alive ? 1 : 0;
    printf("%s\t%s\t%u\t%s\n", server.name.c_str(), server.address.ToString().c_str(), server.pid,
           alive ? "running" : "gone");
  }
  // Flushed so that the rows come before the hints below when both streams end in the same place.
  fflush(stdout);
  if (running == 0) {
    fprintf(stderr, "minidaz: %s; start one with `minidaz serve` (Ctrl-C stops it)\n",
            servers.empty() ? "no server is registered" : "none of the registered servers runs");
  } else if (running > 1 && ServerRegistry::GetUserServerAddress().type == MessageAddress::NONE) {
    // joyrelay takes none of them by itself: it warns and goes to the default address.
    fprintf(stderr,
            "minidaz: more than one server runs; without ZQ_DAZ_ADDRESS, joyrelay and the other clients go to "
            "%s: set ZQ_DAZ_ADDRESS to the address of one to choose it\n",
            ZMQMessageManager::Get()->GetDefaultServerAddress().ToString().c_str());
  }
  return running > 0 ? EXIT_ANSWERED : EXIT_NO_ANSWER;
}
