/*
 * Asks the running server, or a device, single typed questions and prints the answers, and follows
 * the server's stream of events. A command first checks its arguments, then opens a
 * TransportSession, finds the server with FindServer and sends its request through AskServer or
 * Exchange. The outcome travels back as an EXIT_ code; answers and events go to standard output,
 * explanations to standard error. The pipes belong to the process-wide message manager, so they
 * are closed once per command by the session, or, in the two Check functions, by hand when the
 * check fails.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "amessagepipeprovider.h"
#include "daz.pb.h"
#include "dazrequests.pb.h"
#include "logger.h"
#include "messageutils.h"
#include "nearestnames.h"
#include "process.h"
#include "requestlisting.h"
#include "schemas.h"
#include "serverregistry.h"
#include "stringutils.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

// Names this client when it opens a request pipe, and again as the requester when it looks up a
// device's address.
const char* const kClientIdentity = "minidaz";
constexpr int64_t kDefaultTimeoutMs = 5000;
// A watch gives up on a server whose heartbeat (one a second) stays away
// this long.
constexpr auto kHeartbeatSilence = std::chrono::seconds(3);

// A time-out of zero or less counts as not given: 250 stays 250, while 0 becomes 5000.
int64_t AnswerTimeout(const ClientOptions& options) {
  return options.timeoutMs > 0 ? options.timeoutMs : kDefaultTimeoutMs;
}

// Holds a reply unparsed, as its type name and serialized bytes, because an error may come back in
// place of the type that was asked for.
struct Answer {
  std::string type;
  std::string payload;
};

AMessagePipeProvider* Provider() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
}

// Closes every pipe before exit, so nothing lingers.
struct TransportSession {
  // A command declares the session before its first pipe or received message, so those locals are
  // gone by the time Cleanup runs, whichever return is taken.
  ~TransportSession() { ZMQMessageManager::Get()->Cleanup(); }
};

bool IsErrorType(const std::string& typeName) {
  // The dot belongs to the suffix, so "zq.daz.Error" matches and "zq.daz.ServerError" does not.
  // The length test must come first: for a shorter name the subtraction would wrap around and
  // compare would throw.
  const std::string suffix = ".Error";
  return typeName.size() >= suffix.size() &&
         typeName.compare(typeName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Builds the request from the JSON fields; reports and answers false when
// the type or the fields do not fit.
bool BuildRequest(const MessageSchemas& schemas, const std::string& typeName, const std::string& json,
                  std::unique_ptr<google::protobuf::Message>& request) {
  std::string error;
  // A null result means failure, with the reason in error. The commands call this before they open
  // a session, so wrong fields cost no network traffic.
  request = schemas.JsonToMessage(typeName, json, error);
  if (!request) fprintf(stderr, "minidaz: %s\n", error.c_str());
  return request != nullptr;
}

// One request and its answer on a client pipe of the transport; the reason
// when none came ("" when answered).
std::string Ask(const MessageAddress& address, const google::protobuf::MessageLite& request, int64_t timeoutMs,
                Answer& answer) {
  // Stays silent and hands the reason back, so that Exchange can print it as it is and
  // AskServerPlainly can replace it with advice about the server.
  AMessagePipeRequestReply* pipe = Provider()->GetRequestReplyClient(address, kClientIdentity);
  if (pipe == nullptr) return "cannot open a request pipe to " + address.ToString();
  // Sending and receiving are each given the whole time-out, so one exchange can last up to about
  // twice timeoutMs.
  if (!MessageUtils::Send(pipe, request, timeoutMs, nullptr))
    return "cannot send " + request.GetTypeName() + " to " + address.ToString();
  std::unique_ptr<AMessage> reply(pipe->ReceiveNext(timeoutMs, nullptr));
  // The cast gives null both when nothing arrived in time and when the message is of another
  // class; both count as no answer.
  auto* zmqReply = dynamic_cast<ZMQMessage*>(reply.get());
  if (zmqReply == nullptr) {
    return "no answer to " + request.GetTypeName() + " from " + address.ToString() + " within " +
           std::to_string(timeoutMs) + " ms";
  }
  answer.type = zmqReply->GetTypeName();
  // The bytes are copied because the reply is destroyed when the function returns.
  answer.payload = zmqReply->Payload().to_string();
  return "";
}

int Exchange(const MessageAddress& address, const google::protobuf::MessageLite& request, int64_t timeoutMs,
             Answer& answer) {
  const std::string failure = Ask(address, request, timeoutMs, answer);
  if (failure.empty()) return EXIT_ANSWERED;
  // The address may be one a peer gave.
  fprintf(stderr, "minidaz: %s\n", LoggedText(failure).c_str());
  return EXIT_NO_ANSWER;
}

int PrintAnswer(const MessageSchemas& schemas, const Answer& answer) {
  // An error answer is printed to standard output like any other; scripts tell it apart by the
  // exit code.
  printf("%s %s\n", ShownTypeName(answer.type).c_str(),
         schemas.DescribePayload(answer.type, answer.payload).c_str());
  fflush(stdout);
  return IsErrorType(answer.type) ? EXIT_ERROR_ANSWER : EXIT_ANSWERED;
}

// The registered servers whose process runs, counted as the transport
// counts them when it chooses one.
std::vector<ServerDescriptor> RunningServers(std::vector<ServerDescriptor> servers) {
  // Works on a copy, so the caller's list keeps the entries of dead processes. ReportNoServer
  // needs them to tell an empty registry from a registered server that has stopped.
  servers.erase(std::remove_if(servers.begin(), servers.end(),
                               [](const ServerDescriptor& server) { return !Process(server.pid).IsRunning(); }),
                servers.end());
  return servers;
}

// With more than one server running and no ZQ_DAZ_ADDRESS, the transport
// (joyrelay's and these clients') takes none of them but goes to the
// default address: say so, with the addresses to choose from, and whether a
// server answers there. Said once per process, however often it asks.
void ReportSeveralServers(const std::vector<ServerDescriptor>& running, const MessageAddress& address,
                          bool answers) {
  static bool told = false;  // main thread only: the clients look for the server there
  if (told) return;
  told = true;
  std::vector<std::string> shown;
  for (const ServerDescriptor& server : running) shown.push_back(PrintableText(server.address.ToString(), 256));
  const std::string addresses = Join(shown, ", ");
  const std::string there = address.ToString();
  // Both texts take the same two arguments in the same order, the list of addresses and then the
  // address in use; a change to one text must keep that order.
  fprintf(stderr,
          answers ? "minidaz: more than one server runs (%s); without ZQ_DAZ_ADDRESS, joyrelay and minidaz use "
                    "the server at %s; set ZQ_DAZ_ADDRESS to one of these addresses to choose\n"
                  : "minidaz: more than one server runs (%s); without ZQ_DAZ_ADDRESS, joyrelay and minidaz go to "
                    "%s, where no server answers; set ZQ_DAZ_ADDRESS to one of these addresses\n",
          addresses.c_str(), there.c_str());
  fflush(stderr);
}

// Why nobody answers at the address the clients chose, and what to do.
void ReportNoServer(const MessageAddress& address) {
  std::string why;
  // An address set by the user comes first: the registry played no part in the choice then, so
  // advice about it would mislead.
  if (ServerRegistry::GetUserServerAddress().type != MessageAddress::NONE) {
    why = "the address ZQ_DAZ_ADDRESS names; unset it to use the server registry";
  } else {
    std::vector<ServerDescriptor> servers;
    ServerRegistry::Get().GetServers(servers, 1000);
    const std::vector<ServerDescriptor> running = RunningServers(servers);
    // With several servers running, the address tried was the default one and not one picked from
    // the registry, so the longer explanation takes the place of the usual line.
    if (running.size() > 1) {
      ReportSeveralServers(running, address, false);
      return;
    }
    why = servers.empty() ? "no server is registered; `minidaz serve` starts one"
                          : "`minidaz servers` shows whether the registered server runs";
  }
  fprintf(stderr, "minidaz: no server answers at %s (%s)\n", address.ToString().c_str(), why.c_str());
}

// Whether this machine refuses a TCP connection to the address: then no
// server listens there, and waiting the whole time-out for its answer
// would tell the user nothing more. Anything else (another host, an
// accepted or slow connection) is left to the exchange itself.
bool NothingListensAt(const MessageAddress& address) {
  const int32_t port = address.GetPort();
  // False means "not known to be refused", so an address without a usable port goes on to the
  // ordinary exchange and its time-out.
  if (port <= 0 || port > 65535) return false;
  // Cutting at the last colon turns "localhost:5555" into "localhost". Other hosts are not probed.
  const std::string host = address.address.substr(0, address.address.rfind(':'));
  if (host != "localhost" && host != "127.0.0.1") return false;
  // The socket does not block, so connect returns at once and the wait is bounded by the poll
  // below.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool refused = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    // A refusal can show up in two ways: directly from connect, or later, once a connection in
    // progress has been decided.
    if (errno == ECONNREFUSED) {
      refused = true;
    } else if (errno == EINPROGRESS) {
      pollfd writable{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      // A socket becomes writable when its connection fails as well as when it succeeds, so
      // SO_ERROR has to be read to know which. If poll sees nothing within one second, the answer
      // stays "not refused".
      refused = poll(&writable, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == ECONNREFUSED;
    }
  }
  close(fd);
  return refused;
}

}  // namespace

// Peers choose their names, labels, addresses and type names: on a
// terminal they show escaped (names with their letters as written).
std::string ShownTypeName(const std::string& typeName) {
  return PrintableText(typeName, kShownTypeNameLength);
}

// Works in a fixed order: read the registry, let the transport choose the address, probe that
// address, and then mention other running servers. Reading the registry first lets a lock held by
// another process be reported as such, instead of showing up later as a missing server. The
// address is filled in before the probe, so it is set even when the probe fails.
int FindServer(int64_t timeoutMs, MessageAddress& address) {
  std::vector<ServerDescriptor> servers;
  if (ServerRegistry::GetUserServerAddress().type == MessageAddress::NONE) {
    bool timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    // The limit is clamped before it is narrowed to 32 bits: 5000000000 ms becomes 4294967295,
    // where a plain cast would wrap to 705032704.
    ServerRegistry::Get().GetServers(servers, static_cast<uint32_t>(std::min<int64_t>(timeoutMs, UINT32_MAX)),
                                     &timedOut);
    if (timedOut) {
      // The time really waited, so a caller can judge the wait apart from
      // how long this process took to start.
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      fprintf(
          stderr,
          "minidaz: the server registry is locked by another process (waited %lld ms); set ZQ_DAZ_ADDRESS "
          "to reach a server without it\n",
          static_cast<long long>(waited.count()));
      return EXIT_NO_ANSWER;
    }
  }
  address = ZMQMessageManager::Get()->GetServerAddress();
  if (NothingListensAt(address)) {
    ReportNoServer(address);
    return EXIT_NO_ANSWER;
  }
  // The list is empty when the user set an address, so the note about several servers cannot
  // appear in that case.
  const std::vector<ServerDescriptor> running = RunningServers(servers);
  if (running.size() > 1) ReportSeveralServers(running, address, true);
  return EXIT_ANSWERED;
}

namespace {

// A typed exchange with the server: EXIT_ANSWERED with the reply filled, or
// the exit code of what went wrong (an error answer is printed).
template <typename Request, typename Reply>
int AskServer(const MessageSchemas& schemas, const Request& request, Reply& reply, int64_t timeoutMs) {
  MessageAddress server;
  // FindServer has already explained its failure, so the code is passed on without another
  // message.
  int found = FindServer(timeoutMs, server);
  if (found != EXIT_ANSWERED) return found;
  Answer answer;
  int result = Exchange(server, request, timeoutMs, answer);
  if (result != EXIT_ANSWERED) return result;
  // The type name is compared before parsing, because protobuf can often parse the bytes of a
  // different message without an error. A reply of the right type that fails to parse is treated
  // like a refusal.
  if (answer.type == reply.GetTypeName() && reply.ParseFromString(answer.payload)) return EXIT_ANSWERED;
  fprintf(stderr, "minidaz: the server refused %s:\n", request.GetTypeName().c_str());
  // The heading goes to standard error and the answer to standard output; flushing here keeps them
  // in order when both reach the same terminal.
  fflush(stderr);
  PrintAnswer(schemas, answer);
  return EXIT_ERROR_ANSWER;
}

// After a miss: the registered devices closest to the name, and the device
// whose channel it names, on standard error.
void SuggestDevices(const zq::daz::GetDeviceInfos_Reply& infos, const std::string& name) {
  // One pass collects the names for the search and catches the common slip of giving a channel
  // where a device is wanted; every producer of that channel gets its own line.
  std::vector<std::string> names;
  for (const auto& info : infos.device_infos()) {
    names.push_back(info.device_name());
    const auto& produced = info.producer_channels();
    if (std::find(produced.begin(), produced.end(), name) != produced.end()) {
      fprintf(stderr, "minidaz: '%s' is a channel produced by %s\n", name.c_str(),
              LoggedText(info.device_name()).c_str());
    }
  }
  const std::vector<std::string> nearest = NearestNames(name, names);
  // There are three cases: nothing registered, nothing similar and so the whole list, or the
  // similar names alone. The temporary strings behind c_str() live until the fprintf statement
  // ends, so the pointers stay valid during the call.
  fprintf(stderr, "minidaz: %s (`minidaz devices` lists them)\n",
          names.empty()     ? "no device is registered"
          : nearest.empty() ? ("registered devices: " + JoinNames(names)).c_str()
                            : ("nearest devices: " + JoinNames(nearest)).c_str());
}

// Fetches the device list first. If that fails, AskServer has already said why, and the
// suggestions are dropped.
void SuggestDevices(const MessageSchemas& schemas, const std::string& name, int64_t timeoutMs) {
  zq::daz::GetDeviceInfos_Reply infos;
  if (AskServer(schemas, zq::daz::GetDeviceInfos(), infos, timeoutMs) != EXIT_ANSWERED) return;
  SuggestDevices(infos, name);
}

// A request to the server that must be answered by the expected reply:
// EXIT_ANSWERED, or the exit code after saying why not.
template <typename Request, typename Reply>
int AskServerPlainly(const Request& request, Reply& reply, int64_t timeoutMs, MessageAddress* asked = nullptr) {
  // Differs from AskServer in what the user reads: silence leads to the advice of ReportNoServer,
  // and an unexpected answer is named by its type without its content.
  MessageAddress server;
  const int found = FindServer(timeoutMs, server);
  if (found != EXIT_ANSWERED) return found;
  // Set before the question is sent, so the caller learns the address even if nobody answers
  // there; it stays untouched when FindServer fails.
  if (asked != nullptr) *asked = server;
  Answer answer;
  if (!Ask(server, request, timeoutMs, answer).empty()) {
    ReportNoServer(server);
    return EXIT_NO_ANSWER;
  }
  if (answer.type == reply.GetTypeName() && reply.ParseFromString(answer.payload)) return EXIT_ANSWERED;
  fprintf(stderr, "minidaz: the server at %s answered %s with %s\n", server.ToString().c_str(),
          request.GetTypeName().c_str(), ShownTypeName(answer.type).c_str());
  return EXIT_ERROR_ANSWER;
}

}  // namespace

int RunDevices(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
               const ClientOptions& options) {
  if (!arguments.empty()) {
    fprintf(stderr, "usage: minidaz devices [--timeout MS]\n");
    return EXIT_BAD_INPUT;
  }
  TransportSession session;
  zq::daz::GetDeviceInfos_Reply infos;
  int asked = AskServer(schemas, zq::daz::GetDeviceInfos(), infos, AnswerTimeout(options));
  if (asked != EXIT_ANSWERED) return asked;
  // No devices is a valid result: the note goes to standard error, standard output stays empty and
  // the exit code reports success.
  if (infos.device_infos_size() == 0) {
    fprintf(stderr, "minidaz: no device is registered with the server\n");
    return EXIT_ANSWERED;
  }
  for (const auto& info : infos.device_infos()) {
    // The device list carries no addresses, so each device costs one more exchange, with its own
    // search for the server and its own time-out.
    zq::daz::GetDeviceRequestReplyAddress lookup;
    lookup.set_device_name(info.device_name());
    lookup.set_flag(false);
    lookup.set_requester_name(kClientIdentity);
    zq::daz::GetDeviceRequestReplyAddress_Reply address;
    // A device that left meanwhile shows without its address.
    if (AskServer(schemas, lookup, address, AnswerTimeout(options)) != EXIT_ANSWERED)
      address.set_address("-");
    // An empty list prints as "-", so every line keeps the same fields; names are joined by a
    // comma without a space.
    auto list = [](const google::protobuf::RepeatedPtrField<std::string>& channels) {
      return channels.empty() ? std::string("-")
                              : JoinNames(std::vector<std::string>(channels.begin(), channels.end()), ",");
    };
    printf("%s  label \"%s\"  type %s  id %d  address %s  produces %s  observes %s\n",
           LoggedText(info.device_name()).c_str(), LoggedText(info.device_label()).c_str(),
           LoggedText(info.device_type()).c_str(), info.device_id(), LoggedText(address.address()).c_str(),
           list(info.producer_channels()).c_str(), list(info.observer_channels()).c_str());
  }
  fflush(stdout);
  return EXIT_ANSWERED;
}

int RunRequest(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
               const ClientOptions& options) {
  if (arguments.empty() || arguments.size() > 2) {
    fprintf(stderr, "usage: minidaz request <server request type> [fields as JSON]\n");
    return EXIT_BAD_INPUT;
  }
  std::string typeName, error;
  // The type is checked before the session opens, so a misspelt name is reported even when no
  // server runs.
  if (!ResolveServerRequest(schemas, arguments[0], typeName, error)) {
    fprintf(stderr, "minidaz: %s\n", error.c_str());
    return EXIT_BAD_INPUT;
  }
  std::unique_ptr<google::protobuf::Message> request;
  // Leaving the JSON out means "{}", a request in which no field is set.
  if (!BuildRequest(schemas, typeName, arguments.size() > 1 ? arguments[1] : "{}", request))
    return EXIT_BAD_INPUT;
  TransportSession session;
  MessageAddress server;
  int found = FindServer(AnswerTimeout(options), server);
  if (found != EXIT_ANSWERED) return found;
  Answer answer;
  int result = Exchange(server, *request, AnswerTimeout(options), answer);
  // Exchange reports its own failures, so its code is returned as it is; otherwise the kind of
  // answer decides the exit code.
  return result == EXIT_ANSWERED ? PrintAnswer(schemas, answer) : result;
}

int RunSend(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
            const ClientOptions& options) {
  if (arguments.size() < 2 || arguments.size() > 3) {
    fprintf(stderr,
            "usage: minidaz send <device name or request/reply address> <request type> [fields as JSON]\n");
    return EXIT_BAD_INPUT;
  }
  std::string typeName, error;
  if (!ResolveDeviceRequest(schemas, arguments[1], typeName, error)) {
    fprintf(stderr, "minidaz: %s\n", error.c_str());
    return EXIT_BAD_INPUT;
  }
  std::unique_ptr<google::protobuf::Message> request;
  if (!BuildRequest(schemas, typeName, arguments.size() > 2 ? arguments[2] : "{}", request))
    return EXIT_BAD_INPUT;
  TransportSession session;
  // The first argument is tried as an address before it is taken as a name, so a text that parses
  // as an address goes straight to the device without asking the server.
  MessageAddress device = MessageAddress::FromString(arguments[0]);
  if (device.IsEmpty()) {
    zq::daz::GetDeviceRequestReplyAddress lookup;
    lookup.set_device_name(arguments[0]);
    lookup.set_flag(false);
    lookup.set_requester_name(kClientIdentity);
    zq::daz::GetDeviceRequestReplyAddress_Reply reply;
    int looked = AskServer(schemas, lookup, reply, AnswerTimeout(options));
    // Suggestions need a second exchange, so they are made just when the server replied with an
    // error; after silence they would mean another wait for nothing.
    if (looked == EXIT_ERROR_ANSWER) SuggestDevices(schemas, arguments[0], AnswerTimeout(options));
    if (looked != EXIT_ANSWERED) return looked;
    device = MessageAddress::FromString(reply.address());
    // The server's reply is parsed again here, and an address that cannot be used ends the command
    // before a pipe is opened.
    if (device.IsEmpty()) {
      fprintf(stderr, "minidaz: device '%s' gave no usable address ('%s')\n",
              LoggedText(arguments[0]).c_str(), LoggedText(reply.address()).c_str());
      return EXIT_NO_ANSWER;
    }
  }
  Answer answer;
  // From here the request goes to the device itself; the server was needed for the address alone.
  int result = Exchange(device, *request, AnswerTimeout(options), answer);
  return result == EXIT_ANSWERED ? PrintAnswer(schemas, answer) : result;
}

namespace {

// Says on standard error what the watch shows, and warns about channel
// names that no device or catalog entry has (they may still come).
void AnnounceWatch(const MessageSchemas& schemas, const std::vector<std::string>& channels,
                   const ClientOptions& options, const std::string& address, int64_t timeoutMs) {
  zq::daz::GetChannelInfos_Reply infos;
  std::vector<std::string> known;
  // The catalog is fetched just when channels were named. If that fails, the warnings are left out
  // and the watch goes on.
  if (!channels.empty() &&
      AskServer(schemas, zq::daz::GetChannelInfos(), infos, timeoutMs) == EXIT_ANSWERED) {
    for (const auto& info : infos.channel_infos()) known.push_back(info.channel_name());
    for (const std::string& channel : channels) {
      // "-" selects events that have no channel, so it is accepted without being looked up among
      // the known names.
      if (channel == "-" || std::find(known.begin(), known.end(), channel) != known.end()) continue;
      const std::vector<std::string> nearest = NearestNames(channel, known);
      fprintf(stderr, "minidaz: warning: no device has a channel named '%s'%s\n", channel.c_str(),
              nearest.empty() ? "" : ("; nearest: " + JoinNames(nearest)).c_str());
    }
  }
  std::string what = channels.empty() ? std::string("every channel") : "channels " + JoinNames(channels);
  if (!options.hellos) what += " (hello events left out)";
  // The hint about Ctrl-C appears when no time-out was given, since the watch then has no time
  // limit of its own.
  fprintf(stderr, "minidaz: watching %s at %s%s\n", what.c_str(), LoggedText(address).c_str(),
          options.timeoutMs > 0 ? "" : "; Ctrl-C ends");
  fflush(stderr);
}

}  // namespace

int RunWatch(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
             const ClientOptions& options) {
  TransportSession session;
  // The time-out of a watch may be long, but its opening questions wait five seconds at most:
  // 60000 gives 5000 here, while 2000 stays 2000.
  const int64_t askTimeoutMs =
      options.timeoutMs > 0 ? std::min(options.timeoutMs, kDefaultTimeoutMs) : kDefaultTimeoutMs;
  zq::daz::GetServerDataEventBroadcastAddress ask;
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  int asked = AskServer(schemas, ask, reply, askTimeoutMs);
  if (asked != EXIT_ANSWERED) return asked;
  // The heartbeat tells whether the server is still there.
  zq::daz::GetServerHeartbeatEventAddress askHeartbeat;
  zq::daz::GetServerHeartbeatEventAddress_Reply heartbeatReply;
  asked = AskServer(schemas, askHeartbeat, heartbeatReply, askTimeoutMs);
  if (asked != EXIT_ANSWERED) return asked;
  MessageAddress heartbeatAddress = MessageAddress::FromString(heartbeatReply.address());
  AMessagePipeEventListener* heartbeats =
      heartbeatAddress.IsEmpty() ? nullptr
                                 : Provider()->GetEventListener(heartbeatAddress, "minidaz.heartbeat", true);
  if (heartbeats == nullptr) {
    fprintf(stderr, "minidaz: cannot listen on the heartbeat address '%s'\n",
            LoggedText(heartbeatReply.address()).c_str());
    return EXIT_NO_ANSWER;
  }
  // Heartbeats arrive on a listener of their own, so they can be checked separately from the data
  // events and do not count towards --count.
  heartbeats->Subscribe(zq::daz::ServerHeartbeat().GetTypeName());
  MessageAddress address = MessageAddress::FromString(reply.address());
  AMessagePipeEventListener* listener =
      address.IsEmpty() ? nullptr : Provider()->GetEventListener(address, "minidaz.watch", true);
  if (listener == nullptr) {
    fprintf(stderr, "minidaz: cannot listen on the data broadcast address '%s'\n",
            LoggedText(reply.address()).c_str());
    return EXIT_NO_ANSWER;
  }
  // The subscription is made before the announcement, so the "watching" line does not appear ahead
  // of it.
  listener->Subscribe("");
  AnnounceWatch(schemas, arguments, options, reply.address(), askTimeoutMs);

  const std::string helloType = "zq.ch.HelloDataEvent";
  using Clock = std::chrono::steady_clock;
  // The time-out ends the watch; with --count, falling short of it fails.
  const bool limited = options.count > 0;
  // The latest possible time stands for "no deadline" and is tested for before any arithmetic. The
  // clock starts after the opening questions, so the command as a whole can run longer than the
  // time-out.
  const Clock::time_point deadline = options.timeoutMs > 0
                                         ? Clock::now() + std::chrono::milliseconds(options.timeoutMs)
                                         : Clock::time_point::max();
  int64_t shown = 0;
  // Starting from now gives the server the full period of silence to send its first heartbeat.
  Clock::time_point lastHeartbeat = Clock::now();
  // Each round first takes in the heartbeats without waiting, then checks for silence and for the
  // deadline, and at last waits for a single event. Without --count the loop ends through one of
  // the returns inside it.
  while (!limited || shown < options.count) {
    while (std::unique_ptr<AMessage>(heartbeats->ReceiveNext(0, nullptr))) lastHeartbeat = Clock::now();
    // Queued heartbeats are read just before this test, so a slow round in this process is not
    // mistaken for a silent server.
    if (Clock::now() - lastHeartbeat > kHeartbeatSilence) {
      fprintf(stderr, "minidaz: no heartbeat from the server for %lld s: it has stopped or hangs\n",
              static_cast<long long>(kHeartbeatSilence.count()));
      return EXIT_NO_ANSWER;
    }
    // The wait for an event is kept to half a second so that silence and the deadline are looked
    // at regularly, even when no event comes.
    int64_t waitMs = 500;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Running out of time fails when a number of events was asked for: with --count 10 and 7
      // shown, the message says 7 of 10. Without a count, the same moment is the normal end of the
      // watch.
      if (left <= 0 && limited) {
        fprintf(stderr, "minidaz: timed out after %lld ms: %lld of the %lld events wanted (--count) came%s\n",
                static_cast<long long>(options.timeoutMs), static_cast<long long>(shown),
                static_cast<long long>(options.count),
                options.hellos ? "" : " (hello events do not count without --hellos)");
        return EXIT_NO_ANSWER;
      }
      if (left <= 0) return EXIT_ANSWERED;
      // Near the deadline the wait shrinks with the time left: with 120 ms to go it waits 120 and
      // not 500.
      waitMs = std::min<int64_t>(waitMs, left);
    }
    bool timedOut = false;
    std::unique_ptr<AMessage> message(listener->ReceiveNext(waitMs, &timedOut));
    auto* event = dynamic_cast<ZMQChannelMessage*>(message.get());
    // Null covers both a wait that ran out and a message that is not a channel message; either way
    // the next round checks the heartbeat and the deadline again.
    if (event == nullptr) continue;
    const std::string type = event->GetTypeName();
    // Events without a channel (shared memory changes) show, and are chosen, as "-".
    const std::string channel = event->GetChannelName().empty() ? "-" : event->GetChannelName();
    // Events skipped here or by the channel filter below do not raise shown, so --count counts
    // printed lines.
    if (type == helloType && !options.hellos) continue;
    if (!arguments.empty() && std::find(arguments.begin(), arguments.end(), channel) == arguments.end())
      continue;
    const std::string json = schemas.DescribePayload(type, event->Payload().to_string());
    // Whoever publishes chooses the channel and the type.
    printf("%s %d %s %s\n", LoggedText(channel).c_str(), event->GetDeviceId(), ShownTypeName(type).c_str(),
           json.c_str());
    // Flushed after every event, so a program reading through a pipe sees each line as it comes
    // and not once a buffer fills.
    fflush(stdout);
    ++shown;
  }
  return EXIT_ANSWERED;
}

int CheckServerAnswers(const ClientOptions& options) {
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  // The content of the reply is not used; what matters is that it came and had the right type. A
  // longer time-out is capped at five seconds. On success the pipes stay open and closing them is
  // left to the caller.
  const int result = AskServerPlainly(zq::daz::GetServerDataEventBroadcastAddress(), reply,
                                      std::min(AnswerTimeout(options), kDefaultTimeoutMs));
  // Nothing stays open for the caller to close.
  if (result != EXIT_ANSWERED) ZMQMessageManager::Get()->Cleanup();
  return result;
}

// On success it returns from inside the loop and leaves the transport open for the caller; every
// other outcome reaches the Cleanup at the end. Unlike CheckServerAnswers, it uses a given
// time-out uncapped.
int CheckDeviceRegistered(const std::string& name, int64_t timeoutMs, MessageAddress* server) {
  zq::daz::GetDeviceInfos_Reply infos;
  int result =
      AskServerPlainly(zq::daz::GetDeviceInfos(), infos, timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs, server);
  if (result == EXIT_ANSWERED) {
    for (const auto& info : infos.device_infos()) {
      if (info.device_name() == name) return EXIT_ANSWERED;
    }
    fprintf(stderr, "minidaz: no device '%s' is registered with the server\n", name.c_str());
    SuggestDevices(infos, name);
    // The server works but the name is wrong, which counts as bad input. Changing the result here
    // also makes the test below close the pipes.
    result = EXIT_BAD_INPUT;
  }
  if (result != EXIT_ANSWERED) ZMQMessageManager::Get()->Cleanup();
  return result;
}
