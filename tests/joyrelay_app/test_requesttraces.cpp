// At trace level every request a device serves is logged under the name of
// the handler function that answers it, with that name as the text: the
// common handler's, the peripheral handler's (which answers some of the
// same requests on the keyboard-and-mouse device) and a device handler's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "deviceclientpipe.h"
#include "headposecommands.pb.h"
#include "joyrelayapptest.h"
#include "logcapture.h"
#include "peripherals.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using RequestTraceTest = JoyrelayAppTest;

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";
const char kHeadpose[] = "HeadposeSparseDevice";

zq::sd::SerializeDeviceConfiguration Serialize() {
  zq::sd::SerializeDeviceConfiguration request;
  request.set_device_name("Traced");
  request.set_device_label("Traced");
  return request;
}

// The trace records of the handler function: level, place and text.
int TracesOf(LogCapture& log, const std::string& name) {
  int count = 0;
  for (const LogRecord& record : log.Records()) {
    count += record.level == LOG_LEVEL_TRACE && record.message == name && name == record.function ? 1 : 0;
  }
  return count;
}

TEST_F(RequestTraceTest, EachRequestIsTracedUnderItsHandlersName) {
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start({"-x"}));
  AMessagePipeRequestReply* keyMouse = nullptr;
  AMessagePipeRequestReply* headpose = nullptr;
  ASSERT_TRUE(ConnectToDevice(kKeyMouse, keyMouse));
  ASSERT_TRUE(ConnectToDevice(kHeadpose, headpose));

  const struct {
    AMessagePipeRequestReply* device;
    std::unique_ptr<google::protobuf::MessageLite> request;
    std::string handler;
  } cases[] = {
      {keyMouse, std::make_unique<zq::sd::GetDeviceConfiguration>(),
       "SparseDeviceCommandHandler::OnGetDeviceConfiguration"},
      {keyMouse, std::make_unique<zq::sd::SetDeviceConfiguration>(),
       "SparseDeviceCommandHandler::OnSetDeviceConfiguration"},
      {headpose, std::make_unique<zq::sd::ResetDeviceConfiguration>(),
       "SparseDeviceCommandHandler::OnResetDeviceConfiguration"},
      // The same request: the common handler answers it on the head-pose
      // device, the peripheral handler on the keyboard-and-mouse device.
      {headpose, std::make_unique<zq::sd::SerializeDeviceConfiguration>(Serialize()),
       "SparseDeviceCommandHandler::OnSerializeDeviceConfiguration"},
      {keyMouse, std::make_unique<zq::sd::SerializeDeviceConfiguration>(Serialize()),
       "PeripheralCommandHandler::OnSerializeDeviceConfiguration"},
      {keyMouse, std::make_unique<zq::sd::KeyInput>(), "PeripheralCommandHandler::OnKeyInput"},
      {keyMouse, std::make_unique<zq::sd::BeginScanningPeripheralInput>(),
       "PeripheralCommandHandler::OnBeginScanningPeripheralInput"},
      {keyMouse, std::make_unique<zq::sd::StopScanningPeripheralInput>(),
       "PeripheralCommandHandler::OnStopScanningPeripheralInput"},
      {headpose, std::make_unique<zq::sd::HeadposeGetConfidence>(),
       "HeadposeCommandHandler::OnHeadposeGetConfidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    log.SetLevel(LOG_LEVEL_TRACE);
    ASSERT_TRUE(MessageUtils::Send(c.device, *c.request, 5000, nullptr));
    std::unique_ptr<AMessage> answer(c.device->ReceiveNext(5000, nullptr));
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(answer->GetTypeName(), "zq.daz.Error");
    log.SetLevel(LOG_LEVEL_INFO);
    EXPECT_EQ(TracesOf(log, c.handler), 1);
    log.Clear();
  }

  // Below trace level nothing of it is logged.
  ASSERT_TRUE(MessageUtils::Send(keyMouse, zq::sd::GetDeviceConfiguration(), 5000, nullptr));
  std::unique_ptr<AMessage> answer(keyMouse->ReceiveNext(5000, nullptr));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(TracesOf(log, "SparseDeviceCommandHandler::OnGetDeviceConfiguration"), 0);
}

}  // namespace
