// The two logging requests, answered over an in-process request/reply pipe
// pair as a device answers them.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consolecapture.h"
#include "daz.pb.h"
#include "fileloghandler.h"
#include "logcapture.h"
#include "loggingoptions.h"
#include "logparameterhandlers.h"
#include "messageutils.h"
#include "osutils.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessage.h"
#include "zmqmessagecontext.h"

namespace {

namespace fs = std::filesystem;
using consolecapture::CaptureStderr;
using consolecapture::GetCapturedStderr;

// A device's server pipe and a client of it, made on the calling thread.
struct PipePair {
  PipePair(ZMQMessageContext& context, const std::string& name) {
    MessageAddress address = MessageAddress::FromString("LOOPBACK:logparameters?" + name);
    server = context.GetPipeProvider()->GetRequestReplyServer(address, name);
    client = context.GetPipeProvider()->GetRequestReplyClient(address, name + "-client");
  }
  // Sends the words, lets the handler answer; the error's text, or "" for
  // the empty reply.
  std::string Set(const std::vector<std::string>& words) {
    zq::sd::SetLogParameters request;
    for (const std::string& word : words) request.add_arguments(word);
    if (!MessageUtils::Send(client, request, 2000, nullptr)) return "not sent";
    std::unique_ptr<AMessage> received(server->ReceiveNext(2000, nullptr));
    if (!received || !HandleSetLogParameters(server, received.get())) return "not answered";
    zq::sd::SetLogParameters_Reply reply;
    zq::daz::Error error;
    if (!MessageUtils::ReceiveOneOf(client, &reply, &error, 2000, nullptr)) return "answer not read";
    return error.IsInitialized() ? error.message() : "";
  }
  std::vector<std::string> Get() {
    EXPECT_TRUE(MessageUtils::Send(client, zq::sd::GetLogParameters(), 2000, nullptr));
    std::unique_ptr<AMessage> received(server->ReceiveNext(2000, nullptr));
    EXPECT_TRUE(received && HandleGetLogParameters(server, received.get()));
    zq::sd::GetLogParameters_Reply reply;
    EXPECT_TRUE(MessageUtils::Receive(client, &reply, 2000, nullptr));
    return {reply.arguments().begin(), reply.arguments().end()};
  }
  AMessagePipeRequestReply* server = nullptr;
  AMessagePipeRequestReply* client = nullptr;
};

class LogParametersTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    logDirectory = GetUserConfigDirectory() + "logparameters/";
    fs::create_directories(logDirectory);
    file = Logger::Get()->GetOrCreateFileHandler();
    file->SetFileName(logDirectory + "device.log");
  }
  std::string FileName() { return file->GetFileName(); }

  zmq::context_t zmqContext;
  ZMQMessageContext context{MessageAddress::FromString("LOOPBACK:logparameters"), &zmqContext};
  std::string logDirectory;
  std::shared_ptr<FileLogHandler> file;
};

TEST_F(LogParametersTest, GetAnswersTheLoggerAndItsFileAndRoundTrips) {
  PipePair pipes(context, "roundtrip");
  Logger::Get()->SetLevel(LOG_LEVEL_WARNING);
  std::vector<std::string> words = pipes.Get();
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[words.size() - 2], "--logfile");
  EXPECT_EQ(words.back(), logDirectory + "device.log");

  // What Get answers, Set takes back unchanged.
  Logger::Get()->SetLevel(LOG_LEVEL_TRACE);
  EXPECT_EQ(pipes.Set(words), "");
  EXPECT_EQ(Logger::Get()->GetLevel(), LOG_LEVEL_WARNING);
  EXPECT_EQ(FileName(), logDirectory + "device.log");
}

