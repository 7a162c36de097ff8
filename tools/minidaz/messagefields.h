#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

// Checks the fields a person typed for a message against its type, before
// protobuf's JSON parser sees them, so that a mistake is named clearly: text
// that is not JSON (with where), a field the type lacks, an enumeration
// value it lacks (with the valid or the nearest ones). Key codes may be
// given as the bindings name keys ("KeyCode-Z", "Ctrl-KeyCode-A"), the
// modifiers going into the message's key_mod; modifier flags left out are
// false. json receives the fields as protobuf's JSON parser takes them.
bool PrepareMessageFields(const google::protobuf::Descriptor* type, const std::string& text,
                          std::string& json, std::string& error);
