#include "logparameterhandlers.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amessagecontext.h"
#include "consolewriter.h"
#include "fileloghandler.h"
#include "logger.h"
#include "loggingoptions.h"
#include "loghandler.h"
#include "messageutils.h"
#include "osutils.h"
#include "rejectedoptionreport.h"
#include "requestrefusal.h"
#include "sparsedevicerequests.pb.h"
#include "stringutils.h"

namespace {

// The option scanner's position and complaint switch and the logger's
// filter are process-wide: two devices answering at once would share them.
// A GetLogParameters takes it too, so that it never answers half of a
// SetLogParameters.
std::mutex g_logParametersMutex;

// Error records logged while a request's options are applied. Any thread may
// log meanwhile and the logger calls its filter without its own lock, so the
// text has a lock of its own; the filter shares it, so a record that arrives
// after the request ended touches nothing gone.
struct CollectedErrors {
  std::mutex mutex;
  std::string text;
};

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Where the requested name puts the log file (relative names inside the
// directory), or empty when that is outside the directory, links resolved.
std::string ResolveInside(const std::string& name, const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path wanted = fs::path(IsAbsolutePath(name) ? name : directory + name).lexically_normal();
  fs::path real = fs::weakly_canonical(wanted, error);
  if (error) return std::string();
  fs::path base = fs::weakly_canonical(fs::path(directory), error);
  if (error) return std::string();
  std::string realText = real.string();
  std::string baseText = WithTrailingSlash(base.string());
  if (realText.size() <= baseText.size() || realText.compare(0, baseText.size(), baseText) != 0)
    return std::string();
  return wanted.string();
}

// The words a logging option is about to take as log file names: those
// that follow it up to the next option, one per file letter of a -V word.
// Each is checked against the directory and replaced by its full path; false
// names the first that lies outside.
bool ConfineLogFileNames(int code, const char* argument, int argc, char** argv, const std::string& directory,
                         std::list<std::string>& storage, std::string& refused) {
  size_t names = 0;
  if (code == LOGGING_OPTION_LOGFILE) {
    names = 1;
  } else if (code == LOGGING_OPTION_VERBOSITY && argument != nullptr) {
    for (const char* p = argument; *p != '\0'; ++p) names += *p == 'f' ? 1 : 0;
  }
  for (int index = optind; names > 0 && index < argc && argv[index] != nullptr && argv[index][0] != '-';
       ++index, --names) {
    std::string resolved = ResolveInside(argv[index], directory);
    if (resolved.empty()) {
      refused = argv[index];
      return false;
    }
    storage.push_back(resolved);
    argv[index] = storage.back().data();
  }
  return true;
}

// getopt_long's own complaints off while a request's words are scanned:
// it would print the requester's word raw (a line break in it starts a line
// of the requester's choosing). The scan writes the same complaint itself.
class ScannerComplaintsOff {
 public:
  ScannerComplaintsOff() : kept_(opterr) { opterr = 0; }
  ~ScannerComplaintsOff() { opterr = kept_; }
  ScannerComplaintsOff(const ScannerComplaintsOff&) = delete;
  ScannerComplaintsOff& operator=(const ScannerComplaintsOff&) = delete;

 private:
  int kept_;
};

// Scans the words as the logging options of a command line and applies
// them; false when one was rejected or named a log file outside the
// directory (refused then holds that name).
bool ApplyLoggingArguments(int argc, char** argv, const std::string& directory, std::string& refused) {
  std::list<std::string> storage;  // the confined file names argv points to
  bool helpShown = false;  // one help per request, however many words ask
  ScannerComplaintsOff complaintsOff;
  RejectedOptionReport complaints(argv[0], kLoggingShortOptions, kLoggingLongOptions);
  optind = 0;
  while (true) {
    complaints.BeforeScan();
    int code = getopt_long(argc, argv, kLoggingShortOptions, kLoggingLongOptions, nullptr);
    bool shown = false;
    const std::string complaint = complaints.AfterScan(code, argc, argv, &shown);
    if (!complaint.empty()) WriteToConsole(STDERR_FILENO, complaint);
    if (code == -1) return true;
    bool logging = code == LOGGING_OPTION_VERBOSITY ||
                   (code >= LOGGING_OPTION_CONSOLE && code <= LOGGING_OPTION_LOGFILE_MAXSIZE);
    if (!logging) {
      // The letters of a cluster past its first few are counted in one
      // line instead.
      if (shown || (code != '?' && code != ':')) WriteToConsole(STDERR_FILENO, "huh?  " + std::to_string(code));
      continue;
    }
    if (!ConfineLogFileNames(code, optarg, argc, argv, directory, storage, refused)) return false;
    if (!HandleLoggingOption(code, optarg, argc, argv, &helpShown, Logger::Get())) return false;
  }
}

// True when the message decoded into request with the pipe's context.
bool Decode(AMessagePipeRequestReply* pipe, AMessage* message, google::protobuf::MessageLite* request) {
  AMessageContext* context = pipe->GetMessageContext();
  return context != nullptr && context->DecodeMessage(message, request);
}

}  // namespace

std::string GetRequestLogDirectory() {
  std::shared_ptr<FileLogHandler> file =
      std::dynamic_pointer_cast<FileLogHandler>(Logger::Get()->FindFileHandler());
  std::string path =
      file != nullptr ? GetFullPath(file->GetFileName()) : FileLogHandler::GetDefaultLogFileName();
  return WithTrailingSlash(GetDirectoryName(path));
}

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, AMessage* message) {
  zq::sd::GetLogParameters request;
  if (!Decode(pipe, message, &request)) return RefuseUndecodableRequest<zq::sd::GetLogParameters>(pipe);
  return HandleGetLogParameters(pipe, request);
}

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const zq::sd::GetLogParameters& /*request*/) {
  zq::sd::GetLogParameters_Reply reply;
  {
    std::lock_guard<std::mutex> serialised(g_logParametersMutex);
    Logger* logger = Logger::Get();
    for (const std::string& word : GetLoggingArguments(logger)) reply.add_arguments(word);
    // Shares of the handlers: a device thread outside this lock (the fatal
    // path, a test) may still remove one meanwhile.
    for (const std::shared_ptr<LogHandler>& handler : logger->GetHandlers()) {
      auto* file = dynamic_cast<FileLogHandler*>(handler.get());
      if (handler->GetTarget() != LOG_TARGET_FILE || file == nullptr) continue;
      reply.add_arguments("--logfile");
      reply.add_arguments(file->GetFileName());
    }
  }
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, AMessage* message) {
  zq::sd::SetLogParameters request;
  if (!Decode(pipe, message, &request)) return RefuseUndecodableRequest<zq::sd::SetLogParameters>(pipe);
  return HandleSetLogParameters(pipe, request);
}

bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const zq::sd::SetLogParameters& request) {
  // Every word costs the scan some work (a file name checked on disk, a
  // complaint), and the scanner moves the words that are no options behind
  // the options at a cost that grows with the square of their number.
  if (request.arguments_size() > kMostLogParameterArguments) {
    return MessageUtils::SendErrorAndLog(
        pipe, std::to_string(request.arguments_size()) + " arguments are too many: a request may give at most " +
                  std::to_string(kMostLogParameterArguments) + "; none was applied");
  }
  std::lock_guard<std::mutex> serialised(g_logParametersMutex);

  std::vector<std::string> words = {"dummy_executable_name"};
  for (const std::string& argument : request.arguments()) words.push_back(argument);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  auto collected = std::make_shared<CollectedErrors>();
  Logger* logger = Logger::Get();
  LogFilter kept = logger->SetFilter([collected](const LogRecord& record) {
    if (record.level <= LOG_LEVEL_ERROR) {
      std::lock_guard<std::mutex> lock(collected->mutex);
      if (!collected->text.empty()) collected->text += "\n";
      collected->text += record.message;
    }
    return true;
  });
  std::string refused;
  bool applied = ApplyLoggingArguments(argc, argv.data(), GetRequestLogDirectory(), refused);
  logger->SetFilter(kept);

  if (applied) return MessageUtils::Send(pipe, zq::sd::SetLogParameters_Reply(), kInfiniteTimeout, nullptr);
  std::string text;
  if (!refused.empty()) {
    text = "log file '" + LoggedText(refused) + "' is outside the log directory " + GetRequestLogDirectory();
  } else {
    std::lock_guard<std::mutex> lock(collected->mutex);
    text = collected->text.empty() ? "failed to parse arguments" : collected->text;
  }
  return MessageUtils::SendErrorAndLog(pipe, text);
}
