// The client subcommands as a person meets them: help, listings, devices,
// and the messages for what was mistyped. Each runs the real executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "amessagepipeprovider.h"
#include "channels.pb.h"
#include "dazrequests.pb.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "requestlog.h"
#include "tempdir.h"
#include "waitfor.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

namespace {

ProcessResult Client(const std::vector<std::string>& args) { return MiniDazProcess::RunClient(args); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The fields a listing shows for a request ("" for none); "?" when the
// request is not listed.
std::string ListedFields(const std::string& listing, const std::string& request) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  " + request, 0) != 0) continue;
    const std::string rest = line.substr(2 + request.size());
    if (!rest.empty() && rest[0] != ' ') continue;
    const size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
  }
  return "?";
}

const std::vector<std::string> kSubcommands = {"serve",   "devices",   "request", "send",   "watch",
                                               "publish", "heartbeat", "keys",    "status", "servers",
                                               "start-ended"};

// The widest line of a text, in characters.
size_t WidestLine(const std::string& text) {
  size_t widest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) widest = std::max(widest, line.size());
  return widest;
}

// Every subcommand has its own help, with an example, both ways round; the
// general usage names every subcommand. Every help fits a terminal of 80
// columns.
TEST(MiniDazClientTest, EverySubcommandHasHelpWithAnExample) {
  ProcessResult usage = Client({"--help"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_LE(WidestLine(usage.standardOutput), 80u) << usage.standardOutput;
  for (const std::string& subcommand : kSubcommands) {
    EXPECT_TRUE(Contains(usage.standardOutput, "  minidaz " + subcommand + " ")) << subcommand;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"help", subcommand}, {subcommand, "--help"}, {subcommand, "-h"}}) {
      ProcessResult help = Client(args);
      EXPECT_EQ(help.code, 0) << args[0] << " " << args[1] << ": " << help.standardError;
      EXPECT_EQ(help.standardOutput.rfind("usage: minidaz " + subcommand + " ", 0), 0u)
          << help.standardOutput;
      EXPECT_TRUE(Contains(help.standardOutput, "example")) << help.standardOutput;
      EXPECT_TRUE(Contains(help.standardOutput, "\n  minidaz " + subcommand)) << help.standardOutput;
      EXPECT_LE(WidestLine(help.standardOutput), 80u) << help.standardOutput;
    }
  }
  ProcessResult unknown = Client({"help", "nosuch"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(Contains(unknown.standardError, "nosuch")) << unknown.standardError;
  // A bad option shows the subcommand's own help.
  ProcessResult bad = Client({"watch", "--hello"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(Contains(bad.standardError, "unknown option --hello for watch")) << bad.standardError;
  EXPECT_TRUE(Contains(bad.standardError, "usage: minidaz watch")) << bad.standardError;
}

// The run command reads start-ended's streams and status: the holders on
// standard error and status 1 when names are held, the shown ending alone
// on standard output, within the width asked for. A log that was never
// written tells nothing; one that is no regular file is refused.
TEST(MiniDazClientTest, StartEndedSaysWhyOnItsStreams) {
  TempDir dir;
  std::ofstream(dir / "held.log") << "E Device name 'Pad' is held by device 5\n";
  std::ofstream(dir / "error.log") << "E [App] Failed to observe heartbeat from the server, exiting\n"
                                      "I [App] bye\n";
  ASSERT_EQ(mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--status", "0", "--log", dir / "held.log"},
       1,
       "  it gave up: another program holds the names of its devices.\n",
       "run.sh: the server refused joyrelay's devices; another program holds\ntheir names:\n"
       "  'Pad' is held by device 5\n"
       "  end that program (or run this one against another server) and try again\n"},
      {{"--status", "0", "--log", dir / "none.log", "--seconds", "5"},
       0,
       "  it gave up after 5 s: the server did not answer its registration of itself.\n",
       ""},
      {{"--status", "0", "--log", dir / "none.log", "--seconds", "5", "--registered"},
       0,
       "  it gave up; the end of its log says why.\n",
       ""},
      {{"--status", "1", "--log", dir / "none.log", "--init-awaited"},
       0,
       "  it ended after 5 s: the server did not answer its report that it is\n"
       "    initialised (ReportDeviceApplicationInitialized).\n",
       ""},
      {{"--status", "2", "--log", dir / "none.log"}, 0, "", ""},
      {{"--status", "1", "--log", dir / "error.log", "--last-error", "--width", "40"},
       0,
       "  the last error in its log:\n  E [App] Failed to observe heartbeat fr\n",
       ""},
      {{"--status", "0", "--log", dir / "held.log", "--last-error"},
       0,
       "  the last error in its log:\n  E Device name 'Pad' is held by device 5\n",
       ""},
      {{"--status", "0", "--log", dir / "pipe.log"},
       2,
       "",
       "minidaz: " + dir / "pipe.log" + " is not a regular file\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"start-ended"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult ended = Client(args);
    EXPECT_EQ(ended.code, c.code) << ended.standardError;
    EXPECT_EQ(ended.standardOutput, c.out);
    EXPECT_EQ(ended.standardError, c.err);
  }
  ProcessResult missing = Client({"start-ended", "--status", "0"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Contains(missing.standardError, "start-ended needs --status and --log")) << missing.standardError;
}

// joyrelay-options: joyrelay's command line read by joyrelay's own parser,
// as the run command reads it before it starts a server: what the program
// refuses is said in its words (exit 2); its help is printed whole (exit 5);
// otherwise the
// devices it starts, in its order, from the manifest it would read (-m,
// else the data folder's), the first one renamed by -n. A repeated -x, in
// any form, is joyrelay's -x.
TEST(JoyrelayOptions, AreReadAsJoyrelayReadsThem) {
  TempDir dir;
  std::ofstream(dir / "two.json") << R"({"ApplicationName": "Two", "ApplicationLabel": "Two", "Manifests": [
      {"ManifestType": "SparseDevice", "DeviceName": "HeadposeSparseDevice", "DeviceType": "Headpose"},
      {"ManifestType": "SparseDevice", "DeviceName": "EyeTrackingSparseDevice", "DeviceType": "EyeTracking"}]})";
  std::ofstream(dir / "broken.json") << "{";
  const std::string shipped =
      "EyeTrackingSparseDevice\nHandTrackingSparseDevice\nHeadposeSparseDevice\nInputSparseDevice\n"
      "PeripheralKeyMouseSparseDevice\n";
  const std::string help = "\nABOUT  : Joyrelay handles configurable USB peripheral input to\n";
  struct Case {
    std::vector<std::string> options;
    int code;
    std::string out;  // the whole standard output, or its start for a help
    std::string err;  // the whole standard error
  };
  const Case cases[] = {
      {{}, 0, shipped, ""},
      {{"-x", "-x", "-ox", "--no-input", "--no-in", "-V5"}, 0, shipped, ""},
      {{"-m", dir / "two.json"}, 0, "EyeTrackingSparseDevice\nHeadposeSparseDevice\n", ""},
      {{"-x", "--manifest=" + dir / "two.json", "-n", "Zed"}, 0, "Zed\nHeadposeSparseDevice\n", ""},
      {{"-om" + dir / "two.json"}, 0, "EyeTrackingSparseDevice\nHeadposeSparseDevice\n", ""},
      {{"-m", "-x"}, 0, "", ""},
      {{"-m", dir / "broken.json"}, 0, "", ""},
      {{"--", "-h"}, 0, shipped, ""},
      {{"--bogus"}, 2, "", "joyrelay: unrecognized option '--bogus'\n"},
      {{"-x", "-V"}, 2, "", "joyrelay: option requires an argument -- 'V'\n"},
      {{"-Vq"}, 2, "", "error: Unexpected option at q in -Vq\n"},
      {{"-h"}, 5, help, ""},
      {{"-x", "--help"}, 5, help, ""},
      {{"-Vh"}, 5, "Verbosity/logging help:\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {JOYRELAY_OPTIONS_PATH};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string shown;
    for (const std::string& option : c.options) shown += " " + option;
    SCOPED_TRACE(shown);
    ProcessResult read = ProcessFactory(args)
                             .AddEnvironment({std::string("ZQ_DAZ_DATA=") + ZQ_SOURCE_DIR + "/data/"})
                             .CaptureOutput()
                             .Run();
    EXPECT_EQ(read.code, c.code) << read.standardError;
    if (c.code == 5) {
      EXPECT_EQ(read.standardOutput.rfind(c.out, 0), 0u) << read.standardOutput;
    } else {
      EXPECT_EQ(read.standardOutput, c.out);
    }
    EXPECT_EQ(read.standardError, c.err);
  }
  // The whole help, as joyrelay prints it.
  ProcessResult whole = ProcessFactory({JOYRELAY_OPTIONS_PATH, "-h"}).CaptureOutput().Run();
  EXPECT_NE(whole.standardOutput.find("  [-x | --no-input]       - launch without peripheral support\n"
                                     "                            (for testing on server)\n\n\n\n"),
            std::string::npos)
      << whole.standardOutput;
}

// The request listings come from the schemas: server requests with their
// fields, device requests grouped by the kind of device.
TEST(MiniDazClientTest, ListsServerAndDeviceRequests) {
  ProcessResult server = Client({"request", "--list"});
  EXPECT_EQ(server.code, 0) << server.standardError;
  EXPECT_EQ(ListedFields(server.standardOutput, "GetDeviceInfo"), "device_name");
  EXPECT_EQ(ListedFields(server.standardOutput, "GetDeviceRequestReplyAddress"),
            "device_name flag requester_name?");
  EXPECT_EQ(ListedFields(server.standardOutput, "AddChannelMappings"), "mappings[]");
  EXPECT_EQ(ListedFields(server.standardOutput, "GetDeviceInfos"), "");
  EXPECT_EQ(ListedFields(server.standardOutput, "DeviceInfo"), "?") << "a record, not a request";

  ProcessResult devices = Client({"send", "--list"});
  EXPECT_EQ(devices.code, 0) << devices.standardError;
  const std::string& out = devices.standardOutput;
  // Each group holds its own requests and no other group's.
  struct Group {
    std::string title;
    std::string member;
  };
  const Group groups[] = {{"Every device:", "QuitDevice"},
                          {"(PeripheralKeyMouseSparseDevice, game controllers):", "KeyInput"},
                          {"Head pose (HeadposeSparseDevice):", "HeadposeSetPosition"},
                          {"Hand tracking (HandTrackingSparseDevice):", "ZQHandTrackingCreate"},
                          {"Input controller (InputSparseDevice):", "zq.sd.input.GetPosition"},
                          {"Eye tracking (EyeTrackingSparseDevice):", "GetLeftBlink"}};
  size_t previous = 0;
  for (const Group& group : groups) {
    const size_t title = out.find(group.title);
    ASSERT_NE(title, std::string::npos) << group.title << "\n" << out;
    EXPECT_GT(title, previous) << group.title;
    const size_t end = out.find("\n\n", title);
    EXPECT_NE(ListedFields(out.substr(title, end - title), group.member), "?") << group.title;
    previous = title;
  }
  EXPECT_EQ(ListedFields(out, "HeadposeSetPosition"), "position");
  // Requests of the hand-tracking API the device does not answer stay out.
  EXPECT_FALSE(Contains(out, "ZQHandTrackingGetData")) << out;
}

// What was mistyped is named, with the nearest names or the valid values;
// nothing is sent.
TEST(MiniDazClientTest, MistakesAreNamedWithTheNearestNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // parts of standard error
  };
  const Case cases[] = {
      {{"request", "GetDevices"},
       {"unknown server request 'GetDevices'", "GetDevicesOfType", "GetDeviceInfos",
        "minidaz request --list"}},
      {{"send", "Pad", "HeadposeSetPositon"}, {"unknown device request", "nearest: HeadposeSetPosition"}},
      {{"send", "Pad", "Getposition"}, {"zq.sd.input.GetPosition"}},
      {{"request", "GetDeviceInfo", "{position:1}"},
       {"the fields are not valid JSON (line 1, column 2", "{position:1}\n   ^"}},
      {{"request", "GetDeviceInfo", R"({"device": "x"})"},
       {R"(zq.daz.GetDeviceInfo has no field "device" (its fields: device_name))"}},
      {{"request", "GetDeviceInfo", "[1]"}, {"must be a JSON object"}},
      {{"send", "Pad", "KeyInput", R"({"state": [{"key_code": "Z", "pressed": true}]})"},
       {R"(state[0].key_code: "Z" is not a value of zq.sd.KeyCode)", "nearest: KeyCode-Z"}},
      {{"send", "Pad", "KeyInput", R"({"state": [{"key_code": "Ctrl-KeyCode-up", "pressed": true}]})"},
       {"nearest: Ctrl-KeyCode-Up"}},
      {{"send", "Pad", "HeadposeSetMode", R"({"mode": "6Dof"})"},
       {"values: ZQHeadTrackingMode_6Dof, ZQHeadTrackingMode_Unavailable"}},
      {{"keys", "KeyCode-Zz"}, {"'KeyCode-Zz' names no key; nearest: KeyCode-Z"}},
      {{"stauts", "--timeout", "100"}, {"unknown subcommand 'stauts'; nearest: status", "usage:"}},
      {{"key", "KeyCode-W"}, {"unknown subcommand 'key'; nearest: keys"}},
  };
  for (const Case& c : cases) {
    ProcessResult result = Client(c.args);
    EXPECT_EQ(result.code, 2) << c.args[0] << " " << c.args[1] << ": " << result.standardError;
    for (const std::string& part : c.expected) {
      EXPECT_TRUE(Contains(result.standardError, part)) << part << "\n" << result.standardError;
    }
  }
}

// The names `keys` takes, as the bindings write them.
TEST(MiniDazClientTest, KeysListsItsKeyNames) {
  ProcessResult list = Client({"keys", "--list"});
  EXPECT_EQ(list.code, 0) << list.standardError;
  for (const char* name : {"\n  KeyCode-Z\n", "\n  KeyCode-Up\n", "\n  KeyCode-Tab\n", "Ctrl-KeyCode-A"}) {
    EXPECT_TRUE(Contains(list.standardOutput, name)) << name << "\n" << list.standardOutput;
  }
  ProcessResult extra = Client({"keys", "--list", "KeyCode-Z"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_TRUE(Contains(extra.standardError, "keys --list takes no other arguments")) << extra.standardError;
}

// Every client subcommand that asks the server.
const std::vector<std::vector<std::string>> kServerClients = {
    {"devices"}, {"request", "GetDeviceInfos"}, {"send", "HeadposeSparseDevice", "HeadposeGetPosition"},
    {"watch"},   {"status"},                    {"keys"},
    {"keys", "KeyCode-W"}, {"publish", "ServerStoppingEvent"}, {"heartbeat", "pause"}};

// Runs every client that asks the server, each with a time-out far beyond the
// bound checked here (a client that waits for it fails): each ends with 3 at
// once and prints nothing on standard output; `check` reads what it said.
void ExpectEachClientEndsAtOnce(
    const std::function<void(const std::string& command, const std::string& said)>& check) {
  for (std::vector<std::string> args : kServerClients) {
    const std::string command = args[0] + (args.size() > 1 ? " " + args[1] : "");
    args.insert(args.end(), {"--timeout", "60000"});
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = Client(args);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(result.code, 3) << command << ": " << result.standardError;
    check(command, result.standardError);
    EXPECT_EQ(result.standardOutput, "") << command;
    EXPECT_LT(tookMs, 20000) << command << " waited for its time-out";
  }
}

// Whether nothing of this machine holds the default server port, where the
// transport goes when the registry names no single server.
bool DefaultPortFree() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(17975);
  const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return free;
}

// Without a server each client says at once that none answers, why, and
// how to start one, instead of waiting for its time-out or starting its work.
TEST(MiniDazClientTest, NoServerIsSaidAtOnceWithHowToStartOne) {
  ProcessResult servers = Client({"servers"});
  EXPECT_EQ(servers.code, 3);
  EXPECT_EQ(servers.standardOutput, "");
  EXPECT_TRUE(Contains(servers.standardError, "no server is registered; start one with `minidaz serve`"))
      << servers.standardError;

  // Every client that asks the server says it, before starting its work.
  auto expectSaidAtOnce = [&](const std::string& expected) {
    ExpectEachClientEndsAtOnce([&](const std::string& command, const std::string& said) {
      EXPECT_TRUE(Contains(said, expected)) << command << ": " << said;
      EXPECT_FALSE(Contains(said, "typed keys go to")) << command << ": " << said;
    });
  };

  // The default port, when nothing of this machine holds it.
  if (DefaultPortFree()) {
    expectSaidAtOnce(
        "no server answers at SOCKET:localhost:17975 (no server is registered; `minidaz serve` starts one)");
  }

  // A port where nothing listens, left in ZQ_DAZ_ADDRESS.
  int32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(port));
  setenv("ZQ_DAZ_ADDRESS", std::to_string(port).c_str(), 1);
  expectSaidAtOnce("no server answers at SOCKET:localhost:" + std::to_string(port) +
                   " (the address ZQ_DAZ_ADDRESS names; unset it to use the server registry)");
  unsetenv("ZQ_DAZ_ADDRESS");
}

// Two running servers and no ZQ_DAZ_ADDRESS: the transport takes neither
// and goes to the default port. Every client says so at once, with both
// addresses and the variable that chooses, and nothing calls a server dead;
// the variable set to one of them reaches it.
TEST(MiniDazClientTest, SeveralRunningServersAreNamedWithTheWayToChooseOne) {
  MiniDazProcess first({}, "firstdaz");
  MiniDazProcess second({}, "seconddaz");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const std::string firstAddress = "SOCKET:localhost:" + std::to_string(first.Port());
  const std::string secondAddress = "SOCKET:localhost:" + std::to_string(second.Port());

  ProcessResult servers = Client({"servers"});
  EXPECT_EQ(servers.code, 0) << servers.standardError;
  EXPECT_TRUE(Contains(servers.standardOutput, firstAddress) && Contains(servers.standardOutput, secondAddress))
      << servers.standardOutput;
  EXPECT_TRUE(Contains(servers.standardError,
                       "more than one server runs; without ZQ_DAZ_ADDRESS, joyrelay and the other clients go to "
                       "SOCKET:localhost:17975: set ZQ_DAZ_ADDRESS to the address of one to choose it"))
      << servers.standardError;

  if (DefaultPortFree()) {
    ExpectEachClientEndsAtOnce([&](const std::string& command, const std::string& said) {
      // The program's own warning, then which servers run and what to do.
      EXPECT_TRUE(Contains(said, "More than one DAZ is running: set ZQ_DAZ_ADDRESS to select one"))
          << command << ": " << said;
      EXPECT_TRUE(Contains(said, "more than one server runs (")) << command << ": " << said;
      EXPECT_TRUE(Contains(said, firstAddress) && Contains(said, secondAddress)) << command << ": " << said;
      EXPECT_TRUE(Contains(said, "go to SOCKET:localhost:17975, where no server answers; set ZQ_DAZ_ADDRESS to "
                                 "one of these addresses"))
          << command << ": " << said;
      EXPECT_FALSE(Contains(said, "whether the registered server runs")) << command << ": " << said;
      EXPECT_FALSE(Contains(said, "no server answers at")) << command << ": " << said;
    });
  } else {
    GTEST_LOG_(INFO) << "port 17975 is held on this machine: the clients' way there is not tried";
  }

  setenv("ZQ_DAZ_ADDRESS", secondAddress.c_str(), 1);
  ProcessResult chosen = Client({"request", "GetDeviceInfos"});
  unsetenv("ZQ_DAZ_ADDRESS");
  EXPECT_EQ(chosen.code, 0) << chosen.standardError;
  EXPECT_EQ(chosen.standardOutput, "zq.daz.GetDeviceInfos.Reply {}\n");
  EXPECT_FALSE(Contains(chosen.standardError, "more than one")) << chosen.standardError;
  EXPECT_TRUE(first.IsRunning() && second.IsRunning());
}

class MiniDazClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daz.emplace(std::vector<std::string>{"--log", dir / "requests.log"});
    ASSERT_TRUE(daz->Start());
    server = Provider()->GetRequestReplyClient(ZMQMessageManager::Get()->GetServerAddress(), "clients-test");
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }

  static AMessagePipeProvider* Provider() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  }
  std::string ServerAddress() const { return "SOCKET:localhost:" + std::to_string(daz->Port()); }
  // A device whose request address is the given one, with channels (and
  // "<name> label" for a label unless one is given).
  int32_t Register(const std::string& name, const std::string& address,
                   const std::vector<std::string>& produced, const std::vector<std::string>& observed,
                   const std::optional<std::string>& label = std::nullopt,
                   const std::string& type = "Peripheral") {
    zq::daz::RegisterSparseDevice request;
    auto* description = request.mutable_description();
    description->set_device_name(name);
    description->set_device_label(label ? *label : name + " label");
    description->set_device_type(type);
    description->set_device_application_id(0);
    description->set_shim_application_id(0);
    request.set_request_reply_address(address);
    zq::daz::RegisterSparseDevice_Reply reply;
    if (!MessageUtils::SendReceive(server, request, &reply, 5000, nullptr)) return 0;
    zq::daz::RegisterSparseDeviceChannels channels;
    channels.set_device_id(reply.device_id());
    channels.set_automap_producer_channels(false);
    for (const auto* names : {&produced, &observed}) {
      for (const std::string& channelName : *names) {
        auto* channel = channels.add_channels();
        channel->set_channel_name(channelName);
        channel->set_channel_type("Vec3");
        channel->set_default_producer(name);
        channel->set_resizable(false);
        channel->set_user_visible(true);
        channel->set_role(names == &produced ? zq::ch::ChannelRole_Producer : zq::ch::ChannelRole_Observer);
      }
    }
    zq::daz::RegisterSparseDeviceChannels_Reply ids;
    if (!MessageUtils::SendReceive(server, channels, &ids, 5000, nullptr)) return 0;
    return reply.device_id();
  }
  // The content of every logged request of the type.
  std::vector<Json::Value> Logged(const std::string& type) {
    std::vector<Json::Value> contents;
    for (const LoggedRequest& request : ReadRequestLog(dir / "requests.log")) {
      if (request.type == type) contents.push_back(request.content);
    }
    return contents;
  }

  TempDir dir;
  std::optional<MiniDazProcess> daz;
  AMessagePipeRequestReply* server = nullptr;
};

