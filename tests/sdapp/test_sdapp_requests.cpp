// A running test application, driven from outside as peers drive it: the
// common requests through `minidaz send`, server events through minidaz's
// controls.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "recorder.pb.h"
#include "sdappsupport.h"
#include "sparsedeviceevents.pb.h"

namespace {

using namespace std::chrono_literals;

// The JSON content of an answer printed by a minidaz client ("<type> <json>").
struct Answer {
  std::string type;
  // Stays a null value when the output holds no blank; looking up a member of it then yields null,
  // which reads as an empty string, 0 or false.
  Json::Value content;
};

// Splits the client's standard output at its first blank: `zq.daz.Error {"message": "x"}` gives
// the type `zq.daz.Error` and an object with one member. Without a blank the whole text becomes
// the type. A parse error is not reported here, so a test notices it only through its own
// expectations on the content.
Answer ParseAnswer(const ProcessResult& result) {
  Answer answer;
  const std::string& text = result.standardOutput;
  size_t blank = text.find(' ');
  answer.type = text.substr(0, blank);
  if (blank != std::string::npos) {
    Json::CharReaderBuilder builder;
    std::istringstream json(text.substr(blank + 1));
    std::string errors;
    Json::parseFromStream(builder, json, &answer.content, &errors);
  }
  return answer;
}

// Gives each test its own server and a started application, so settings, rates and log entries of
// one test cannot reach the next.
class SdAppRequestsTest : public SdAppTest {
 protected:
  // The order matters: the base writes the manifest and sets the log path, the server is started
  // with that log, and the application then needs both the manifest and a server. A failed
  // assertion here makes the framework skip the test body but still run TearDown.
  void SetUp() override {
    SdAppTest::SetUp();
    ASSERT_TRUE(StartServer());
    app.emplace(manifestPath);
    app->Start();
    ASSERT_TRUE(WaitForStartUp());
  }
  void TearDown() override {
    // The application is absent when SetUp failed before creating it, and no longer running in
    // tests that end it themselves. In the remaining cases it is stopped through its console, and
    // exit code 1 is the expected result of that stop.
    if (app && app->IsRunning()) {
      app->Type("quit\n");
      ProcessResult result = app->Wait();
      EXPECT_EQ(result.code, 1) << result.standardError;
    }
  }
  // The gain setting as the device answers it; null when it has none.
  Json::Value Setting(const std::string& name) {
    // Asks the device anew on every call, so the value is the one held now. The caller picks the
    // typed field, such as `float_value`. An answer without settings leaves the loop nothing to
    // visit and ends in the null value.
    Answer answer = ParseAnswer(Send("zq.sd.GetDeviceConfiguration"));
    for (const Json::Value& setting : answer.content["settings"]) {
      if (setting["name"].asString() == name) return setting["value"];
    }
    return Json::Value();
  }
  // Optional because the manifest path is known only once the base SetUp has run. As a member of
  // the derived class it is destroyed before the server and the directory held by the base.
  std::optional<SdAppProcess> app;
};

TEST_F(SdAppRequestsTest, UnknownRequestTypeIsRefusedWithItsName) {
  ProcessResult result = Send("zq.sd.KeyInput");
  // An error answer makes the client end with 1, while the answer itself is still printed on
  // standard output and can be parsed.
  EXPECT_EQ(result.code, 1);
  Answer answer = ParseAnswer(result);
  EXPECT_EQ(answer.type, "zq.daz.Error");
  EXPECT_EQ(answer.content["message"].asString(), "unhandled request: unknown command type: zq.sd.KeyInput");
  // The device goes on answering.
  EXPECT_EQ(ParseAnswer(Send("zq.sd.RefreshDevice")).type, "zq.sd.RefreshDevice.Reply");
}

// A rate is stored as given, with no upper bound, and never below 1.
TEST_F(SdAppRequestsTest, UpdateRateIsStoredAsGivenAndAnswered) {
  // The starting rate is the 10 that TestManifest writes as `UpdateHertz` by default.
  EXPECT_FLOAT_EQ(ParseAnswer(Send("zq.sd.GetDeviceMaximumUpdateRate")).content["update_hertz"].asFloat(),
                  10.0f);
  struct Case {
    std::string json;
    float answered;
  };
  // The cases run in order against one device, each overwriting the rate before it. 0.5 and -3 are
  // both raised to 1, while 999.5 keeps its fraction. The 20 has to stay last, because the
  // refusals below are checked against it.
  for (const Case& c : std::vector<Case>{{R"({"update_hertz": 0.5})", 1.0f},
                                         {R"({"update_hertz": -3})", 1.0f},
                                         {R"({"update_hertz": "-Infinity"})", 1.0f},
                                         {R"({"update_hertz": 2000})", 2000.0f},
                                         {R"({"update_hertz": 1001})", 1001.0f},
                                         {R"({"update_hertz": 1e6})", 1e6f},
                                         {R"({"update_hertz": 3.4e38})", 3.4e38f},
                                         {R"({"update_hertz": 999.5})", 999.5f},
                                         {R"({"update_hertz": 20})", 20.0f}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParseAnswer(Send("zq.sd.SetDeviceMaximumUpdateRate", c.json)).type,
              "zq.sd.SetDeviceMaximumUpdateRate.Reply");
    EXPECT_FLOAT_EQ(ParseAnswer(Send("zq.sd.GetDeviceMaximumUpdateRate")).content["update_hertz"].asFloat(),
                    c.answered);
  }
  // A rate that is no number, or a positive infinity, is refused and
  // changes nothing.
  for (const char* json : {R"({"update_hertz": "NaN"})", R"({"update_hertz": "Infinity"})"}) {
    SCOPED_TRACE(json);
    Answer refused = ParseAnswer(Send("zq.sd.SetDeviceMaximumUpdateRate", json));
    EXPECT_EQ(refused.type, "zq.daz.Error");
    // Compares only the first 13 characters, the 12 of the field name and the blank after it, so
    // the rest of the wording is free.
    EXPECT_EQ(refused.content["message"].asString().substr(0, 13), "update_hertz ");
    EXPECT_FLOAT_EQ(ParseAnswer(Send("zq.sd.GetDeviceMaximumUpdateRate")).content["update_hertz"].asFloat(),
                    20.0f);
  }
}

TEST_F(SdAppRequestsTest, SetConfigurationStopsAtTheFirstBadSetting) {
  // The order of the three settings carries the test: `gain` fits its float type, `steps` is
  // declared an integer and cannot take "many", and `loose` comes after the failure.
  ProcessResult result = Send("zq.sd.SetDeviceConfiguration", R"({"settings": [
      {"name": "gain", "value": {"string_value": "2.5"}},
      {"name": "steps", "value": {"string_value": "many"}},
      {"name": "loose", "value": {"string_value": "third"}}]})");
  Answer answer = ParseAnswer(result);
  EXPECT_EQ(answer.type, "zq.sd.SetDeviceConfiguration.Error");
  EXPECT_EQ(answer.content["message"].asString(),
            "Cannot set property 'steps' to incompatible value many; type is integer");
  // The manifest sets `gain` to 2.0, so reading 2.5 shows that the setting before the bad one was
  // kept, and that its string was converted to a float.
  EXPECT_FLOAT_EQ(Setting("gain")["float_value"].asFloat(), 2.5f);
  // Absence of `loose` shows that handling ended at the bad setting instead of passing over it.
  EXPECT_TRUE(Setting("loose").isNull());
  // The stored setting was announced once.
  ASSERT_TRUE(WaitFor([&] { return !SentEvents(Requests(), "zq.sd.ConfigurationChangedEvent").empty(); }));
  // The wait above ends as soon as one event is logged; the exact count then rules out a second
  // one logged by this time.
  EXPECT_EQ(SentEvents(Requests(), "zq.sd.ConfigurationChangedEvent").size(), 1u);
}

