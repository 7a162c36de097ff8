#pragma once

#include <string>

#include <google/protobuf/message_lite.h>

// The full type name of a message ("zq.ch.TransformChannelDataEvent")
// without building it: protobuf makes a new string on every GetTypeName
// call. Each thread keeps the names of the message classes it has seen, so
// the reference stays valid for the thread's life; any thread may call it.
const std::string& MessageTypeName(const google::protobuf::MessageLite& message);
