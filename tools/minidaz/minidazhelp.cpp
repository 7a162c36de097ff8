/*
 * Holds the command line's help as fixed text and looks it up by subcommand. The general usage is
 * one constant; the longer texts sit in a table that Helps builds on first use and that both
 * lookup functions read. SubcommandHelp fetches one text and SubcommandNames lists the table's
 * keys, so a new entry in the table shows up in both without further code. Nothing here parses
 * options or prints: the texts describe behaviour that is implemented elsewhere, and have to be
 * edited by hand when that behaviour changes.
 */
#include "minidazhelp.h"

#include <map>

// The adjacent literals are joined into one string, so each piece needs its own \n; a piece
// without it would run into the next line. The synopses here are repeated at the top of the texts
// in Helps, and an option such as --max-sockets has to be changed in both places. The common
// options --proto-dir and -v are described only here. A const pointer at namespace scope is
// private to its source file by default; the extern declaration in the included header is what
// makes this one visible to other files, so that include must stay.
const char* const kMinidazUsage =
    "usage:\n"
    "  minidaz serve [--name NAME] [--port PORT] [--catalog FILE] [--script FILE]\n"
    "                [--log FILE|-] [--stats] [--max-pending-listeners N]\n"
    "                [--listener-timeout MS] [--max-sockets N] [--ping-timeout MS]\n"
    "                [-q]\n"
    "  minidaz devices [--timeout MS]\n"
    "  minidaz request <server request type> [fields as JSON] [--timeout MS]\n"
    "  minidaz request --list\n"
    "  minidaz send <device name or request/reply address> <request type>\n"
    "               [fields as JSON] [--timeout MS]\n"
    "  minidaz send --list\n"
    "  minidaz watch [channel ...] [--hellos] [--count N] [--timeout MS]\n"
    "  minidaz publish <server event type> [fields as JSON] [--device-id N]\n"
    "                  [--timeout MS]\n"
    "  minidaz heartbeat pause|resume [--timeout MS]\n"
    "  minidaz keys [device] [key name ...] [--release-ms MS] [--timeout MS]\n"
    "               [--status] [--while-pid PID]\n"
    "  minidaz keys --list\n"
    "  minidaz status [--timeout MS]\n"
    "  minidaz servers [--timeout MS]\n"
    "  minidaz start-ended --status N --log FILE [--init-awaited] [--registered]\n"
    "                      [--seconds S] [--last-error] [--width W]\n"
    "  minidaz help <subcommand>   (or minidaz <subcommand> --help)\n"
    "common options: --proto-dir DIR (the .proto files), -v (more log output)\n"
    "The clients find the server through ZQ_DAZ_ADDRESS (an address or a port),\n"
    "else the one server in the registry, else port 17975.\n";

