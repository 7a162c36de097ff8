// A device's own command handler serves one device class: given any other
// device (or none) it refuses it, and the device does not keep it, so no
// request reaches a handler without its device.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "eyetrackingcommandhandler.h"
#include "headposecommandhandler.h"
#include "inputcommandhandler.h"
#include "joyrelay.h"
#include "logcapture.h"
#include "peripheralcommandhandler.h"

namespace {

struct HandlerCase {
  std::string name;  // the handler class, as its errors name it
  std::function<std::unique_ptr<ASparseDeviceCommandHandler>()> make;
};

const HandlerCase kTypedHandlers[] = {
    {"HeadposeCommandHandler", [] { return std::make_unique<HeadposeCommandHandler>(); }},
    {"EyeTrackingCommandHandler", [] { return std::make_unique<EyeTrackingCommandHandler>(); }},
    {"InputCommandHandler", [] { return std::make_unique<InputCommandHandler>(); }},
};

bool LoggedError(LogCapture& log, const std::string& function) {
  for (const LogRecord& record : log.Records()) {
    if (record.level == LOG_LEVEL_ERROR && function == record.function) return true;
  }
  return false;
}

TEST(OwnCommandHandler, HandlerOfAnotherDeviceClassIsRefusedNotKept) {
  for (const HandlerCase& c : kTypedHandlers) {
    LogCapture log(LOG_LEVEL_ERROR);
    Joyrelay device(c.make());
    EXPECT_EQ(device.GetCommandHandler(1), nullptr) << c.name;
    EXPECT_TRUE(LoggedError(log, c.name + "::SetDevice")) << c.name << "\n" << log.Dump();
    EXPECT_TRUE(LoggedError(log, "SparseDevice::SetCommandHandler")) << c.name << "\n" << log.Dump();
    ASSERT_NE(device.GetCommandHandler(0), nullptr) << c.name;  // the common one stays
  }
}

TEST(OwnCommandHandler, NoDeviceIsRefused) {
  for (const HandlerCase& c : kTypedHandlers) {
    LogCapture log(LOG_LEVEL_ERROR);
    EXPECT_FALSE(c.make()->SetDevice(nullptr)) << c.name;
    EXPECT_TRUE(LoggedError(log, c.name + "::SetDevice")) << c.name;
  }
}

TEST(OwnCommandHandler, HandlerOfTheDeviceClassIsKept) {
  auto handler = std::make_unique<PeripheralCommandHandler>();
  ASparseDeviceCommandHandler* lent = handler.get();
  Joyrelay device(std::move(handler));
  EXPECT_EQ(device.GetCommandHandler(1), lent);
  EXPECT_EQ(lent->GetDevice(), &device);
}

}  // namespace