// One line per device: name, label, type, id, address, channels; a name
// that is no device is answered with the nearest devices and, for a
// channel, its device.
TEST_F(MiniDazClientServerTest, DevicesAreListedAndMissesSuggestThem) {
  ProcessResult none = Client({"devices"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.standardOutput, "");
  EXPECT_TRUE(Contains(none.standardError, "no device is registered")) << none.standardError;

  const int32_t head = Register("HeadDevice", "SOCKET:localhost:40001", {"HeadPose", "HeadState"}, {});
  const int32_t pad = Register("Pad", "SOCKET:localhost:40002", {}, {"HeadPose"});
  ASSERT_NE(head, 0);
  ASSERT_NE(pad, 0);
  ProcessResult devices = Client({"devices"});
  EXPECT_EQ(devices.code, 0) << devices.standardError;
  EXPECT_EQ(devices.standardOutput,
            "HeadDevice  label \"HeadDevice label\"  type Peripheral  id " + std::to_string(head) +
                "  address SOCKET:localhost:40001  produces HeadPose,HeadState  observes -\n"
                "Pad  label \"Pad label\"  type Peripheral  id " +
                std::to_string(pad) + "  address SOCKET:localhost:40002  produces -  observes HeadPose\n");

  ProcessResult miss = Client({"send", "HeadPose", "QuitDevice"});
  EXPECT_EQ(miss.code, 1);
  EXPECT_TRUE(Contains(miss.standardError, "'HeadPose' is a channel produced by HeadDevice"))
      << miss.standardError;
  EXPECT_TRUE(Contains(miss.standardError, "registered devices: HeadDevice, Pad")) << miss.standardError;
  miss = Client({"send", "pad", "QuitDevice"});
  EXPECT_TRUE(Contains(miss.standardError, "nearest devices: Pad")) << miss.standardError;
}

// A channel a peer named with nothing keeps its place in the lists, first
// or last, so the list says how many channels there are.
TEST_F(MiniDazClientServerTest, EmptyChannelNamesKeepTheirPlace) {
  const int32_t id = Register("Blank", "SOCKET:localhost:40001", {"", "Pose"}, {"Gaze", ""});
  ASSERT_NE(id, 0);
  ProcessResult devices = Client({"devices"});
  EXPECT_EQ(devices.code, 0) << devices.standardError;
  EXPECT_EQ(devices.standardOutput, "Blank  label \"Blank label\"  type Peripheral  id " + std::to_string(id) +
                                        "  address SOCKET:localhost:40001  produces ,Pose  observes Gaze,\n");
}

// Keys named as the bindings name them reach the device as key codes with
// their modifiers, the others false. The server stands in for the device
// here: its request log shows what came.
TEST_F(MiniDazClientServerTest, KeyNamesBecomeKeyCodesWithModifiers) {
  ProcessResult sent = Client({"send", ServerAddress(), "KeyInput",
                               R"({"state": [{"key_code": "Ctrl-Shift-KeyCode-A", "pressed": true},
                                          {"key_code": "KeyCode-Z", "pressed": false,
                                           "key_mod": {"mod_alt": true}}]})"});
  EXPECT_EQ(sent.code, 1) << sent.standardError;  // the server answers no key input
  ASSERT_EQ(Register("Keys", ServerAddress(), {}, {}) != 0, true);
  ProcessResult typed = Client({"keys", "Keys", "Super-KeyCode-Q", "--release-ms", "50"});
  EXPECT_EQ(typed.code, 0) << typed.standardError;

  std::vector<Json::Value> inputs = Logged("zq.sd.KeyInput");
  ASSERT_EQ(inputs.size(), 3u);
  auto state = [](const std::string& key, bool pressed, bool shift, bool ctrl, bool alt, bool super) {
    Json::Value value;
    value["key_code"] = key;
    value["pressed"] = pressed;
    value["key_mod"]["mod_shift"] = shift;
    value["key_mod"]["mod_ctrl"] = ctrl;
    value["key_mod"]["mod_alt"] = alt;
    value["key_mod"]["mod_super"] = super;
    return value;
  };
  EXPECT_EQ(inputs[0]["state"][0], state("KeyCode_ASCII_65", true, true, true, false, false)) << inputs[0];
  EXPECT_EQ(inputs[0]["state"][1], state("KeyCode_ASCII_90", false, false, false, true, false)) << inputs[0];
  EXPECT_EQ(inputs[1]["state"][0], state("KeyCode_ASCII_81", true, false, false, false, true)) << inputs[1];
  EXPECT_EQ(inputs[2]["state"][0], state("KeyCode_ASCII_81", false, false, false, false, true)) << inputs[2];
}

