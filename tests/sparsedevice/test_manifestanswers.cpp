// The answers to the manifest conversion requests, with a format that
// refuses text that is no JSON with the parser's own messages (as the
// peripheral device's does).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "configurationmanifestanswers.h"
#include "daz.pb.h"
#include "jsonutils.h"
#include "logcapture.h"
#include "messageutils.h"
#include "stringutils.h"
#include "zmqmessagecontext.h"

namespace {

// Text that is no JSON is refused with the parser's messages.
bool ReadOrQuoteTheParser(const std::string& text, ManifestProcessor& processor, std::string& error) {
  Json::Value document;
  std::ostringstream errors;
  if (!GetJsonRootOfString(text, document, errors)) {
    error = errors.str();
    return false;
  }
  return processor.ProcessManifest(document);
}

// The parser quotes a bad number whole, however long: the requester gets the
// messages as they are, the log shows them cut as other outside text.
TEST(ManifestAnswers, TheParsersMessagesAreAnsweredWholeAndLoggedCut) {
  zmq::context_t zmqContext;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:answers"), &zmqContext);
  const MessageAddress address = MessageAddress::FromString("LOOPBACK:answers?device");
  AMessagePipeRequestReply* device = context.GetPipeProvider()->GetRequestReplyServer(address, "device");
  AMessagePipeRequestReply* client = context.GetPipeProvider()->GetRequestReplyClient(address, "client");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(client, nullptr);
  const ConfigurationManifestFormat format{ReadOrQuoteTheParser, ReadOrQuoteTheParser, nullptr, nullptr};

  const std::string number = "1" + std::string(100000, '0');
  const std::string quoted = "  '" + number + "' is not a number.";
  const std::string parserText = "* Line 1, Column 1\n" + quoted + "\n";
  const std::string logged = "* Line 1, Column 1\n" + quoted.substr(0, kLoggedTextLength) + "...(" +
                             std::to_string(quoted.size()) + " bytes)\n";
  // Each case sends its request with the number as its manifest, then the
  // device takes it and answers.
  struct Case {
    const char* name;
    std::function<bool()> send;
    std::function<bool()> answer;
  };
  const Case cases[] = {
      {"one device",
       [&] {
         zq::sd::DeserializeDeviceConfiguration request;
         request.set_manifest(number);
         return MessageUtils::Send(client, request, 1000, nullptr);
       },
       [&] {
         zq::sd::DeserializeDeviceConfiguration request;
         return MessageUtils::Receive(device, &request, 1000, nullptr) &&
                AnswerDeserializeDeviceConfiguration(device, request, format);
       }},
      {"several devices",
       [&] {
         zq::sd::DeserializeMultiDeviceConfiguration request;
         request.set_manifest(number);
         return MessageUtils::Send(client, request, 1000, nullptr);
       },
       [&] {
         zq::sd::DeserializeMultiDeviceConfiguration request;
         return MessageUtils::Receive(device, &request, 1000, nullptr) &&
                AnswerDeserializeMultiDeviceConfiguration(device, request, format);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LOG_LEVEL_WARNING);
    ASSERT_TRUE(c.send());
    ASSERT_TRUE(c.answer());
    zq::daz::Error error;
    ASSERT_TRUE(MessageUtils::Receive(client, &error, 1000, nullptr));
    EXPECT_EQ(error.message(), parserText);
    const std::vector<LogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u) << log.Dump().substr(0, 3000);
    EXPECT_EQ(records[0].message, logged);
    EXPECT_EQ(std::string(records[0].function), "MessageUtils::SendErrorAndLog");
  }
}

}  // namespace
