#pragma once

// A head-pose device against minidaz: its manifest entry, host, channel
// watcher and command client.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>
#include <string>

#include "channels.pb.h"
#include "devicetesthost.h"
#include "headposesparsedevice.h"
#include "mathmessages.h"
#include "sparsedevicetestsupport.h"
#include "transformdispatcher.h"

inline constexpr const char* kHeadName = "HeadPose";
inline constexpr const char* kPoseChannel = "head.pose";
inline constexpr const char* kStateChannel = "head.state";

// The device's manifest entry; settings is the JSON text of its
// "ConfigurationSettings" object.
inline ManifestProcessor::ManifestData HeadManifest(
    const std::string& settings =
        R"({"HeadTransformChannel": "head.pose", "HeadTrackingStateChannel": "head.state"})",
    const std::string& stateType = "Head Tracking State") {
  ManifestProcessor processor;
  const std::string text =
      std::string(
          R"({"ManifestType": "SparseDevice", "DeviceName": "HeadPose", "DeviceType": "Headpose", "UpdateHertz": 100,
      "ProducerChannels": ["head.pose", "head.state"],
      "CustomChannels": [{"ChannelName": "head.pose", "ChannelType": "Transform"},
                         {"ChannelName": "head.state", "ChannelType": ")") +
      stateType + R"("}],
      "ConfigurationSettings": )" +
      settings + "}";
  EXPECT_TRUE(processor.ProcessManifestString(text)) << text;
  return processor.GetData();
}

#define EXPECT_VEC3_EQ(actual, ex, ey, ez) \
  do {                                     \
    const auto v_ = (actual);              \
    EXPECT_FLOAT_EQ(v_.x(), (ex)) << "x";  \
    EXPECT_FLOAT_EQ(v_.y(), (ey)) << "y";  \
    EXPECT_FLOAT_EQ(v_.z(), (ez)) << "z";  \
  } while (0)

// A head-pose device on its own host, with minidaz, a watcher of the
// broadcast and a client of the device.
class HeadposeDeviceTest : public DeviceServerTest {
 protected:
  // Starts everything; the watcher hears the device before this returns.
  void StartHead(
      DeviceTestHost<HeadposeSparseDevice>::Mode mode = DeviceTestHost<HeadposeSparseDevice>::kAuto) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(host.Start(HeadManifest(), mode));
    manual = mode == DeviceTestHost<HeadposeSparseDevice>::kManual;
    host.RunOnHost([this](HeadposeSparseDevice& device) { deviceId = device.GetDeviceId(); });
    ASSERT_NE(deviceId, 0);
    ASSERT_TRUE(watcher.Connect());
    ASSERT_TRUE(watcher.WaitUntilDeviceLive(deviceId, Tick()));
    ASSERT_TRUE(client.Connect(kHeadName));
  }

  void TearDown() override {
    host.Stop();
    DeviceServerTest::TearDown();
  }

  // What runs between polls: a tick of a manual host, else nothing.
  std::function<void()> Tick() {
    if (!manual) return nullptr;
    return [this] { host.Tick(); };
  }

  // The dispatcher's pose, read on the host thread.
  TransformDispatcher::Transform Pose() {
    TransformDispatcher::Transform pose{glm::quat(1, 0, 0, 0), glm::vec3(0.0f)};
    host.RunOnHost([&](HeadposeSparseDevice& device) {
      if (auto dispatcher = device.GetTransformDispatcher()) pose = dispatcher->GetTransform();
    });
    return pose;
  }

  template <typename Reply, typename Request>
  Reply Ask(const Request& request) {
    Reply reply;
    EXPECT_TRUE(client.Ask(request, reply, Tick())) << request.GetTypeName();
    return reply;
  }

  bool SetPosition(float x, float y, float z) {
    zq::sd::HeadposeSetPosition request;
    *request.mutable_position() = VecMessage(x, y, z);
    return Ask<zq::sd::HeadposeSetPosition_Reply>(request).result();
  }

  DeviceTestHost<HeadposeSparseDevice> host;
  BroadcastWatcher watcher;
  DeviceClient client;
  int32_t deviceId = 0;
  bool manual = false;
};