// `keys` looks for its device before it reads or sends a key: a word that
// names no device gets the nearest registered ones, and a key written
// without its prefix gets its name.
TEST_F(MiniDazClientServerTest, KeysNamesAMissingDeviceBeforeSendingAnything) {
  ASSERT_NE(Register("PeripheralKeyMouseSparseDevice", ServerAddress(), {}, {}), 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
    bool keyHint;
  };
  const Case cases[] = {
      {{"keys", "Z"},
       {"no device 'Z' is registered", "registered devices: PeripheralKeyMouseSparseDevice"},
       true},
      {{"keys", "PeripheralKeyMouse", "--status"}, {"nearest devices: PeripheralKeyMouseSparseDevice"}, false},
      {{"keys", "Pad", "KeyCode-W"}, {"no device 'Pad' is registered"}, false},
  };
  for (const Case& c : cases) {
    ProcessResult result = Client(c.args);
    EXPECT_EQ(result.code, 2) << c.args[1] << ": " << result.standardError;
    for (const std::string& part : c.said) EXPECT_TRUE(Contains(result.standardError, part)) << result.standardError;
    EXPECT_EQ(Contains(result.standardError, "a key is named as the bindings name it: KeyCode-Z"), c.keyHint)
        << result.standardError;
    EXPECT_FALSE(Contains(result.standardError, "typed keys go to")) << result.standardError;
  }
  EXPECT_TRUE(Logged("zq.sd.KeyInput").empty());
}

