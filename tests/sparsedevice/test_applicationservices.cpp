/*
 * Checks the state an application shares with its devices: a notification flag, a stop flag, the
 * id and the manifest's application data. Both flags are raised by calls that return the previous
 * state, which lets a caller tell whether it was first. The last test relies on this with several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sparsedeviceapplicationservices.h"

namespace {

// What the application adds: it writes the id and the application data.
class Application : public SparseDeviceApplicationServices {
 public:
  using SparseDeviceApplicationServices::GetManifestProcessor;
  using SparseDeviceApplicationServices::SetApplicationId;
};

TEST(ApplicationServices, NotificationAndStopFlags) {
  Application application;
  EXPECT_FALSE(application.IsStopRequested());
  EXPECT_EQ(application.GetApplicationId(), 0u);
  // The notification starts raised.
  EXPECT_TRUE(application.TakeNotification());
  // Taking the notification also clears it, so the next Notify reports false and the one after it
  // true.
  EXPECT_FALSE(application.TakeNotification());
  EXPECT_FALSE(application.Notify());
  EXPECT_TRUE(application.Notify());
  EXPECT_TRUE(application.TakeNotification());

  EXPECT_FALSE(application.RequestStop());
  EXPECT_TRUE(application.IsStopRequested());
  // A stop request raises the notification too, so a device waiting for one notices the stop.
  EXPECT_TRUE(application.TakeNotification());
  EXPECT_TRUE(application.RequestStop());
  EXPECT_TRUE(application.IsStopRequested());
}

TEST(ApplicationServices, ValuesDevicesRead) {
  Application application;
  application.SetApplicationId(42);
  ASSERT_TRUE(application.GetManifestProcessor().ProcessManifestString(
      R"({"ApplicationName": "pads", "ManifestType": "SparseDevice", "DeviceName": "Pad", "DeviceType": "T"})"));
  application.GetApplicationData().noAutoMapping = true;
  EXPECT_EQ(application.GetApplicationId(), 42u);
  EXPECT_EQ(application.GetApplicationData().applicationName, "pads");
  // The manifest string has no label, so the default shows.
  EXPECT_EQ(application.GetApplicationData().applicationLabel, "Unknown Application");
  EXPECT_TRUE(application.GetManifestProcessor().GetApplicationData().noAutoMapping);
}

TEST(ApplicationServices, OneStopRequestWinsAmongManyThreads) {
  Application application;
  std::atomic<int> first{0};
  std::vector<std::thread> devices;
  for (int i = 0; i < 8; ++i) {
    devices.emplace_back([&] {
      application.Notify();
      // RequestStop returns false only to the caller that raised the flag. If reading and setting
      // it were separate steps, two threads could both see false and the count would exceed 1.
      if (!application.RequestStop()) ++first;
    });
  }
  for (auto& device : devices) device.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(application.IsStopRequested());
}

}  // namespace
