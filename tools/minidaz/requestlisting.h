#pragma once

#include <cstdio>
#include <string>
#include <vector>

class MessageSchemas;

// What a person may ask, read from the schemas minidaz loaded: the server's
// requests (messages of zq.daz with a nested Reply) and the requests each
// kind of device answers, grouped by device kind.

// Prints the server requests with their fields.
void PrintServerRequests(const MessageSchemas& schemas, FILE* out);
// Prints the device requests, one group per device kind.
void PrintDeviceRequests(const MessageSchemas& schemas, FILE* out);

// The full type name of a server request given as "X" (in zq.daz) or with
// its package; false with a message that suggests the nearest names.
bool ResolveServerRequest(const MessageSchemas& schemas, const std::string& given, std::string& typeName,
                          std::string& error);
// The same for a device request: "X" is zq.sd.X, else the one device
// request of that name in any package (zq.sd.input.GetPosition).
bool ResolveDeviceRequest(const MessageSchemas& schemas, const std::string& given, std::string& typeName,
                          std::string& error);
