#pragma once

#include <string>
#include <vector>

#include "clients.h"

class MessageSchemas;

// The control request that lets a test or a person make the server do what
// no client request asks of it: publish a server event of their choosing,
// pause or resume the heartbeat. Sent on the server's request address like
// any request (host, type, payload frames), with this type name and a JSON
// object as payload:
//   {"publish": {"type": "zq.daz.X" or "X", "fields": {...}, "device_id": N}}
//   {"heartbeat": "pause"} / {"heartbeat": "resume"}
// Answered with zq.daz.Empty when done, zq.daz.Error with the reason when not.
extern const char* const kControlRequestType;
// A control payload on one line for the request log.
std::string DescribeControl(const std::string& payload);

// minidaz publish <event type> [fields as JSON] [--device-id N]
int RunPublish(const std::vector<std::string>& arguments, const ClientOptions& options,
               const MessageSchemas& schemas);
// minidaz heartbeat pause|resume
int RunHeartbeat(const std::vector<std::string>& arguments, const ClientOptions& options,
                 const MessageSchemas& schemas);