TEST_F(LogParametersTest, SetAppliesOptionsOrAnswersTheErrorsTheyLogged) {
  PipePair pipes(context, "set");
  struct Case {
    std::vector<std::string> words;
    std::string answer;  // "" for the reply; else a part of the error text
    int level;           // the logger's level afterwards
  };
  const std::vector<Case> cases = {
      {{}, "", LOG_LEVEL_TRACE},
      {{"-V2"}, "", LOG_LEVEL_WARNING},
      {{"--verbosity", "info"}, "", LOG_LEVEL_INFO},
      // Unknown options and words that are no options are passed over.
      {{"--no-such-option", "word", "-V4"}, "", LOG_LEVEL_VERBOSE},
      {{"--nope\nFORGED line", "-\n", "--verbosity"}, "", LOG_LEVEL_TRACE},
      // Options before the rejected one stay applied.
      {{"-V1", "-Vnonsense"}, "Unexpected option at nonsense", LOG_LEVEL_ERROR},
      {{"--logfile-maxsize", "big"}, "Expected integral size, got big", LOG_LEVEL_TRACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Logger::Get()->SetLevel(LOG_LEVEL_TRACE);
    std::string answer = pipes.Set(c.words);
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    EXPECT_EQ(Logger::Get()->GetLevel(), c.level);
  }
}

// A request shows the logging help at most once, however many of its words
// ask, and an earlier request does not silence the next.
TEST_F(LogParametersTest, EachRequestShowsTheHelpAtMostOnce) {
  PipePair pipes(context, "help");
  const std::string help = kVerbosityHelpText;
  const std::vector<std::vector<std::string>> requests = {
      {"-Vh"},
      {"-Vh", "-Vhh", "--verbosity", "h", "-V" + std::string(100000, 'h')},
      {"-Vh"},
  };
  for (const std::vector<std::string>& words : requests) {
    SCOPED_TRACE(words.size());
    consolecapture::CaptureStdout();
    const std::string answer = pipes.Set(words);
    const std::string out = consolecapture::GetCapturedStdout();
    EXPECT_EQ(answer, "");
    EXPECT_EQ(out, help);
  }
}

// A request that does not decode is refused with the error every handler
// answers one with, logged, and changes nothing: it is not served as a
// request without words.
TEST_F(LogParametersTest, UndecodableRequestsAreRefusedNamingTheirType) {
  PipePair pipes(context, "undecodable");
  using Handle = bool (*)(AMessagePipeRequestReply*, AMessage*);
  const struct {
    std::string type;
    Handle handle;
  } cases[] = {
      {"zq.sd.GetLogParameters", &HandleGetLogParameters},
      {"zq.sd.SetLogParameters", &HandleSetLogParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Logger::Get()->SetLevel(LOG_LEVEL_WARNING);
    ClearLog();
    // The server pipe answers only what it received: a request goes first.
    ASSERT_TRUE(MessageUtils::Send(pipes.client, zq::sd::GetLogParameters(), 2000, nullptr));
    std::unique_ptr<AMessage> first(pipes.server->ReceiveNext(2000, nullptr));
    ASSERT_NE(first, nullptr);
    ZMQMessage request;
    request.SetTypeName(c.type);
    const std::string payload = "\xff\xff\xff";
    request.Payload().rebuild(payload.data(), payload.size());
    EXPECT_TRUE(c.handle(pipes.server, &request));

    std::unique_ptr<AMessage> answer(pipes.client->ReceiveNext(2000, nullptr));
    auto* received = dynamic_cast<ZMQMessage*>(answer.get());
    ASSERT_NE(received, nullptr);
    ASSERT_EQ(received->GetTypeName(), "zq.daz.Error");
    zq::daz::Error error;
    ASSERT_TRUE(error.ParseFromString(received->Payload().to_string()));
    const std::string expected = "Request [ " + c.type + " ] could not be decoded.";
    EXPECT_EQ(error.message(), expected);
    EXPECT_EQ(Messages(LOG_LEVEL_ERROR), std::vector<std::string>{expected});
    EXPECT_EQ(Logger::Get()->GetLevel(), LOG_LEVEL_WARNING);
  }
}

TEST_F(LogParametersTest, RequestedLogFilesStayInsideTheLogDirectory) {
  PipePair pipes(context, "confine");
  fs::create_directories(logDirectory + "sub");
  const std::string outside = GetUserConfigDirectory() + "outside/";
  fs::create_directories(outside);
  fs::create_symlink(outside, logDirectory + "link");

  struct Case {
    std::vector<std::string> words;
    std::string file;  // the file afterwards; "" when refused (unchanged)
  };
  const std::vector<Case> cases = {
      {{"--logfile", "sub/inside.log"}, logDirectory + "sub/inside.log"},
      {{"--logfile", logDirectory + "sub/../other.log"}, logDirectory + "other.log"},
      {{"-Vf", "named.log"}, logDirectory + "named.log"},
      {{"--logfile", "/etc/passwd"}, ""},
      {{"--logfile", "../escape.log"}, ""},
      {{"-V", "f", outside + "x.log"}, ""},
      // Each file letter takes a name: the second one is checked too.
      {{"-Vff", "first.log", "/tmp/second.log"}, ""},
      {{"--logfile", "link/through.log"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    file->SetFileName(logDirectory + "device.log");
    std::string answer = pipes.Set(c.words);
    if (c.file.empty()) {
      EXPECT_NE(answer.find("is outside the log directory " + logDirectory), std::string::npos) << answer;
      EXPECT_EQ(FileName(), logDirectory + "device.log");
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_EQ(FileName(), c.file);
    }
  }
}

// A log file name that arrives by request is shown in log lines as other
// outside text is: a line break in it cannot start a line of its own.
TEST_F(LogParametersTest, RequestedLogFileNamesShowEscaped) {
  PipePair pipes(context, "shown");
  const std::string forged = "I [SparseDevice] forged";
  struct Case {
    std::string name;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"new\n" + forged + ".log", "Logging to " + logDirectory + "new\\x0a" + forged + ".log"},
      {"missing\n" + forged + "/x.log",
       "*** failed to open log stream: " + logDirectory + "missing\\x0a" + forged +
           "/x.log (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ClearLog();
    EXPECT_EQ(pipes.Set({"--logfile", c.name}), "");
    LOG_INFO("a line for the new file");
    bool shown = false;
    for (const std::string& message : Messages(LOG_LEVEL_TRACE)) {
      shown = shown || message == c.logged;
      EXPECT_EQ(message.find("\n" + forged), std::string::npos) << message;
    }
    EXPECT_TRUE(shown) << testing::PrintToString(Messages(LOG_LEVEL_TRACE));
  }
}

// A cluster of unknown letters is answered with the empty reply; standard
// error shows the scanner's complaint and "huh?" for its first letters and
// one line for the rest, a few lines whatever the cluster's length, also
// after a long word (the word's complaint is cut).
TEST_F(LogParametersTest, ARejectedClusterWritesAFewLinesWhateverItsLength) {
  PipePair pipes(context, "cluster");
  const std::string complaint = "dummy_executable_name: invalid option -- 'q'\nhuh?  63";
  struct Case {
    std::vector<std::string> words;
    std::string countLine;
  };
  const std::vector<Case> cases = {
      {{"-" + std::string(100000, 'q')},
       "dummy_executable_name: 99997 more rejected options in '-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq...(100001 bytes)'\n"},
      {{"--" + std::string(600000, 'z'), "-" + std::string(20000, 'q')},
       "dummy_executable_name: 19997 more rejected options in '-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq...(20001 bytes)'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countLine);
    CaptureStderr();
    const std::string answer = pipes.Set(c.words);
    const std::string errors = GetCapturedStderr();
    EXPECT_EQ(answer, "");
    EXPECT_LT(errors.size(), 4096u) << errors.substr(0, 2000);
    EXPECT_NE(errors.find(complaint + complaint + complaint + c.countLine), std::string::npos)
        << errors.substr(0, 2000);
    EXPECT_EQ(errors.find(complaint + complaint + complaint + complaint), std::string::npos);
  }
}

// The letters of a cluster after a long word cost what they cost after a
// short one: the word before the cluster is not read again for each letter
// (which took minutes for a cluster after a word of some hundred kB). The
// handler's processor time for the two, the best of a few runs each; the
// fault made the first some hundred times the second.
TEST_F(LogParametersTest, AClusterAfterALongWordCostsWhatItCostsAfterAShortOne) {
  PipePair pipes(context, "cost");
  Logger::Get()->SetLevel(LOG_LEVEL_INFO);  // no trace of the frames
  const std::string longWord = "--" + std::string(1024 * 1024, 'z');
  const std::string cluster = "-" + std::string(20000, 'q');
  auto cpuSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  auto best = [&](const std::vector<std::string>& words) {
    double fastest = 1e9;
    for (int run = 0; run < 3; ++run) {
      CaptureStderr();
      const double start = cpuSeconds();
      EXPECT_EQ(pipes.Set(words), "");
      fastest = std::min(fastest, cpuSeconds() - start);
      GetCapturedStderr();
    }
    return fastest;
  };
  // The same words, but a short word stands right before the cluster.
  const double afterLong = best({longWord, cluster});
  const double afterShort = best({longWord, "x", cluster});
  EXPECT_LT(afterLong, 4 * afterShort + 0.02) << afterLong << " s against " << afterShort << " s";
}

// A request gives at most a bounded number of words (the scanner reorders
// words at a cost that grows with the square of their number); more are
// refused whole, naming the count and the bound, and change nothing.
TEST_F(LogParametersTest, RequestsOfTooManyWordsAreRefusedWhole) {
  PipePair pipes(context, "bound");
  const std::string bound = std::to_string(kMostLogParameterArguments);
  Logger::Get()->SetLevel(LOG_LEVEL_TRACE);
  EXPECT_EQ(pipes.Set(std::vector<std::string>(kMostLogParameterArguments, "-V2")), "");
  EXPECT_EQ(Logger::Get()->GetLevel(), LOG_LEVEL_WARNING);

  std::vector<std::string> alternating;
  for (int i = 0; i < 100000; ++i) {
    alternating.push_back("word");
    alternating.push_back("-V1");
  }
  struct Case {
    std::vector<std::string> words;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>(kMostLogParameterArguments + 1, "-V1"),
       std::to_string(kMostLogParameterArguments + 1) + " arguments are too many: a request may give at most " +
           bound + "; none was applied"},
      {alternating, "200000 arguments are too many: a request may give at most " + bound + "; none was applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ClearLog();
    EXPECT_EQ(pipes.Set(c.words), c.answer);
    EXPECT_EQ(Messages(LOG_LEVEL_ERROR), std::vector<std::string>{c.answer});
    EXPECT_EQ(Logger::Get()->GetLevel(), LOG_LEVEL_WARNING);
  }
}

// Two devices answering at once: each answer carries its own errors only,
// which needs the requests serialised (the option scanner and the logger's
// filter are the process's).
TEST_F(LogParametersTest, ConcurrentRequestsKeepTheirOwnErrors) {
  auto run = [this](const std::string& name, int* mixed) {
    PipePair pipes(context, name);
    // Long requests (as many words as one may give, each of many letters),
    // so that the two overlap.
    std::string letters = "-V";
    for (int i = 0; i < 100; ++i) letters += "5+";
    std::vector<std::string> words(kMostLogParameterArguments - 1, letters);
    words.push_back("-Vbogus" + name);
    for (int i = 0; i < 40; ++i) {
      std::string answer = pipes.Set(words);
      if (answer.find("bogus" + name) == std::string::npos || answer.find('\n') != std::string::npos)
        ++*mixed;
    }
  };
  int mixedA = 0;
  int mixedB = 0;
  std::thread a(run, "A", &mixedA);
  std::thread b(run, "B", &mixedB);
  a.join();
  b.join();
  EXPECT_EQ(mixedA, 0);
  EXPECT_EQ(mixedB, 0);
}

// One device answers GetLogParameters while another switches the log file
// off and on and a third thread logs: no answer may read a file handler the
// switch has already thrown away.
TEST_F(LogParametersTest, GetWhileAnotherDeviceSwitchesTheLogFile) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto running = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
  const std::string hammered = logDirectory + "hammered.log";
  capture->SetUserFacingOnly(true);  // the file takes the lines; memory stays flat
  int gets = 0;
  int sets = 0;
  int failedSets = 0;
  std::thread getter([&] {
    PipePair pipes(context, "getter");
    while (running()) {
      pipes.Get();
      ++gets;
    }
  });
  std::thread setter([&] {
    PipePair pipes(context, "setter");
    while (running()) {
      failedSets += pipes.Set({"--no-logfile"}).empty() ? 0 : 1;
      failedSets += pipes.Set({"--logfile", hammered}).empty() ? 0 : 1;
      failedSets += pipes.Set({"-V-f"}).empty() ? 0 : 1;
      failedSets += pipes.Set({"-Vf", hammered, "-Vb"}).empty() ? 0 : 1;
      sets += 4;
    }
  });
  std::atomic<bool> stop{false};
  std::thread logging([&] {
    for (int i = 0; !stop; ++i) {
      LOG_VERBOSE("ordinary line %d", i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  getter.join();
  setter.join();
  stop = true;
  logging.join();
  EXPECT_GT(gets, 0);
  EXPECT_GT(sets, 0);
  EXPECT_EQ(failedSets, 0);
}

}  // namespace
