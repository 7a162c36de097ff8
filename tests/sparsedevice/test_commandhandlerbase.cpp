#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "asparsedevicecommandhandler.h"
#include "daz.pb.h"
#include "logcapture.h"
#include "messageutils.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessage.h"
#include "zmqmessagecontext.h"

namespace {

// A handler that answers the given request types with an empty reply, or
// with false when told to fail, and records which of its functions ran.
class RecordingHandler : public ASparseDeviceCommandHandler {
 public:
  RecordingHandler(int key, std::vector<const google::protobuf::MessageLite*> types, std::string label,
                   std::vector<std::string>& calls)
      : key_(key), types_(std::move(types)), label_(std::move(label)), calls_(calls) {}

  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
    for (const google::protobuf::MessageLite* type : types_)
      EnterHandler(typeKeys, key_, *type, "RecordingHandler::Answer",
                   [this](AMessage* message) { return Answer(message); });
    return true;
  }
  bool failNext = false;

 private:
  bool Answer(AMessage* message) {
    calls_.push_back(label_ + ":" + message->GetTypeName());
    if (failNext) return false;
    return MessageUtils::Send(pipe_, zq::daz::Empty(), kInfiniteTimeout, nullptr);
  }
  int key_;
  std::vector<const google::protobuf::MessageLite*> types_;
  std::string label_;
  std::vector<std::string>& calls_;
};

// A handler with a request type in the device's table but no function.
class TableOnlyHandler : public ASparseDeviceCommandHandler {
 public:
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
    typeKeys[zq::sd::RequestStats::default_instance().GetTypeName()] = 0;
    return true;
  }
};

// A handler whose functions take their decoded requests, and record them.
class TypedHandler : public ASparseDeviceCommandHandler {
 public:
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
    EnterRequest(typeKeys, ZQ_HANDLER(TypedHandler, OnRate));
    EnterRequest(typeKeys, ZQ_HANDLER(TypedHandler, OnStats));
    return true;
  }
  std::vector<std::string> served;

 private:
  bool OnRate(const zq::sd::SetDeviceMaximumUpdateRate& request) {
    served.push_back("rate " + std::to_string(static_cast<int>(request.update_hertz())));
    return Reply(zq::daz::Empty());
  }
  bool OnStats(const zq::sd::EnableAutomaticStatsCollection& request) {
    served.push_back(request.enable() ? "stats on" : "stats off");
    return Reply(zq::daz::Empty());
  }
};

// A handler whose one function throws, as a manifest reader or writer could.
class ThrowingHandler : public ASparseDeviceCommandHandler {
 public:
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
    EnterRequest(typeKeys, ZQ_HANDLER(ThrowingHandler, OnRate));
    EnterMessage(typeKeys, zq::sd::RequestStats::default_instance(), ZQ_HANDLER(ThrowingHandler, OnStats));
    return true;
  }

 private:
  bool OnRate(const zq::sd::SetDeviceMaximumUpdateRate&) { throw std::runtime_error("no rate\ntoday"); }
  bool OnStats(AMessage*) { return Reply(zq::daz::Empty()); }
};

// A device's request/reply server pipe and a client of it, in process.
class CommandHandlerTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    MessageAddress address = MessageAddress::FromString("LOOPBACK:handlers?device");
    server = context.GetPipeProvider()->GetRequestReplyServer(address, "device");
    client = context.GetPipeProvider()->GetRequestReplyClient(address, "client");
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
  }

  // Sends the request, routes it as a device does (type name -> key ->
  // handler) and returns what the handler answered: the reply's type name,
  // or the error's text.
  std::string Exchange(const google::protobuf::MessageLite& request,
                       const std::unordered_map<std::string, int>& typeKeys,
                       const std::map<int, ASparseDeviceCommandHandler*>& byKey, bool* dispatched = nullptr) {
    EXPECT_TRUE(MessageUtils::Send(client, request, 2000, nullptr));
    std::unique_ptr<AMessage> received(server->ReceiveNext(2000, nullptr));
    if (!received) return "nothing received";
    auto key = typeKeys.find(received->GetTypeName());
    if (key == typeKeys.end()) return "not routed";
    bool result = byKey.at(key->second)->Dispatch(received.get());
    if (dispatched != nullptr) *dispatched = result;
    if (!result) return "no answer";
    zq::daz::Empty reply;
    zq::daz::Error error;
    if (!MessageUtils::ReceiveOneOf(client, &reply, &error, 2000, nullptr)) return "answer not read";
    return error.IsInitialized() ? "error: " + error.message() : reply.GetTypeName();
  }

  zmq::context_t zmqContext;
  ZMQMessageContext context{MessageAddress::FromString("LOOPBACK:handlers"), &zmqContext};
  AMessagePipeRequestReply* server = nullptr;
  AMessagePipeRequestReply* client = nullptr;
  std::vector<std::string> calls;
};