namespace {

// Maps each subcommand to its full help text. The entries may be written in any order, since
// std::map sorts them by name: serve stands first in the source, yet devices comes first when the
// map is walked. SubcommandNames relies on this for its alphabetical order, so an unordered map
// would not do. Names must be unique: of two entries with the same name only one would be kept,
// without any message. The word help has no entry of its own, although the general usage shows it
// in the place of a subcommand.
const std::map<std::string, const char*>& Helps() {
  // A static local is built at the first call, and only once even if several threads make that
  // call together; it also makes the table usable from code that runs before main. The values are
  // plain pointers to string literals, so the map copies its keys but not the texts. Each text
  // follows one pattern: synopsis, description with any options and exit codes, then an example,
  // ending in a newline. Lines are broken by hand to fit a terminal of 80 columns. In the examples
  // \\\n prints a backslash and a line break, so that a long command can be pasted into a shell as
  // it stands, and \" prints the quotes of its JSON.
  static const std::map<std::string, const char*> helps = {
      {"serve",
       "usage: minidaz serve [--name NAME] [--port PORT] [--catalog FILE]\n"
       "                     [--script FILE] [--log FILE|-] [--stats]\n"
       "                     [--max-pending-listeners N] [--listener-timeout MS]\n"
       "                     [--max-sockets N] [--ping-timeout MS] [-q]\n"
       "Runs the stand-in server until Ctrl-C or SIGTERM: it enters itself in the\n"
       "server registry, answers the server requests, publishes the heartbeat and the\n"
       "server events and relays channel data.\n"
       "  --name NAME            the name in the registry (default minidaz)\n"
       "  --port PORT            the request/reply port (default 17975; 0: a free one)\n"
       "  --catalog FILE         channels to offer besides the registered ones (a JSON\n"
       "                         array)\n"
       "  --script FILE          delays, errors or silence per request type (a JSON\n"
       "                         object)\n"
       "  --log FILE|-           one line per request: time, type, content as JSON\n"
       "  --stats                ask registering devices for statistics updates\n"
       "  --max-pending-listeners N, --listener-timeout MS: data listeners asked for\n"
       "      without a device\n"
       "  --max-sockets N        ZeroMQ sockets the server may have open (default 1023)\n"
       "  --ping-timeout MS      how long a registered server may take to answer at\n"
       "                         start-up\n"
       "  -q, --quiet            log only warnings and errors (no line per device and\n"
       "                         request)\n"
       "example:\n"
       "  minidaz serve --log requests.log\n"},
      {"devices",
       "usage: minidaz devices [--timeout MS]\n"
       "Lists the devices registered with the server, one line each: name, label, type,\n"
       "id, request/reply address, and the channels it produces and observes.\n"
       "example:\n"
       "  minidaz devices\n"
       "  HeadposeSparseDevice  label \"HeadposeSparseDevice\"  type Headpose  id 3\n"
       "    address SOCKET:localhost:40123  produces HeadPose,HeadTrackingState\n"
       "    observes -\n"},
      {"request",
       "usage: minidaz request <server request type> [fields as JSON] [--timeout MS]\n"
       "       minidaz request --list\n"
       "Sends one request to the server and prints the answer: its type and its content\n"
       "as JSON.\n"
       "A type without a package is in zq.daz. --list lists the server requests with\n"
       "their fields.\n"
       "Exit codes: 0 answered, 1 the answer was an error, 2 bad arguments or fields, 3\n"
       "no answer (default time-out 5000 ms).\n"
       "examples:\n"
       "  minidaz request GetDeviceInfos\n"
       "  minidaz request GetDeviceInfo '{\"device_name\": \"HeadposeSparseDevice\"}'\n"},
      {"send",
       "usage: minidaz send <device name or request/reply address> <request type>\n"
       "                    [fields as JSON] [--timeout MS]\n"
       "       minidaz send --list\n"
       "Sends one request to a device, found by its name through the server or given by\n"
       "its request/reply address, and prints the answer. A type without a package is\n"
       "in zq.sd (or the one device request of that name). --list lists the requests\n"
       "each kind of device answers. Keys may be named as the bindings name them\n"
       "(\"KeyCode-Z\", \"Ctrl-KeyCode-A\"); modifiers left out are not pressed. Exit codes\n"
       "as for request.\n"
       "examples:\n"
       "  minidaz send HeadposeSparseDevice HeadposeSetPosition \\\n"
       "    '{\"position\": {\"x\": 0, \"y\": 1.7, \"z\": -1}}'\n"
       "  minidaz send PeripheralKeyMouseSparseDevice KeyInput \\\n"
       "    '{\"state\": [{\"key_code\": \"KeyCode-Z\", \"pressed\": true}]}'\n"},
      {"watch",
       "usage: minidaz watch [channel ...] [--hellos] [--count N] [--timeout MS]\n"
       "Prints the channel data the devices publish, one line per event: channel, the\n"
       "id in the event's header, type and content as JSON. The id is the one its\n"
       "sender put there: a channel's producer puts the channel's id, as the server\n"
       "gave it when the channel was registered (not the device's id; 'minidaz devices'\n"
       "names the device that produces each channel), a device's hello 0. Without\n"
       "channels it shows every channel; '-' stands for the shared memory changes. It\n"
       "ends after --count events, at --timeout, or when the server's heartbeat stays\n"
       "away for three seconds (exit 3).\n"
       "  --hellos    show hello events too\n"
       "examples:\n"
       "  minidaz watch HeadPose --count 5\n"
       "  minidaz watch\n"},
      {"publish",
       "usage: minidaz publish <server event type> [fields as JSON] [--device-id N]\n"
       "                       [--timeout MS]\n"
       "Makes the server publish a server event of your choosing on its event address.\n"
       "A type without a package is in zq.daz; --device-id sets the id in the event's\n"
       "header.\n"
       "example:\n"
       "  minidaz publish DeviceUnregisteredEvent \\\n"
       "    '{\"device_name\": \"HeadposeSparseDevice\", \"device_id\": 2}' --device-id 2\n"},
      {"heartbeat",
       "usage: minidaz heartbeat pause|resume [--timeout MS]\n"
       "Stops or restarts the server's heartbeat; the server goes on serving. A paused\n"
       "heartbeat looks like a server that hangs.\n"
       "example:\n"
       "  minidaz heartbeat pause\n"},
      {"keys",
       "usage: minidaz keys [device] [key name ...] [--release-ms MS] [--timeout MS]\n"
       "                    [--status] [--while-pid PID]\n"
       "       minidaz keys --list\n"
       "Without key names: sends the keys typed on this terminal to the device (default\n"
       "PeripheralKeyMouseSparseDevice) as key input until Ctrl-C. A terminal that\n"
       "reports key presses and releases (the progressive keyboard protocol) is asked\n"
       "to; on others a key is released when no repeat of it has come for --release-ms\n"
       "(600). --status shows the status view (see minidaz help status) above. With key\n"
       "names, as the bindings name keys (\"KeyCode-Z\", \"Ctrl-KeyCode-A\"): presses and\n"
       "releases each in turn, holding it for --release-ms, and ends. --list lists the\n"
       "key names. A device that is not registered is named with the nearest registered\n"
       "ones before anything is sent (exit 2); no server answering: exit 3. --while-pid\n"
       "PID ends it as soon as the process PID ends (exit 4); given more than once, as\n"
       "soon as one of them ends.\n"
       "Ctrl-C, SIGTERM or SIGHUP: exit 128 + the signal's number (130 for Ctrl-C).\n"
       "examples:\n"
       "  minidaz keys --status\n"
       "  minidaz keys KeyCode-W --release-ms 300\n"},
      {"status",
       "usage: minidaz status [--timeout MS]\n"
       "Shows the state of the simulated devices in a few lines, redrawn in place on a\n"
       "terminal (as plain lines, at each change, otherwise) until Ctrl-C or --timeout:\n"
       "the head's position and turn, the eyes' blinks and gaze, each input\n"
       "controller's pose, trigger, buttons, touch, gesture (started, continued or\n"
       "ended: an ended one stays) and reset events sent, the hands' key poses and\n"
       "centres, the keyboard-and-mouse device's absolute movement flags and the\n"
       "devices registered. It asks the devices where they are when it starts and when\n"
       "one registers anew, then follows their channels and events; \"-\" is what no\n"
       "device has told yet. minidaz keys --status adds the last key sent.\n"
       "Exit 3 when no server answers, or when it goes away.\n"
       "example:\n"
       "  minidaz status\n"},
      {"servers",
       "usage: minidaz servers [--timeout MS]\n"
       "Lists the servers of this user's server registry, where the devices look for\n"
       "theirs, one line each: name, request/reply address, process id, and whether\n"
       "that process runs.\n"
       "Exit 0 when one of them runs, 3 when none does (said on standard error, with\n"
       "how to start one) or the registry stays locked for --timeout (5000 ms).\n"
       "example:\n"
       "  minidaz servers\n"},
      {"start-ended",
       "usage: minidaz start-ended --status N --log FILE [--init-awaited]\n"
       "                           [--registered] [--seconds S] [--last-error]\n"
       "                           [--width W]\n"
       "Says why joyrelay ended during its start, as scripts/run.sh says it, from its\n"
       "exit status N, the end of its log FILE (a regular file) and what the run saw\n"
       "of it, on lines of at most W columns (80) on standard output: a sentence, and\n"
       "the log's last error line when the sentence does not tell why; nothing when\n"
       "none tells. When the server refused its devices because another program holds\n"
       "their names, the holders go to standard error first and the exit status is 1\n"
       "(0 otherwise; 2 when the log cannot be read).\n"
       "  --init-awaited  the server listed all of its devices, and not it as\n"
       "                  initialised\n"
       "  --registered    the server listed the program itself\n"
       "  --seconds S     how long ago it was started\n"
       "  --last-error    only the log's last error line (joyrelay after its start, or\n"
       "                  the server)\n"
       "example:\n"
       "  minidaz start-ended --status 0 --log joyrelay.log --seconds 7\n"
       "    it gave up: this user's server registry lists no running server.\n"},
  };
  // Handing out a reference is sound because the map lives until the program exits; callers share
  // this one map and, as it is const, cannot add to it.
  return helps;
}

}  // namespace

// The name must match exactly, including case: "serve" finds its text, while "Serve" and "serv"
// give null. Callers have to test for null before printing, because streaming a null char pointer
// or building a std::string from it is undefined. The text returned is a literal, so it stays
// valid after the argument is gone and must not be freed.
const char* SubcommandHelp(const std::string& subcommand) {
  // find leaves the table as it is on a miss; operator[] would insert an empty entry and does not
  // compile on a const map.
  auto help = Helps().find(subcommand);
  // The end test has to come first, since end() refers to no entry and reading its second member
  // would be undefined.
  return help == Helps().end() ? nullptr : help->second;
}

// Returns copies of the names, so a caller may reorder or keep the list without touching the
// table. The names come straight from the keys that SubcommandHelp searches, so passing one of
// them back to it gives a text and not null.
std::vector<std::string> SubcommandNames() {
  std::vector<std::string> names;
  // Walking the map yields its keys in ascending order, which saves a sort: serve comes before
  // servers, and start-ended before status, because r sorts before t. The binding is by reference,
  // so the only string copied per entry is the one stored in names.
  for (const auto& [name, help] : Helps()) names.push_back(name);
  return names;
}
