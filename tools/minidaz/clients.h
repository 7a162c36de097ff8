#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messageaddress.h"

class MessageSchemas;

// Exit codes of the client subcommands.
enum ClientExit : int {
  EXIT_ANSWERED = 0,
  EXIT_ERROR_ANSWER = 1,  // the answer was an error message
  EXIT_BAD_INPUT = 2,     // bad arguments, unknown type, fields that do not fit
  EXIT_NO_ANSWER = 3,     // send failed or nothing came within the time-out
  // keys --while-pid: a process followed ended
  EXIT_PROCESS_ENDED = 4,
};

struct ClientOptions {
  int64_t timeoutMs = 0;           // 0: 5000 ms for an answer; a watch runs until stopped
  bool hellos = false;             // watch: show hello events too
  int64_t count = 0;               // watch: stop after this many events (0: never)
  int64_t deviceId = 0;            // publish: the device id of the event's header
  int64_t releaseMs = 0;           // keys: release a key this long after its last repeat (0: 600)
  bool status = false;             // keys: show the status view
  std::vector<int64_t> whilePids;  // keys: end when one of the processes of these ids ends
};

// A message type name that a peer sent, as the clients show it: escaped
// (blanks too) and cut, so it can neither end the line, drive the terminal
// nor pose as the fields after it.
std::string ShownTypeName(const std::string& typeName);

// The server's address, found the transport's way but waiting for the
// registry's lock no longer than timeoutMs: EXIT_ANSWERED, or
// EXIT_NO_ANSWER after saying why on standard error (another process held
// the lock that long, or nothing listens at the address on this machine).
int FindServer(int64_t timeoutMs, MessageAddress& address);

// minidaz devices: one line per registered device.
int RunDevices(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
               const ClientOptions& options);
// minidaz request <type> [fields as JSON]
int RunRequest(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
               const ClientOptions& options);
// minidaz send <device name or address> <type> [fields as JSON]
int RunSend(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
            const ClientOptions& options);
// minidaz watch [channel ...]
int RunWatch(const MessageSchemas& schemas, const std::vector<std::string>& arguments,
             const ClientOptions& options);
// Whether a server answers where the clients look for it: EXIT_ANSWERED, or
// the exit code after saying on standard error that none does, and why
// (the transport's pipes then closed).
int CheckServerAnswers(const ClientOptions& options);
// Whether the server knows a device of that name: EXIT_ANSWERED, or
// EXIT_BAD_INPUT after naming the nearest registered devices, or the exit
// code of a server that does not answer (the transport's pipes then closed).
// `server`, when given, gets the server's address as found, so that later
// requests need not look for it again.
int CheckDeviceRegistered(const std::string& name, int64_t timeoutMs, MessageAddress* server = nullptr);