TEST_F(CommandHandlerTest, DeviceSpecificHandlerWinsASharedTypeName) {
  const auto& quit = zq::sd::QuitDevice::default_instance();
  const auto& refresh = zq::sd::RefreshDevice::default_instance();
  const auto& stats = zq::sd::RequestStats::default_instance();
  RecordingHandler common(0, {&quit, &refresh}, "common", calls);
  RecordingHandler own(1, {&quit, &stats}, "own", calls);
  std::unordered_map<std::string, int> typeKeys;
  std::map<int, ASparseDeviceCommandHandler*> byKey{{0, &common}, {1, &own}};
  // Registered twice, as after a re-initialisation: nothing changes.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [key, handler] : byKey) {
      handler->SetPipe(server);
      EXPECT_TRUE(handler->RegisterHandlers(typeKeys));
    }
  }
  EXPECT_EQ(typeKeys, (std::unordered_map<std::string, int>{
                          {"zq.sd.QuitDevice", 1}, {"zq.sd.RefreshDevice", 0}, {"zq.sd.RequestStats", 1}}));

  EXPECT_EQ(Exchange(zq::sd::QuitDevice(), typeKeys, byKey), "zq.daz.Empty");
  EXPECT_EQ(Exchange(zq::sd::RefreshDevice(), typeKeys, byKey), "zq.daz.Empty");
  EXPECT_EQ(Exchange(zq::sd::RequestStats(), typeKeys, byKey), "zq.daz.Empty");
  EXPECT_EQ(calls, (std::vector<std::string>{"own:zq.sd.QuitDevice", "common:zq.sd.RefreshDevice",
                                             "own:zq.sd.RequestStats"}));

  // Dispatch hands back what the function answered.
  own.failNext = true;
  bool dispatched = true;
  EXPECT_EQ(Exchange(zq::sd::QuitDevice(), typeKeys, byKey, &dispatched), "no answer");
  EXPECT_FALSE(dispatched);
}

TEST_F(CommandHandlerTest, TypeWithoutFunctionIsAnsweredAndLogged) {
  TableOnlyHandler handler;
  handler.SetPipe(server);
  std::unordered_map<std::string, int> typeKeys;
  handler.RegisterHandlers(typeKeys);
  bool dispatched = false;
  EXPECT_EQ(Exchange(zq::sd::RequestStats(), typeKeys, {{0, &handler}}, &dispatched),
            "error: Received command [ zq.sd.RequestStats ] with no associated handler.");
  EXPECT_TRUE(dispatched);
  std::vector<LogRecord> errors;
  for (const LogRecord& record : Records())
    if (record.level == LOG_LEVEL_ERROR) errors.push_back(record);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Received command [ zq.sd.RequestStats ] with no associated handler.");
  EXPECT_STREQ(errors[0].function, "MessageUtils::SendErrorAndLog");
}

TEST_F(CommandHandlerTest, NotImplementedAnswerIsSentUnlogged) {
  TableOnlyHandler handler;
  handler.SetPipe(server);
  ASSERT_TRUE(MessageUtils::Send(client, zq::sd::RequestStats(), 2000, nullptr));
  std::unique_ptr<AMessage> received(server->ReceiveNext(2000, nullptr));
  ASSERT_NE(received, nullptr);
  ClearLog();
  EXPECT_TRUE(handler.SendNotImplemented("GetEyeFixationOrientation"));
  zq::daz::Error error;
  ASSERT_TRUE(MessageUtils::Receive(client, &error, 2000, nullptr));
  EXPECT_EQ(error.message(), "Command [ GetEyeFixationOrientation ] is not implemented.");
  // The transport traces its frames; the handler itself logs nothing.
  EXPECT_TRUE(Messages(LOG_LEVEL_INFO).empty()) << ::testing::PrintToString(Messages(LOG_LEVEL_INFO));
}

