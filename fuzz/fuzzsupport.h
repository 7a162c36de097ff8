#pragma once

// What every fuzz target shares: quiet logging that still formats every
// message (format faults show up), the fuzzer's bytes as text, and a
// scratch directory for targets that go through files, removed however the
// target ends.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "logger.h"
#include "process.h"

namespace fuzz {

// Log records are built at verbose level but reach no handler, unless
// ZQ_FUZZ_LOG is set (for reading what a reproduced input does).
inline void QuietLogging() {
  static const bool done = [] {
    Logger* logger = Logger::Get();
    if (getenv("ZQ_FUZZ_LOG") == nullptr) logger->Reset(false);
    logger->SetLevel(LOG_LEVEL_VERBOSE);
    return true;
  }();
  (void)done;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Splits the input into parts at a separator line, so one input can carry
// several texts (for example a document and a file it includes).
inline std::vector<std::string> SplitParts(const std::string& text,
                                           const std::string& separator = "\n----\n") {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// A directory of the process, made on first use and emptied by Clear. A
// guard process (scratchguard) removes it once this process has ended,
// however it ended, and kills the processes handed to StopAtEnd first.
class ScratchDirectory {
 public:
  static ScratchDirectory& Get() {
    static ScratchDirectory directory;
    return directory;
  }
  const std::string& Path() const { return path_; }
  // A process of ours (a stand-in server) that must not outlive this one.
  void StopAtEnd(uint32_t pid) {
    if (guard_ == nullptr) return;
    fprintf(guard_, "%u\n", pid);
    fflush(guard_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = path_ + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
  }
  void Clear() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  ScratchDirectory() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zqfuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) abort();
    path_ = std::string(buffer.data()) + "/";
    StartGuard();
  }

  void StartGuard() {
    try {
      Process guard = ProcessFactory({ZQ_SCRATCH_GUARD, path_}).PipeInput().Spawn();
      guard_ = guard.GetInputFileDescriptor();
      // It goes on in a process of its own and this one ends at once.
      guard.Wait(Process::kNoTimeout);
    } catch (const ProcessException& e) {
      fprintf(stderr, "no scratch guard, %s stays if this process dies: %s\n", path_.c_str(), e.what());
    }
  }

  std::string path_;
  // Never closed: its end, when this process ends, tells the guard to act.
  FILE* guard_ = nullptr;
};

}  // namespace fuzz
