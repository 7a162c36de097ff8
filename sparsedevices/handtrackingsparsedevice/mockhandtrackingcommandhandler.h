#pragma once

#include "handtrackingcommandhandler.h"

// The hand-tracking handler the application uses: it also answers the
// platform interface's create, destroy and set-configuration requests with
// success, without reading them, so that a client of that interface can
// create and configure a hand tracker against the simulated device. Every
// create answers the handle 2.
class MockHandTrackingCommandHandler : public HandTrackingCommandHandler {
 public:
  static constexpr uint64_t kHandle = 2;

  // The base's requests, with this class's three entered again under their
  // own names, so that their trace names the functions that answer them.
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;
  bool OnZQHandTrackingCreate(AMessage* message) override;
  bool OnZQHandTrackingDestroy(AMessage* message) override;
  bool OnZQHandTrackingSetConfiguration(AMessage* message) override;
};
