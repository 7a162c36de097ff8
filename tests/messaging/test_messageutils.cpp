/*
 * Tests the MessageUtils calls for sending, receiving and request/reply, along with the log
 * records they leave and the lookup of message type names. A Peer thread serves the server end of
 * a loopback pipe, while the test thread drives the client end. A test picks the kind of answer
 * with Next, makes its request, and checks the result, the filled messages and the log. Where the
 * peer's turn must be over before the test goes on, it waits for Served to rise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <google/protobuf/dynamic_message.h>

#include "KeyMouseInput.pb.h"
#include "channels.pb.h"
#include "logcapture.h"
#include "dazrequests.pb.h"
#include "messagetypename.h"
#include "messageutils.h"
#include "testsupport.h"
#include "zmqmessagepipes.h"
#include "zmqmessagecontext.h"

namespace {

// How the peer treats a request. OwnError is the error type that belongs to the request,
// GenericError the shared zq.daz.Error. The two forged kinds carry the text given to SetForged.
enum class Answer { Reply, OwnError, GenericError, WrongType, Silence, ForgedError, ForgedTypeName };

// A peer that answers each request as told, on its own thread.
class Peer {
 public:
  // The pipe is borrowed and has to outlive the Peer. The thread starts right here and uses the
  // pipe until the destructor has joined it.
  Peer(AMessagePipeRequestReply* server) : server_(server), thread_([this] { Run(); }) {}
  // Setting stop_ ends the receive loop at its next check and also releases a silent turn that is
  // still waiting. The join must finish before the members that the thread uses are destroyed.
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  // Read once a request has arrived, so it has to be set before the request is sent. It stays in
  // force for later requests until it is changed.
  void Next(Answer answer) { next_ = answer; }
  // The text of the forged answers: an error's message, a type name.
  void SetForged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    forged_ = text;
  }
  int Served() const { return served_; }
  // Lets one silent turn answer, late: after the client has given up.
  void ReleaseLateAnswer() { ++released_; }

 private:
  void Run() {
    while (!stop_) {
      zq::daz::RegisterDeviceApplication request;
      // The short time-out brings the loop back to stop_ about every 20 ms while no request comes.
      if (!MessageUtils::Receive(server_, &request, 20, nullptr)) continue;
      switch (next_.load()) {
        case Answer::Reply: {
          zq::daz::RegisterDeviceApplication_Reply reply;
          // Echoes the process id, so a client can tell which request a reply belongs to:
          // Request(42) gets application id 42.
          reply.set_application_id(static_cast<uint32_t>(request.process_id()));
          MessageUtils::Send(server_, reply, 1000, nullptr);
          break;
        }
        case Answer::OwnError: {
          zq::daz::RegisterDeviceApplication_Error error;
          error.set_message("name taken");
          MessageUtils::Send(server_, error, 1000, nullptr);
          break;
        }
        case Answer::GenericError:
          MessageUtils::SendError(server_, "not today");
          break;
        case Answer::WrongType: {
          zq::daz::Empty empty;
          MessageUtils::Send(server_, empty, 1000, nullptr);
          break;
        }
        case Answer::ForgedError:
          MessageUtils::SendError(server_, Forged());
          break;
        case Answer::ForgedTypeName: {
          // Built by hand because the type name has to differ from that of the encoded message.
          // The payload is a valid Empty, so only the name is forged.
          std::unique_ptr<AMessage> object(server_->CreateMessage());
          object->SetTypeName(Forged());
          EXPECT_TRUE(server_->GetMessageContext()->EncodeMessage(zq::daz::Empty(), object.get()));
          server_->SendNext(object.get(), 1000, nullptr);
          break;
        }
        case Answer::Silence: {
          // Answer late, when the test says the client has given up: a REP
          // socket must reply before it can read again.
          WaitFor([this] { return stop_ || released_ > lateAnswers_; });
          // Uses up one release. With released_ at 1 the first silent turn may answer. After that
          // lateAnswers_ is 1 too, so the next silent turn waits for a second release.
          ++lateAnswers_;
          zq::daz::RegisterDeviceApplication_Reply late;
          // No test sends this number as a process id, so a late answer taken for a fresh one
          // would be noticed.
          late.set_application_id(999);
          MessageUtils::Send(server_, late, 1000, nullptr);
          break;
        }
      }
      // Counted after the answer has been sent, so a test that sees the new value knows that this
      // turn is complete.
      ++served_;
    }
  }
  // Returns a copy made under the lock, as the test thread may set a new text at any time.
  std::string Forged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forged_;
  }
  AMessagePipeRequestReply* server_;
  std::mutex mutex_;
  std::string forged_;  // guarded by mutex_
  std::atomic<Answer> next_{Answer::Reply};
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> released_{0};
  int lateAnswers_ = 0;  // the peer thread's
  // Declared last so that the flags, the counters and the mutex exist before Run starts to use
  // them.
  std::thread thread_;
};

class SendReceiveTest : public ::testing::Test {
 protected:
  // Both ends use the same address. The null checks come before the Peer is made, since its thread
  // uses the server pipe at once.
  void SetUp() override {
    MessageAddress address = MessageAddress::FromString("LOOPBACK:sr?server");
    server = context.GetPipeProvider()->GetRequestReplyServer(address, "server");
    client = context.GetPipeProvider()->GetRequestReplyClient(address, "client");
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    peer = std::make_unique<Peer>(server);
  }
  // Joins the peer's thread while the context and its pipes still exist.
  void TearDown() override { peer.reset(); }
  // Declared first, so that capturing begins before the context is built and ends after it has
  // been destroyed.
  LogCapture log{LOG_LEVEL_INFO};
  zmq::context_t zmqContext;
  ZMQMessageContext context{MessageAddress::FromString("LOOPBACK:sr"), &zmqContext};
  AMessagePipeRequestReply* server = nullptr;
  AMessagePipeRequestReply* client = nullptr;
  std::unique_ptr<Peer> peer;
};

// Sets the fields that a request needs to be encoded. The pid comes back as the application id of
// a normal reply.
zq::daz::RegisterDeviceApplication Request(int64_t pid) {
  zq::daz::RegisterDeviceApplication request;
  request.set_application_name("app");
  request.set_application_label("App");
  request.set_process_id(pid);
  return request;
}

TEST_F(SendReceiveTest, AnswersOfEveryKind) {
  // The result says whether an answer the caller can take has arrived, not whether the request was
  // granted. OwnError therefore gives true when the caller passes an error message to fill, and
  // false when it does not. A zq.daz.Error gives false either way.
  struct Case { Answer answer; bool withOwnError; bool result; bool replySet; bool errorSet; const char* log; };
  for (const Case& c : {Case{Answer::Reply, false, true, true, false, nullptr},
                        Case{Answer::Reply, true, true, true, false, nullptr},
                        Case{Answer::OwnError, true, true, false, true, nullptr},
                        Case{Answer::OwnError, false, false, false, false,
                             "Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply or "
                             "zq.daz.Error, got zq.daz.RegisterDeviceApplication.Error"},
                        Case{Answer::GenericError, true, false, false, false,
                             "got protocol error from zq.daz.RegisterDeviceApplication: not today"},
                        Case{Answer::GenericError, false, false, false, false,
                             "got protocol error from zq.daz.RegisterDeviceApplication: not today"},
                        Case{Answer::WrongType, false, false, false, false,
                             "Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply or "
                             "zq.daz.Error, got zq.daz.Empty"}}) {
    peer->Next(c.answer);
    zq::daz::RegisterDeviceApplication_Reply reply;
    zq::daz::RegisterDeviceApplication_Error error;
    // Starts as true, so that each call has to clear it: an error or an answer of the wrong type
    // is still an answer and not a time-out.
    bool timedOut = true;
    bool result = c.withOwnError ? MessageUtils::SendReceive(client, Request(42), &reply, &error, 2000, &timedOut)
                                 : MessageUtils::SendReceive(client, Request(42), &reply, 2000, &timedOut);
    // Names the case in a failure: ten times the answer's position plus the flag, so GenericError
    // with an own error shows as 21.
    SCOPED_TRACE(static_cast<int>(c.answer) * 10 + c.withOwnError);
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reply.has_application_id(), c.replySet);
    if (c.replySet) {
      EXPECT_EQ(reply.application_id(), 42u);
    }
    EXPECT_EQ(error.IsInitialized(), c.errorSet);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
  }
}

// A time-out does not wedge the client: the next request is answered, and
// the late answer to the old one is never taken for it.
TEST_F(SendReceiveTest, TimeoutThenNextRequestSucceeds) {
  peer->Next(Answer::Silence);
  zq::daz::RegisterDeviceApplication_Reply reply;
  bool timedOut = false;
  // The peer holds its answer back, so the 100 ms run out.
  EXPECT_FALSE(MessageUtils::SendReceive(client, Request(1), &reply, 100, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(log.Contains("timedOut to receive expected reply for zq.daz.RegisterDeviceApplication"));

  // Without a flag the time-out is not logged.
  size_t before = log.Records().size();
  // The client has given up by now, so the peer's 999 goes out as an answer to a request nobody
  // waits for. Waiting for Served makes sure of that before the next request.
  peer->ReleaseLateAnswer();
  ASSERT_TRUE(WaitFor([&] { return peer->Served() == 1; }));
  EXPECT_FALSE(MessageUtils::SendReceive(client, Request(2), &reply, 100, nullptr));
  EXPECT_EQ(log.Records().size(), before);

  peer->ReleaseLateAnswer();
  // Request 2 must have had its silent turn before the answer is switched to Reply, or it could be
  // answered normally.
  ASSERT_TRUE(WaitFor([&] { return peer->Served() == 2; }));
  peer->Next(Answer::Reply);
  EXPECT_TRUE(MessageUtils::SendReceive(client, Request(3), &reply, 2000, &timedOut));
  // Requests 1 and 2 were both answered with 999, so a 3 can only be the reply to this request.
  EXPECT_EQ(reply.application_id(), 3u);
}

TEST_F(SendReceiveTest, NullPipesAndEmptyErrors) {
  zq::daz::RegisterDeviceApplication_Reply reply;
  EXPECT_FALSE(MessageUtils::SendReceive<zq::daz::RegisterDeviceApplication>(nullptr, Request(1), &reply, 10,
                                                                             nullptr));
  EXPECT_TRUE(log.Contains("messaging context needs to be initialized prior to a Send/Receive"));
  zq::daz::Empty empty;
  EXPECT_FALSE(MessageUtils::Send(nullptr, empty, 0, nullptr));
  EXPECT_FALSE(MessageUtils::SendEvent(nullptr, 0, "", empty, 0, nullptr));
  EXPECT_FALSE(MessageUtils::Receive(nullptr, &empty, 0, nullptr));
  // The three texts differ, so the log tells whether a writer, an event sender or a reader was
  // null.
  EXPECT_TRUE(log.Contains("Message writer for send is nullptr"));
  EXPECT_TRUE(log.Contains("Message sender for send is nullptr"));
  EXPECT_TRUE(log.Contains("Message reader for receive command is nullptr"));

  // An incomplete request is never sent.
  zq::daz::RegisterDeviceApplication incomplete;
  EXPECT_FALSE(MessageUtils::SendReceive(client, incomplete, &reply, 100, nullptr));
  // Two records come from one failure: the encoder gives the cause, and the send names the message
  // that could not go out.
  EXPECT_TRUE(log.Contains("protoMessage 'zq.daz.RegisterDeviceApplication' is not initialized"));
  EXPECT_TRUE(log.Contains("Failed to encode message to zq.daz.RegisterDeviceApplication"));
}

// Each record names the operation its caller used, not a helper behind it.
TEST_F(SendReceiveTest, RecordsNameTheOperationCalled) {
  // Lets records below the fixture's INFO level be captured as well.
  log.SetLevel(LOG_LEVEL_VERBOSE);
  zq::daz::RegisterDeviceApplication_Reply reply;
  bool timedOut = false;
  peer->Next(Answer::GenericError);
  EXPECT_FALSE(MessageUtils::SendReceive(client, Request(1), &reply, 2000, &timedOut));
  ASSERT_TRUE(WaitFor([&] { return peer->Served() == 1; }));
  peer->Next(Answer::WrongType);
  EXPECT_FALSE(MessageUtils::SendReceive(client, Request(2), &reply, 2000, &timedOut));
  ASSERT_TRUE(WaitFor([&] { return peer->Served() == 2; }));
  peer->Next(Answer::Silence);
  // This silent turn is never released by the test. The peer leaves it when the teardown sets
  // stop_.
  EXPECT_FALSE(MessageUtils::SendReceive(client, Request(3), &reply, 50, &timedOut));
  EXPECT_FALSE(MessageUtils::SendReceive<zq::daz::RegisterDeviceApplication>(nullptr, Request(4), &reply, 10,
                                                                             nullptr));
  // This call and the next are made only for the records they leave, which are looked up in the
  // table below.
  context.GetPipeProvider()->Resolve(MessageAddress::FromString("LOOPBACK:sr?other"), false);
  context.GetPipeProvider()->DisposePipe(nullptr);

  struct Expected { const char* message; const char* function; };
  for (const Expected& e :
       {Expected{"got protocol error from zq.daz.RegisterDeviceApplication: not today", "MessageUtils::SendReceive"},
        Expected{"Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply or zq.daz.Error, got "
                 "zq.daz.Empty",
                 "MessageUtils::ReceiveOneOf"},
        Expected{"timedOut to receive expected reply for zq.daz.RegisterDeviceApplication",
                 "MessageUtils::SendReceive"},
        Expected{"messaging context needs to be initialized prior to a Send/Receive", "MessageUtils::SendReceive"},
        Expected{"Resolved address for LOOPBACK:sr?other is LOOPBACK:sr.other", "ZMQMessagePipeProvider::Resolve"},
        Expected{"Can't find the message pipe in the reverse map", "ZMQMessagePipeProvider::DisposePipe"}}) {
    SCOPED_TRACE(e.message);
    std::vector<std::string> functions;
    for (const LogRecord& record : log.Records())
      if (record.message == e.message) functions.push_back(record.function);
    // Comparing with a list of one demands exactly one record with this text. A missing record or
    // a second one from a helper fails, as does a wrong function name.
    EXPECT_EQ(functions, std::vector<std::string>{e.function}) << log.Dump();
  }
}

// What the peer chose, an error's text or a message's type name, shows
// escaped in the log: a line break or a terminal's escape sequence in it
// cannot start a line or reach a screen. The names this side expects show
// as they are.
TEST_F(SendReceiveTest, PeerTextsShowEscaped) {
  const std::string forged = "E [DAZ] forged \x1b[2J\u202e";
  // The line break turns into \x0a, the escape character into \x1b, and U+202E, a character that
  // reverses the text direction, into its three UTF-8 bytes e2 80 ae. Spaces stay as they are in
  // an error's text.
  const std::string errorShown = "x\\x0aE [DAZ] forged \\x1b[2J\\xe2\\x80\\xae";
  // In a type name spaces are escaped too, as \x20, so the name stays one unbroken word in the
  // record.
  const std::string nameShown = "x\\x0aE\\x20[DAZ]\\x20forged\\x20\\x1b[2J\\xe2\\x80\\xae";
  peer->SetForged("x\n" + forged);
  zq::daz::RegisterDeviceApplication_Reply reply;
  zq::daz::RegisterDeviceApplication_Error error;
  auto sendReceive = [&] { return MessageUtils::SendReceive(client, Request(1), &reply, 2000, nullptr); };
  auto withOwnError = [&] {
    return MessageUtils::SendReceive(client, Request(1), &reply, &error, 2000, nullptr);
  };
  // Uses the plain Receive, which accepts just the one type. The peer's zq.daz.Error is then an
  // unexpected message and not a protocol error, and its text follows in a second record.
  auto receiveReply = [&] {
    return MessageUtils::Send(client, Request(1), 2000, nullptr) &&
           MessageUtils::Receive(client, &reply, 2000, nullptr);
  };
  struct Case {
    Answer answer;
    std::function<bool()> exchange;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {Answer::ForgedError,
       sendReceive,
       {"got protocol error from zq.daz.RegisterDeviceApplication: " + errorShown}},
      {Answer::ForgedTypeName,
       sendReceive,
       {"Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply or zq.daz.Error, got " +
        nameShown}},
      {Answer::ForgedTypeName,
       withOwnError,
       {"Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply or "
        "zq.daz.RegisterDeviceApplication.Error or zq.daz.Error got " +
        nameShown}},
      {Answer::ForgedError,
       receiveReply,
       {"Unexpected message received, wanted zq.daz.RegisterDeviceApplication.Reply, got zq.daz.Error",
        "(" + errorShown + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged.front());
    log.Clear();
    // The count runs on over all cases, so each one waits for its own starting value plus one.
    const int served = peer->Served();
    peer->Next(c.answer);
    EXPECT_FALSE(c.exchange());
    ASSERT_TRUE(WaitFor([&] { return peer->Served() == served + 1; }));
    // The whole log is compared, which also rules out a further record that shows the text
    // unescaped.
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

// An empty refusal text is still an error on the receiving side.
TEST(MessageUtilsErrors, EmptyErrorTextIsAnError) {
  zmq::context_t zmqContext;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:empty"), &zmqContext);
  MessageAddress address = MessageAddress::FromString("LOOPBACK:empty?svc");
  AMessagePipeRequestReply* server = context.GetPipeProvider()->GetRequestReplyServer(address, "s");
  AMessagePipeRequestReply* client = context.GetPipeProvider()->GetRequestReplyClient(address, "c");
  zq::daz::Empty empty;
  // The server can answer only after it has received something, so a request has to make the round
  // trip first.
  ASSERT_TRUE(MessageUtils::Send(client, empty, 1000, nullptr));
  ASSERT_TRUE(MessageUtils::Receive(server, &empty, 1000, nullptr));
  ASSERT_TRUE(MessageUtils::SendError(server, ""));
  zq::daz::Error error;
  ASSERT_TRUE(MessageUtils::Receive(client, &error, 1000, nullptr));
  // Tells a field that is present but empty from one that is missing: the empty text must have
  // been set for the message to be complete.
  EXPECT_TRUE(error.IsInitialized());
  EXPECT_EQ(error.message(), "");
}

// The type name of a message without building it. A class of the full
// runtime may carry many types (dynamic messages are one class): each
// message answers its own.
TEST(MessageTypeNames, EachMessageAnswersItsOwnType) {
  // Has to outlive the messages made from it. Declared first, it is destroyed last.
  google::protobuf::DynamicMessageFactory factory;
  auto dynamic = [&](const google::protobuf::Descriptor* descriptor) {
    // The prototype belongs to the factory, while New gives a message that the caller owns.
    return std::unique_ptr<google::protobuf::Message>(factory.GetPrototype(descriptor)->New());
  };
  std::unique_ptr<google::protobuf::Message> keyInput = dynamic(zq::sd::KeyInput::descriptor());
  std::unique_ptr<google::protobuf::Message> scroll = dynamic(zq::sd::MouseScrollInput::descriptor());
  // Makes sure that the test has its subject: with one C++ class behind both, a name remembered by
  // class alone would be wrong for one of them.
  ASSERT_EQ(typeid(*keyInput), typeid(*scroll)) << "one class for both";
  zq::ch::TransformChannelDataEvent transform;
  zq::ch::HelloDataEvent hello;
  zq::sd::KeyInput generatedKeyInput;

  for (int round = 0; round < 2; ++round) {  // the second round answers from what was kept
    EXPECT_EQ(MessageTypeName(transform), "zq.ch.TransformChannelDataEvent");
    EXPECT_EQ(MessageTypeName(*keyInput), "zq.sd.KeyInput");
    EXPECT_EQ(MessageTypeName(*scroll), "zq.sd.MouseScrollInput");
    EXPECT_EQ(MessageTypeName(hello), "zq.ch.HelloDataEvent");
    // The reverse case: a generated class and a dynamic one, different in C++, share one type
    // name.
    EXPECT_EQ(MessageTypeName(generatedKeyInput), "zq.sd.KeyInput");
    EXPECT_EQ(MessageTypeName(*scroll), "zq.sd.MouseScrollInput");
  }
  // Another thread keeps its own.
  std::string fromThread;
  // The join completes before fromThread is read, so the two threads do not touch the string at
  // the same time.
  std::thread([&] { fromThread = MessageTypeName(transform); }).join();
  EXPECT_EQ(fromThread, "zq.ch.TransformChannelDataEvent");
}

}  // namespace