TEST_F(SdAppRequestsTest, StartRecordingIsFollowedByTheChannelList) {
  Answer answer = ParseAnswer(Send("zq.sd.StartRecording", R"({"session_name": "s", "archive_path": "a"})"));
  EXPECT_EQ(answer.type, "zq.sd.StartRecording.Reply");
  ASSERT_TRUE(WaitFor([&] { return !SentEvents(Requests(), "zq.sd.AddChannelsEvent").empty(); }));
  zq::sd::AddChannelsEvent event;
  ASSERT_TRUE(event.ParseFromString(SentEvents(Requests(), "zq.sd.AddChannelsEvent").front()));
  // The event lists `test.count` first although `ProducerChannels` names `test.pose` first. A
  // change to the manifest's channels has to be carried over to these expectations.
  ASSERT_EQ(event.channels_size(), 2);
  EXPECT_EQ(event.channels(0).channel_name(), "test.count");
  EXPECT_EQ(event.channels(0).channel_type(), "Integer");
  EXPECT_EQ(event.channels(1).channel_name(), "test.pose");
  EXPECT_EQ(event.channels(1).channel_type(), "Transform");

  Answer stop = ParseAnswer(Send("zq.sd.StopRecording", R"({"session_name": "s"})"));
  EXPECT_EQ(stop.type, "zq.sd.StopRecording.Reply");
  EXPECT_FALSE(stop.content["success"].asBool());
  EXPECT_TRUE(stop.content.isMember("success"));
  EXPECT_EQ(ParseAnswer(Send("zq.sd.StartPlayback", R"({"archive_path": "a"})")).type,
            "zq.sd.StartPlayback.Reply");
}