// A watch says what it watches, and warns about channels no device has.
TEST_F(MiniDazClientServerTest, WatchSaysWhatItWatches) {
  ASSERT_NE(Register("HeadDevice", "SOCKET:localhost:40001", {"HeadPose"}, {}), 0);
  struct Case {
    std::vector<std::string> channels;
    std::string said;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {{}, "watching every channel (hello events left out)", ""},
      {{"HeadPose", "-"}, "watching channels HeadPose, -", ""},
      {{"Headpose"},
       "watching channels Headpose",
       "no device has a channel named 'Headpose'; nearest: HeadPose"},
      {{"NoSuchChannel"},
       "watching channels NoSuchChannel",
       "no device has a channel named 'NoSuchChannel'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), c.channels.begin(), c.channels.end());
    args.insert(args.end(), {"--timeout", "200"});
    ProcessResult result = Client(args);
    EXPECT_EQ(result.code, 0) << result.standardError;
    EXPECT_TRUE(Contains(result.standardError, c.said)) << result.standardError;
    EXPECT_EQ(Contains(result.standardError, "warning"), !c.warning.empty()) << result.standardError;
    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(result.standardError, c.warning)) << result.standardError;
    }
  }

  // Fewer events than --count asks for within the time-out: said, and exit 3.
  ProcessResult shortOfCount = Client({"watch", "HeadPose", "--count", "5", "--timeout", "200"});
  EXPECT_EQ(shortOfCount.code, 3) << shortOfCount.standardError;
  EXPECT_EQ(shortOfCount.standardOutput, "");
  EXPECT_TRUE(Contains(shortOfCount.standardError,
                       "timed out after 200 ms: 0 of the 5 events wanted (--count) came (hello events do not "
                       "count without --hellos)\n"))
      << shortOfCount.standardError;
}