// A request that does not decode never reaches its function: it is refused
// with an error naming its type, logged, as the request's own error message
// where it has one, else as a generic error. One that decodes is served.
// Either way the function's name is traced first, under that name.
TEST_F(CommandHandlerTest, UndecodableRequestsAreRefusedNamingTheirType) {
  TypedHandler handler;
  handler.SetPipe(server);
  std::unordered_map<std::string, int> typeKeys;
  handler.RegisterHandlers(typeKeys);
  EXPECT_EQ(typeKeys, (std::unordered_map<std::string, int>{{"zq.sd.SetDeviceMaximumUpdateRate", 1},
                                                            {"zq.sd.EnableAutomaticStatsCollection", 1}}));
  zq::sd::SetDeviceMaximumUpdateRate rate;
  rate.set_update_hertz(40);
  zq::sd::EnableAutomaticStatsCollection stats;
  stats.set_enable(true);
  const struct {
    const char* what;
    std::string type;
    std::string payload;
    std::string answer;  // type name and text of an error, or the reply's type name
    const char* function;
  } cases[] = {
      {"required field missing", "zq.sd.SetDeviceMaximumUpdateRate", "",
       "zq.daz.Error: Request [ zq.sd.SetDeviceMaximumUpdateRate ] could not be decoded.",
       "TypedHandler::OnRate"},
      {"payload that does not parse", "zq.sd.SetDeviceMaximumUpdateRate", "\xff\xff\xff",
       "zq.daz.Error: Request [ zq.sd.SetDeviceMaximumUpdateRate ] could not be decoded.",
       "TypedHandler::OnRate"},
      {"own error message", "zq.sd.EnableAutomaticStatsCollection", "\x08",
       "zq.sd.EnableAutomaticStatsCollection.Error: Request [ zq.sd.EnableAutomaticStatsCollection ] could "
       "not "
       "be decoded.",
       "TypedHandler::OnStats"},
      {"decodes", "zq.sd.SetDeviceMaximumUpdateRate", rate.SerializeAsString(), "zq.daz.Empty",
       "TypedHandler::OnRate"},
      {"decodes", "zq.sd.EnableAutomaticStatsCollection", stats.SerializeAsString(), "zq.daz.Empty",
       "TypedHandler::OnStats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    // The server pipe answers only what it received: a request goes first.
    ASSERT_TRUE(MessageUtils::Send(client, zq::sd::RequestStats(), 2000, nullptr));
    std::unique_ptr<AMessage> first(server->ReceiveNext(2000, nullptr));
    ASSERT_NE(first, nullptr);
    ZMQMessage request;
    request.SetTypeName(c.type);
    request.Payload().rebuild(c.payload.data(), c.payload.size());
    EXPECT_TRUE(handler.Dispatch(&request));

    std::unique_ptr<AMessage> answer(client->ReceiveNext(2000, nullptr));
    auto* received = dynamic_cast<ZMQMessage*>(answer.get());
    ASSERT_NE(received, nullptr);
    std::string text = received->GetTypeName();
    zq::daz::Error error;  // every error message has the text as field 1
    if (text != "zq.daz.Empty") {
      ASSERT_TRUE(error.ParseFromString(received->Payload().to_string()));
      text += ": " + error.message();
    }
    EXPECT_EQ(text, c.answer);
    int traces = 0;
    for (const LogRecord& record : Records()) {
      traces += record.level == LOG_LEVEL_TRACE && record.message == c.function &&
                        std::string(record.function) == c.function
                    ? 1
                    : 0;
    }
    EXPECT_EQ(traces, 1);
    const std::vector<std::string> errors = Messages(LOG_LEVEL_ERROR);
    if (c.answer == "zq.daz.Empty") {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{error.message()});
    }
  }
  EXPECT_EQ(handler.served, (std::vector<std::string>{"rate 40", "stats on"}));
}

// The key the device gives a handler is the one its request types are
// entered under; a handler no device placed enters them as a device's own.
TEST_F(CommandHandlerTest, RequestTypesAreEnteredUnderTheHandlersKey) {
  for (const int key : {-1, 0, 1, 7}) {
    SCOPED_TRACE(key);
    ThrowingHandler handler;
    if (key >= 0) handler.SetKey(key);
    const int expected = key >= 0 ? key : 1;
    EXPECT_EQ(handler.GetKey(), expected);
    std::unordered_map<std::string, int> typeKeys;
    handler.RegisterHandlers(typeKeys);
    EXPECT_EQ(typeKeys, (std::unordered_map<std::string, int>{{"zq.sd.SetDeviceMaximumUpdateRate", expected},
                                                              {"zq.sd.RequestStats", expected}}));
  }
}

// A function that throws gets its request an error naming the type and the
// exception, logged (escaped: the text may quote the request); the handler
// answers the next request as before.
TEST_F(CommandHandlerTest, AThrowingFunctionAnswersAnErrorAndTheHandlerCarriesOn) {
  ThrowingHandler handler;
  handler.SetPipe(server);
  std::unordered_map<std::string, int> typeKeys;
  handler.RegisterHandlers(typeKeys);
  std::map<int, ASparseDeviceCommandHandler*> byKey{{1, &handler}};
  zq::sd::SetDeviceMaximumUpdateRate rate;
  rate.set_update_hertz(30);
  bool dispatched = false;
  EXPECT_EQ(Exchange(rate, typeKeys, byKey, &dispatched),
            "error: Request [ zq.sd.SetDeviceMaximumUpdateRate ] failed: no rate\ntoday");
  EXPECT_TRUE(dispatched);
  EXPECT_EQ(Messages(LOG_LEVEL_ERROR),
            std::vector<std::string>{"Request [ zq.sd.SetDeviceMaximumUpdateRate ] failed: no rate\\x0atoday"});
  EXPECT_EQ(Exchange(zq::sd::RequestStats(), typeKeys, byKey), "zq.daz.Empty");
}

TEST_F(CommandHandlerTest, AnswersWithoutAPipeFail) {
  TableOnlyHandler handler;
  EXPECT_FALSE(handler.SendNotImplemented("Anything"));
  EXPECT_EQ(handler.GetDevice(), nullptr);
  EXPECT_NE(handler.GetMessageContext(), nullptr);
}

}  // namespace
