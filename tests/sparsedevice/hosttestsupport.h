#pragma once

// Devices of the framework run against a `minidaz serve` child: manifest
// entries for them, and a client that reaches a device's request pipe.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dazrequests.pb.h"
#include "logcapture.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "sparsedevice.h"
#include "tempdir.h"
#include "zmqmessagemanager.h"

// A device with nothing of its own.
class PlainDevice : public SparseDevice {
 public:
  PlainDevice() : SparseDevice(SparseDeviceType::Generic) {}
};

// One generic device entry producing the given Integer channels.
inline ManifestProcessor::ManifestData DeviceEntry(const std::string& name,
                                                   const std::vector<std::string>& producers,
                                                   float hertz = 10) {
  std::ostringstream json;
  json << R"({"ManifestType": "SparseDevice", "DeviceName": ")" << name
       << R"(", "DeviceType": "Generic", "UpdateHertz": )" << hertz << R"(, "CustomChannels": [)";
  for (size_t i = 0; i < producers.size(); ++i) {
    json << (i > 0 ? ", " : "") << R"({"ChannelName": ")" << producers[i]
         << R"(", "ChannelType": "Integer"})";
  }
  json << R"(], "ProducerChannels": [)";
  for (size_t i = 0; i < producers.size(); ++i) json << (i > 0 ? ", " : "") << '"' << producers[i] << '"';
  json << R"(], "ConfigurationProperties": {"gain": {"Type": "float", "Default": 1.5}}})";
  ManifestProcessor processor;
  EXPECT_TRUE(processor.ProcessManifestString(json.str())) << json.str();
  return processor.GetData();
}

// A server per test with its request log, and the test thread's client pipe
// to it.
class AgainstServerTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--log", dir / "requests.log"});
    daz.emplace(options);
    ASSERT_TRUE(daz->Start());
  }
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }

  // A client pipe, made on the calling thread, to the named device's
  // request pipe; null when the server does not know the device.
  static AMessagePipeRequestReply* DeviceClient(const std::string& deviceName,
                                                const std::string& clientName) {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeProvider* provider = manager->GetContext(manager->GetServerAddress())->GetPipeProvider();
    AMessagePipeRequestReply* server =
        provider->GetRequestReplyClient(manager->GetServerAddress(), clientName);
    zq::daz::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    zq::daz::GetDeviceRequestReplyAddress_Reply reply;
    if (!MessageUtils::SendReceive(server, request, &reply, 5000, nullptr)) return nullptr;
    return provider->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                           clientName + ".device");
  }

  LogCapture log{LOG_LEVEL_VERBOSE};
  TempDir dir;
  std::optional<MiniDazProcess> daz;
};