// Names, labels, types, addresses and channel names are what devices and
// publishers choose: every client shows them escaped (UTF-8 letters as
// written), so none can start a line of its own or drive the terminal.
TEST_F(MiniDazClientServerTest, WhatPeersNameShowsEscaped) {
  struct Case {
    std::string name, label, type, address, channel;
    std::string line;  // as `devices` shows it, id left out
  };
  const Case cases[] = {
      {"Head\nFORGED line", "Head\x1b[2J", "T\r", "SOCKET:localhost:40001\x1b[2J", "Pose\x1b[1A\r",
       "Head\\x0aFORGED line  label \"Head\\x1b[2J\"  type T\\x0d  id #  address "
       "SOCKET:localhost:40001\\x1b[2J  produces Pose\\x1b[1A\\x0d  observes -"},
      {"Zo\u00eb", "Gr\u00f6\u00dfe \u202e\xff", "Peripheral", "SOCKET:localhost:40002", "Kopf\u00fc",
       "Zo\u00eb  label \"Gr\u00f6\u00dfe \\xe2\\x80\\xae\\xff\"  type Peripheral  id #  address "
       "SOCKET:localhost:40002  produces Kopf\u00fc  observes -"},
      {"Pad\x1b]0;title\x07", "Pad", "Peripheral", "\x1b[2J:nowhere", "Hand",
       "Pad\\x1b]0;title\\x07  label \"Pad\"  type Peripheral  id #  address \\x1b[2J:nowhere  "
       "produces Hand  observes -"},
      // Invisible marks that would hide or reorder what a screen shows.
      {"Eye\u200b", "\ufeffEye\u200e", "Peripheral", "SOCKET:localhost:40003", "Gaze\u2060",
       "Eye\\xe2\\x80\\x8b  label \"\\xef\\xbb\\xbfEye\\xe2\\x80\\x8e\"  type Peripheral  id #  address "
       "SOCKET:localhost:40003  produces Gaze\\xe2\\x81\\xa0  observes -"},
  };
  std::string expected;
  std::vector<int32_t> ids;
  for (const Case& c : cases) {
    ids.push_back(Register(c.name, c.address, {c.channel}, {}, c.label, c.type));
    ASSERT_NE(ids.back(), 0) << c.line;
    std::string line = c.line;
    line.replace(line.find('#'), 1, std::to_string(ids.back()));
    expected += line + "\n";
  }
  ProcessResult devices = Client({"devices"});
  EXPECT_EQ(devices.code, 0) << devices.standardError;
  EXPECT_EQ(devices.standardOutput, expected);

  // A miss names the registered devices; an address that does not read is
  // named, as the address reader logs it.
  ProcessResult miss = Client({"send", "Nobody", "QuitDevice"});
  EXPECT_TRUE(Contains(miss.standardError,
                       "registered devices: Head\\x0aFORGED line, Zo\u00eb, Pad\\x1b]0;title\\x07, Eye\\xe2\\x80\\x8b"))
      << miss.standardError;
  ProcessResult unusable = Client({"send", cases[2].name, "QuitDevice"});
  EXPECT_EQ(unusable.code, 3);
  EXPECT_TRUE(Contains(unusable.standardError, "gave no usable address ('\\x1b[2J:nowhere')"))
      << unusable.standardError;
  EXPECT_TRUE(
      Contains(unusable.standardOutput + unusable.standardError, "Invalid MessageAddress: \\x1b[2J:nowhere"))
      << unusable.standardOutput << unusable.standardError;

  // A watch shows the channel and type names a publisher chose.
  zq::daz::CreateServerDataEventListenerAddress ask;
  ask.set_device_id(ids[0]);
  zq::daz::CreateServerDataEventListenerAddress_Reply listener;
  ASSERT_TRUE(MessageUtils::SendReceive(server, ask, &listener, 5000, nullptr));
  auto* data = dynamic_cast<ZMQMessagePipeEventSender*>(
      Provider()->GetEventSender(MessageAddress::FromString(listener.address()), "", false));
  ASSERT_NE(data, nullptr);
  zq::ch::Vec3ChannelDataEvent sample;
  sample.set_x(1);
  sample.set_y(0);
  sample.set_z(0);
  const std::string payload = sample.SerializeAsString();
  Process watch =
      ProcessFactory({MINIDAZ_PATH, "watch", "--count", "2", "--timeout", "20000"}).CaptureOutput().Spawn();
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& type : {sample.GetTypeName(), std::string("zq.ch.Forged\n0 1 zq.ch.Forged {}")}) {
      zmq::message_t frame(payload.data(), payload.size());
      data->SendEvent(type, cases[0].channel, ids[0], frame, 1000, nullptr);
    }
    return watch.Wait(20).state != ProcessResult::RUNNING;
  }));
  ProcessResult watched = watch.Wait(5000);
  EXPECT_EQ(watched.code, 0) << watched.standardError;
  const std::string prefix = "Pose\\x1b[1A\\x0d " + std::to_string(ids[0]) + " ";
  EXPECT_TRUE(
      Contains(watched.standardOutput, prefix + "zq.ch.Vec3ChannelDataEvent {\"x\":1,\"y\":0,\"z\":0}\n"))
      << watched.standardOutput;
  EXPECT_TRUE(
      Contains(watched.standardOutput, prefix + "zq.ch.Forged\\x0a0\\x201\\x20zq.ch.Forged\\x20{} \"<15 "
                                                "bytes: 0d 00 00 80 3f 15 00 00 00 00 1d 00 00 00 00>\"\n"))
      << watched.standardOutput;

  for (const ProcessResult* result : {&devices, &miss, &unusable, &watched}) {
    const std::string all = result->standardOutput + result->standardError;
    EXPECT_EQ(all.find_first_of("\r\x1b\x07"), std::string::npos) << all;
    EXPECT_FALSE(Contains(all, "\nFORGED")) << all;
    EXPECT_FALSE(Contains(all, "\n0 1 zq.ch.Forged")) << all;
  }
}