TEST_F(SdAppRequestsTest, LogParametersRoundTrip) {
  Answer got = ParseAnswer(Send("zq.sd.GetLogParameters"));
  ASSERT_EQ(got.type, "zq.sd.GetLogParameters.Reply");
  Json::Value set;
  // Starts from the arguments just read and adds one, so the request sends back what the device
  // reported itself.
  set["arguments"] = got.content["arguments"];
  set["arguments"].append("-V4");
  Json::StreamWriterBuilder writer;
  EXPECT_EQ(ParseAnswer(Send("zq.sd.SetLogParameters", Json::writeString(writer, set))).type,
            "zq.sd.SetLogParameters.Reply");
  Answer again = ParseAnswer(Send("zq.sd.GetLogParameters"));
  // Has to be fatal, since the next line reads the first element. Only three characters are
  // compared there, so anything after `-V4` is left open.
  ASSERT_GE(again.content["arguments"].size(), 1u);
  EXPECT_EQ(again.content["arguments"][0].asString().substr(0, 3), "-V4");

  Answer refused =
      ParseAnswer(Send("zq.sd.SetLogParameters", R"({"arguments": ["--logfile", "/etc/owned.log"]})"));
  EXPECT_EQ(refused.type, "zq.daz.Error");
  EXPECT_NE(refused.content["message"].asString().find("outside the log directory"), std::string::npos);
}

// Words that are no logging options are passed over with the scanner's
// complaint and "huh?" on standard error, and the request is answered with
// the empty reply; the complaint shows the requester's word escaped and cut,
// so the word cannot write a line of its own or a line of any length. A
// cluster of unknown letters is complained about for its first letters and
// counted in one line for the rest.
TEST_F(SdAppRequestsTest, RejectedLogOptionsWriteNoLinesOfTheirOwn) {
  const std::string forged = "FORGED Successfully read in hand tracking keypoints file FAKE.json";
  Json::Value set;
  // One word for each path through the scanner: a long option with a line break in it, a very long
  // option, a long cluster of unknown letters, and a cluster that begins with a line break.
  set["arguments"].append("--nope\n" + forged);
  set["arguments"].append("--" + std::string(100000, 'n'));
  set["arguments"].append("-" + std::string(10000, 'q'));
  set["arguments"].append("-\n" + forged);
  Json::StreamWriterBuilder writer;
  EXPECT_EQ(ParseAnswer(Send("zq.sd.SetLogParameters", Json::writeString(writer, set))).type,
            "zq.sd.SetLogParameters.Reply");
  // The process is ended here because its complete standard error is needed; TearDown then finds
  // it stopped and does nothing.
  app->Type("quit\n");
  ProcessResult result = app->Wait();
  EXPECT_EQ(result.code, 1);
  const std::string& errors = result.standardError;
  EXPECT_NE(errors.find("dummy_executable_name: unrecognized option '--nope\\x0a" + forged + "'\nhuh?  63"),
            std::string::npos)
      << errors.substr(0, 2000);
  // The size is that of the whole word before cutting: two dashes and 100000 letters make 100002
  // bytes.
  EXPECT_NE(errors.find("...(100002 bytes)'\nhuh?  63"), std::string::npos);
  const std::string letter = "dummy_executable_name: invalid option -- 'q'\nhuh?  63";
  // Of the 10000 letters three get a complaint each, which leaves 9997 for the summary line. The
  // word is shown as its dash and 31 letters, 32 characters in all, and its full size is 10001
  // with the dash.
  EXPECT_NE(errors.find(letter + letter + letter + "dummy_executable_name: 9997 more rejected options in '-" +
                        std::string(31, 'q') + "...(10001 bytes)'\n"),
            std::string::npos);
  // A fourth complaint in a row would mean that the limit of three no longer holds.
  EXPECT_EQ(errors.find(letter + letter + letter + letter), std::string::npos);
  EXPECT_NE(errors.find("dummy_executable_name: invalid option -- '\\x0a'\nhuh?  63"), std::string::npos);
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    // `rfind` with position 0 matches only at the start of a line, so the forged text may still
    // appear inside an escaped complaint.
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
  }
}

