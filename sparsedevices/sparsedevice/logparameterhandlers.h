#pragma once

#include <string>

#include "amessage.h"
#include "amessagepipes.h"
#include "sparsedevicerequests.pb.h"

// The answers of the two logging requests every device takes. Both act on
// the process's logger, so every device of a process answers alike. The
// message forms decode the request with the pipe's context and refuse one
// that does not decode as every handler does (RefuseUndecodableRequest); a
// command handler passes the request it decoded.

// Answers the logger's present configuration as logging option words,
// followed by "--logfile" and the path of each file the logger writes to.
bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, AMessage* message);
bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const zq::sd::GetLogParameters& request);

// Applies the request's logging option words to the process's logger and
// answers the empty reply, or a generic error carrying the error records
// that applying them logged. One request at a time per process: the option
// scanner and the logger's filter are process-wide. A log file named by
// the request must lie inside the log directory (that of the file in use,
// else the default one); a relative name is taken inside it. A request of
// more than kMostLogParameterArguments words is refused.
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, AMessage* message);
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const zq::sd::SetLogParameters& request);

// The most arguments one SetLogParameters may give; a request with more is
// refused whole. Every logging option with its argument takes fewer than
// twenty words.
constexpr int kMostLogParameterArguments = 64;

// The directory a requested log file must stay in, ending with '/'.
std::string GetRequestLogDirectory();