// The server's log names what a peer chose (applications, devices, their
// types) escaped as well.
TEST_F(MiniDazClientServerTest, TheServersLogShowsPeerNamesEscaped) {
  zq::daz::RegisterDeviceApplication application;
  application.set_application_name("App\nFORGED\x1b[2J");
  application.set_application_label("label");
  application.set_process_id(0);
  zq::daz::RegisterDeviceApplication_Reply registered;
  ASSERT_TRUE(MessageUtils::SendReceive(server, application, &registered, 5000, nullptr));
  const int32_t id = Register("Head\nFORGED\x1b[2J", "SOCKET:localhost:40001", {}, {}, "label", "T\x1b[31m");
  ASSERT_NE(id, 0);
  ProcessResult pruned = Client({"request", "PruneDevice", R"({"device_name": "Head\nFORGED\u001b[2J"})"});
  EXPECT_EQ(pruned.code, 0) << pruned.standardOutput << pruned.standardError;

  ProcessResult log = daz->Stop();
  const std::string& all = log.standardOutput;
  EXPECT_TRUE(Contains(all, "Application 'App\\x0aFORGED\\x1b[2J' registered as")) << all;
  EXPECT_TRUE(Contains(
      all, "Device 'Head\\x0aFORGED\\x1b[2J' of type T\\x1b[31m registered as " + std::to_string(id)))
      << all;
  EXPECT_TRUE(Contains(all, "Device 'Head\\x0aFORGED\\x1b[2J' (" + std::to_string(id) + ") left")) << all;
  EXPECT_EQ((all + log.standardError).find_first_of("\x1b"), std::string::npos) << all;
  EXPECT_FALSE(Contains(all + log.standardError, "\nFORGED")) << all;
}

}  // namespace
