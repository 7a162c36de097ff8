// minidaz: a small stand-in server for tests and local runs, and clients
// that talk to it and to the devices registered with it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients.h"
#include "control.h"
#include "keys.h"
#include "logger.h"
#include "keyinputnames.h"
#include "minidazhelp.h"
#include "nearestnames.h"
#include "registeredservers.h"
#include "requestlisting.h"
#include "runstatusview.h"
#include "schemas.h"
#include "server.h"
#include "startended.h"

namespace {

// Returns the exit code as well, so callers can end with it in one statement.
int Usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "minidaz: %s\n", problem.c_str());
  fputs(kMinidazUsage, stderr);
  return EXIT_BAD_INPUT;
}

// stoll throws when there are no digits or the value overflows, and stops at the first other
// character; comparing the used length rejects "80x". On failure out keeps its value.
bool ParseNumber(const std::string& text, int64_t minimum, int64_t maximum, int64_t& out) {
  try {
    size_t used = 0;
    long long value = std::stoll(text, &used);
    if (used != text.size() || value < minimum || value > maximum) return false;
    out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One set of options for all subcommands. ParseArguments accepts only those that fit the command,
// so the other fields keep their defaults.
struct Arguments {
  ServeOptions serve;
  ClientOptions client;
  std::string protoDir;
  bool verbose = false;
  bool quiet = false;
  bool help = false;
  bool list = false;  // request, send: list the request types; keys: the key names
  StartFacts start;   // start-ended
  std::string startLog;
  int64_t startWidth = 80;
  // Tells a given status of 0 from one that was left out.
  bool startStatusGiven = false;
  std::vector<std::string> positional;
};

// Options may stand anywhere after the subcommand; "--" ends them.
bool ParseArguments(const std::string& command, int argc, char** argv, Arguments& out, std::string& problem) {
  const bool serving = command == "serve";
  bool optionsEnded = false;
  // argv[1] is the subcommand, so the options start at 2.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is an argument, but "-5" is taken for an option and must stand after "--". Option
    // values do not pass this test, so "--device-id -5" works.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Moves i past the value so that the loop does not read it again. The next argument is taken
    // as it stands, even when it starts with a dash.
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) {
        problem = arg + " needs a value";
        return false;
      }
      target = argv[++i];
      return true;
    };
    // On failure the target is left alone and problem names the allowed range; the check of ok at
    // the end of the loop then stops the parsing.
    auto number = [&](int64_t minimum, int64_t maximum, int64_t& target) {
      std::string text;
      if (!value(text)) return false;
      if (!ParseNumber(text, minimum, maximum, target)) {
        problem = arg + ": '" + text + "' is not a number from " + std::to_string(minimum) + " to " +
                  std::to_string(maximum);
        return false;
      }
      return true;
    };
    int64_t n = 0;
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after this, and main looks at the flag even when a later option fails.
      out.help = true;
    } else if ((command == "request" || command == "send" || command == "keys") && arg == "--list") {
      out.list = true;
    } else if (arg == "--proto-dir") {
      ok = value(out.protoDir);
    } else if (arg == "-v" || arg == "--verbose") {
      out.verbose = true;
    } else if (serving && (arg == "-q" || arg == "--quiet")) {
      out.quiet = true;
    } else if (serving && arg == "--name") {
      ok = value(out.serve.name);
      // Tested only when a value was there, so that the message about a missing value is not
      // overwritten.
      if (ok && (out.serve.name.empty() || out.serve.name.find_first_of("\t\n") != std::string::npos)) {
        problem = "--name must be a non-empty name without tabs or line breaks";
        ok = false;
      }
    } else if (serving && arg == "--port") {
      ok = number(0, 65535, n);  // 0: a free port
      out.serve.port = static_cast<int32_t>(n);
    } else if (serving && arg == "--catalog") {
      ok = value(out.serve.catalogPath);
    } else if (serving && arg == "--script") {
      ok = value(out.serve.scriptPath);
    } else if (serving && arg == "--log") {
      ok = value(out.serve.logPath);
    } else if (serving && arg == "--stats") {
      out.serve.statsEnabled = true;
    } else if (serving && arg == "--max-pending-listeners") {
      ok = number(1, 100000, out.serve.maxPendingListeners);
    } else if (serving && arg == "--listener-timeout") {
      ok = number(1, INT32_MAX, out.serve.listenerTimeoutMs);
    } else if (serving && arg == "--ping-timeout") {
      ok = number(1, 600000, out.serve.pingTimeoutMs);
    } else if (serving && arg == "--max-sockets") {
      ok = number(16, 65535, out.serve.maxSockets);
    } else if (!serving && arg == "--timeout") {
      ok = number(1, INT32_MAX, out.client.timeoutMs);
    } else if (command == "watch" && arg == "--hellos") {
      out.client.hellos = true;
    } else if (command == "watch" && arg == "--count") {
      ok = number(1, INT32_MAX, out.client.count);
    } else if (command == "keys" && arg == "--release-ms") {
      ok = number(50, 10000, out.client.releaseMs);
    } else if (command == "keys" && arg == "--status") {
      out.client.status = true;
    } else if (command == "keys" && arg == "--while-pid") {
      ok = number(1, INT32_MAX, n);
      // The option may be repeated, each time adding one process. A failed number adds a 0 here,
      // but the parse then fails and main does not use the list.
      out.client.whilePids.push_back(n);
    } else if (command == "start-ended" && arg == "--status") {
      ok = number(0, 255, n);
      out.start.status = static_cast<int>(n);
      out.startStatusGiven = true;
    } else if (command == "start-ended" && arg == "--log") {
      ok = value(out.startLog);
    } else if (command == "start-ended" && arg == "--init-awaited") {
      out.start.initAwaited = true;
    } else if (command == "start-ended" && arg == "--registered") {
      out.start.registered = true;
    } else if (command == "start-ended" && arg == "--seconds") {
      ok = number(0, INT64_MAX, out.start.seconds);
    } else if (command == "start-ended" && arg == "--last-error") {
      out.start.lastErrorOnly = true;
    } else if (command == "start-ended" && arg == "--width") {
      // The lower bound of 20 also rules out negative values, so main can cast the width to
      // size_t.
      ok = number(20, 1000, out.startWidth);
    } else if (command == "publish" && arg == "--device-id") {
      ok = number(INT32_MIN, INT32_MAX, out.client.deviceId);
    } else {
      // Options of another subcommand end up here too: "keys --count 3" is an unknown option for
      // keys.
      problem = "unknown option " + arg + " for " + command + " (minidaz " + command + " --help shows them)";
      return false;
    }
    if (!ok) return false;
  }
  if ((serving || command == "start-ended") && !out.positional.empty()) {
    problem = command + " takes no arguments besides options ('" + out.positional[0] + "')";
    return false;
  }
  // Can only be judged once all options are read, as they may come in any order.
  if (command == "start-ended" && (!out.startStatusGiven || out.startLog.empty())) {
    problem = "start-ended needs --status and --log";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a subcommand the usage goes to standard error with a failing exit code; when asked
  // for, it goes to standard output with 0.
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    if (command == "help" && argc > 2) {
      const char* help = SubcommandHelp(argv[2]);
      if (help == nullptr) return Usage("no help for '" + std::string(argv[2]) + "': no such subcommand");
      fputs(help, stdout);
      return 0;
    }
    fputs(kMinidazUsage, stdout);
    return 0;
  }
  // From here on SubcommandHelp(command) is not null, and the calls below print it without testing
  // again.
  if (SubcommandHelp(command) == nullptr) {
    const std::vector<std::string> nearest = NearestNames(command, SubcommandNames());
    return Usage("unknown subcommand '" + command + "'" +
                 (nearest.empty() ? std::string() : "; nearest: " + JoinNames(nearest)));
  }
  if (command == "serve") {
    // Every thread started from here on inherits the mask; the server reads
    // the signals from a descriptor in its loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Only serve blocks these signals. The keys command relies on its own handlers, which a
    // blocked signal would not reach.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  // Writing to a pipe or socket whose reader has gone now fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  Arguments arguments;
  std::string problem;
  if (!ParseArguments(command, argc, argv, arguments, problem)) {
    // Help asked for before the faulty option still wins: "keys --help --bogus" prints the help,
    // while "keys --bogus --help" stops at the first problem. In the same way "start-ended --help"
    // works without its required options.
    if (!arguments.help) {
      fprintf(stderr, "minidaz: %s\n%s", problem.c_str(), SubcommandHelp(command));
      return EXIT_BAD_INPUT;
    }
  }
  // Answered before the schemas load, so help works without a schema directory.
  if (arguments.help) {
    fputs(SubcommandHelp(command), stdout);
    return 0;
  }
  // Reads a log, needs no schemas.
  if (command == "start-ended")
    return RunStartEnded(arguments.start, arguments.startLog, static_cast<size_t>(arguments.startWidth));

  // Clients keep standard output for answers.
  Logger::Get()->SetLevel(arguments.verbose                        ? LOG_LEVEL_VERBOSE
                          : command == "serve" && !arguments.quiet ? LOG_LEVEL_INFO
                                                                   : LOG_LEVEL_WARNING);

  // Declared in main, so it outlives the server and every client call that is handed it.
  MessageSchemas schemas;
  std::string schemaErrors;
  const std::string protoDir = MessageSchemas::ChooseDirectory(arguments.protoDir);
  // False ends the program for every command that gets this far, keys included. Errors along with
  // true mean that only some files failed, which is just a warning.
  if (!schemas.Load(protoDir, schemaErrors)) {
    fprintf(stderr, "minidaz: %s\n", schemaErrors.c_str());
    return command == "serve" ? 1 : EXIT_BAD_INPUT;
  }
  if (!schemaErrors.empty()) LOG_WARNING("Some schema files did not load:\n%s", schemaErrors.c_str());

  if (command == "serve") {
    MiniDazServer server(arguments.serve, schemas);
    return server.Run();
  }
  // The flag is set only for request, send and keys, so exactly one of the lists below is printed.
  if (arguments.list) {
    if (!arguments.positional.empty()) return Usage(command + " --list takes no other arguments");
    if (command == "request") PrintServerRequests(schemas, stdout);
    if (command == "send") PrintDeviceRequests(schemas, stdout);
    if (command == "keys") PrintKeyNames(stdout);
    return 0;
  }
  if (command == "devices") return RunDevices(schemas, arguments.positional, arguments.client);
  if (command == "request") return RunRequest(schemas, arguments.positional, arguments.client);
  if (command == "send") return RunSend(schemas, arguments.positional, arguments.client);
  if (command == "publish") return RunPublish(arguments.positional, arguments.client, schemas);
  if (command == "heartbeat") return RunHeartbeat(arguments.positional, arguments.client, schemas);
  if (command == "keys")
    return RunKeys(arguments.positional, arguments.client.releaseMs, arguments.client.timeoutMs,
                   arguments.client.status, arguments.client.whilePids);
  if (command == "status") {
    // Said plainly before the view starts: no server answers at all.
    if (arguments.positional.empty()) {
      // Runs only without arguments; otherwise RunStatusView gets them with no check beforehand.
      const int answered = CheckServerAnswers(arguments.client);
      if (answered != EXIT_ANSWERED) return answered;
    }
    return RunStatusView(arguments.positional, arguments.client);
  }
  if (command == "servers") return RunServers(arguments.positional, arguments.client.timeoutMs);
  // Takes every known subcommand not matched above, so a new one with a help text needs its own
  // branch before this line or it would run as watch.
  return RunWatch(schemas, arguments.positional, arguments.client);
}
