// At trace level every request a device serves is logged under the name of
// the handler function that answers it, with that name as the text, and at
// the place in that handler's own source where the function is entered: the
// common handler's, the peripheral handler's (which answers some of the
// same requests on the keyboard-and-mouse device), each device handler's,
// and the mock hand-tracking handler's overrides of its base's functions.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "deviceclientpipe.h"
#include "eyetrackingcommands.pb.h"
#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "inputcommands.pb.h"
#include "joyrelayapptest.h"
#include "logcapture.h"
#include "peripherals.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using RequestTraceTest = JoyrelayAppTest;

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";
const char kHeadpose[] = "HeadposeSparseDevice";
const char kHand[] = "HandTrackingSparseDevice";
const char kInput[] = "InputSparseDevice";
const char kEye[] = "EyeTrackingSparseDevice";

zq::sd::SerializeDeviceConfiguration Serialize() {
  zq::sd::SerializeDeviceConfiguration request;
  request.set_device_name("Traced");
  request.set_device_label("Traced");
  return request;
}

// The trace records of the handler function: level, function and text.
std::vector<LogRecord> TracesOf(LogCapture& log, const std::string& name) {
  std::vector<LogRecord> traces;
  for (const LogRecord& record : log.Records()) {
    if (record.level == LOG_LEVEL_TRACE && record.message == name && name == record.function) {
      traces.push_back(record);
    }
  }
  return traces;
}

// The source line the record points at ("" when there is none).
std::string SourceLine(const LogRecord& record) {
  std::ifstream source(record.file);
  std::string text;
  for (int line = 1; line <= record.line && std::getline(source, text); ++line) {
    if (line == record.line) return text;
  }
  return "";
}

// "Class::Method" as the handler's source enters it: "ZQ_HANDLER(Class, Method)".
std::string Entered(const std::string& name) {
  const size_t colons = name.find("::");
  return "ZQ_HANDLER(" + name.substr(0, colons) + ", " + name.substr(colons + 2) + ")";
}

TEST_F(RequestTraceTest, EachRequestIsTracedUnderItsHandlersName) {
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start({"-x"}));
  AMessagePipeRequestReply* keyMouse = nullptr;
  AMessagePipeRequestReply* headpose = nullptr;
  AMessagePipeRequestReply* hand = nullptr;
  AMessagePipeRequestReply* input = nullptr;
  AMessagePipeRequestReply* eye = nullptr;
  ASSERT_TRUE(ConnectToDevice(kKeyMouse, keyMouse));
  ASSERT_TRUE(ConnectToDevice(kHeadpose, headpose));
  ASSERT_TRUE(ConnectToDevice(kHand, hand));
  ASSERT_TRUE(ConnectToDevice(kInput, input));
  ASSERT_TRUE(ConnectToDevice(kEye, eye));
  zq::sd::input::GetConnected connected;
  connected.set_controller_id(0);
  zq::sd::GetHandTrackingState handState;
  handState.set_hand_index(zq::sd::HandIndex_Right);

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
      // The application's hand handler answers create itself, and reads a
      // hand's state with its base's function.
      {hand, std::make_unique<zq::sd::ZQHandTrackingCreate>(),
       "MockHandTrackingCommandHandler::OnZQHandTrackingCreate"},
      {hand, std::make_unique<zq::sd::GetHandTrackingState>(handState),
       "HandTrackingCommandHandler::OnGetHandTrackingState"},
      {input, std::make_unique<zq::sd::input::GetConnected>(connected), "InputCommandHandler::OnGetConnected"},
      {eye, std::make_unique<zq::sd::GetEyeFixationPosition>(),
       "EyeTrackingCommandHandler::OnGetEyeFixationPosition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    log.SetLevel(LOG_LEVEL_TRACE);
    ASSERT_TRUE(MessageUtils::Send(c.device, *c.request, 5000, nullptr));
    std::unique_ptr<AMessage> answer(c.device->ReceiveNext(5000, nullptr));
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(answer->GetTypeName(), "zq.daz.Error");
    log.SetLevel(LOG_LEVEL_INFO);
    const std::vector<LogRecord> traces = TracesOf(log, c.handler);
    ASSERT_EQ(traces.size(), 1u) << log.Dump();
    // File and line are those of the handler's own source, where it enters
    // the function, not the dispatcher's.
    EXPECT_NE(SourceLine(traces[0]).find(Entered(c.handler)), std::string::npos)
        << traces[0].file << ":" << traces[0].line << ": " << SourceLine(traces[0]);
    log.Clear();
  }

  // Below trace level nothing of it is logged.
  ASSERT_TRUE(MessageUtils::Send(keyMouse, zq::sd::GetDeviceConfiguration(), 5000, nullptr));
  std::unique_ptr<AMessage> answer(keyMouse->ReceiveNext(5000, nullptr));
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(TracesOf(log, "SparseDeviceCommandHandler::OnGetDeviceConfiguration").empty());
}

}  // namespace