// The server unregisters the device: the next ticks register it again,
// the whole sequence, without unregistering; a configuration change after
// that is announced once. Then the server's stop event stops everything.
TEST_F(SdAppRequestsTest, ServerEventsReRegisterAndStopTheDevice) {
  ProcessResult info =
      MiniDazProcess::RunClient({"request", "GetDeviceInfo", R"({"device_name": "TestDevice"})"});
  // A missing id reads as 0, which the assertion below turns into a failure before the id is used
  // in an event.
  const std::string id = std::to_string(ParseAnswer(info).content["device_info"]["device_id"].asInt());
  ASSERT_NE(id, "0") << info.standardOutput;
  // Marks the end of the log so far; entries from this index on belong to the second registration.
  const size_t before = Requests().size();
  // Publishes the event again in each round until its effect is logged, waiting up to 300 ms per
  // round and 15 s in all. Start-up already logged one initialisation report, so the second one
  // marks the finished re-registration.
  ASSERT_TRUE(WaitFor(
      [&] {
        MiniDazProcess::RunClient({"publish", "DeviceUnregisteredEvent",
                                   R"({"device_name": "TestDevice", "device_id": )" + id + "}", "--device-id",
                                   id});
        return WaitFor([&] { return CountType(Requests(), "zq.daz.ReportSparseDeviceInitialized") >= 2; },
                       300ms);
      },
      15000ms));
  std::vector<LoggedRequest> requests = Requests();
  std::vector<std::string> again;
  for (size_t i = before; i < requests.size(); ++i) {
    // Leaves out device events, statistics and device info queries, so that the remaining requests
    // can be compared as one exact sequence.
    if (requests[i].type.rfind("zq.daz.", 0) == 0 && requests[i].type != "zq.daz.SendSparseDeviceEvent" &&
        requests[i].type != "zq.daz.SparseDeviceStatsUpdate" && requests[i].type != "zq.daz.GetDeviceInfo")
      again.push_back(requests[i].type);
  }
  // The list has no `RegisterDeviceApplication`: the device registers again under the application
  // that is already registered.
  EXPECT_EQ(again, (std::vector<std::string>{
                       "zq.daz.GetServerEventAddress", "zq.daz.GetServerDataEventBroadcastAddress",
                       "zq.daz.RegisterSparseDevice", "zq.daz.CreateServerDataEventListenerAddress",
                       "zq.daz.GetChannelInfos", "zq.daz.RegisterSparseDeviceChannels",
                       "zq.daz.ReportSparseDeviceInitialized"}));
  EXPECT_EQ(CountType(requests, "zq.daz.UnregisterSparseDevice"), 0);

  EXPECT_EQ(ParseAnswer(Send("zq.sd.SetDeviceConfiguration",
                             R"({"settings": [{"name": "gain", "value": {"float_value": 3.5}}]})"))
                .type,
            "zq.sd.SetDeviceConfiguration.Reply");
  // A later request is answered in a later tick, after this tick's events.
  EXPECT_EQ(ParseAnswer(Send("zq.sd.RefreshDevice")).type, "zq.sd.RefreshDevice.Reply");
  ASSERT_TRUE(WaitFor([&] { return !SentEvents(Requests(), "zq.sd.ConfigurationChangedEvent").empty(); }));
  // Counts over the whole log, so an announcement made by start-up or by the second registration
  // would fail this as well.
  EXPECT_EQ(SentEvents(Requests(), "zq.sd.ConfigurationChangedEvent").size(), 1u);

  // Repeats the stop event in the same way, this time until the process has ended.
  ASSERT_TRUE(WaitFor(
      [&] {
        MiniDazProcess::RunClient({"publish", "ServerStoppingEvent", R"({"address": "SOCKET:localhost:1"})"});
        return WaitFor([&] { return !app->IsRunning(); }, 300ms);
      },
      15000ms));
  ProcessResult result = app->Wait();
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_EQ(result.standardError.find("did not shut down cleanly"), std::string::npos)
      << result.standardError;
  EXPECT_EQ(CountType(Requests(), "zq.daz.UnregisterDeviceApplication"), 1);
}

}  // namespace
