#pragma once

#include <string>

#include <google/protobuf/message_lite.h>

// The full type name of a message ("zq.ch.TransformChannelDataEvent")
// without building it: protobuf makes a new string on every GetTypeName
// call. The names are kept for the life of the process, so the reference
// stays valid; any thread may call it, also from destructors at exit.
const std::string& MessageTypeName(const google::protobuf::MessageLite& message);
