#pragma once

#include <map>
#include <optional>
#include <string>

// A fresh directory under the system temp directory, removed with its
// contents when the object dies. path ends with '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);

// Runs this test binary again with only the given test and the environment
// changed as listed (nullopt removes a variable). Returns the exit status.
int RunTestInChild(const std::string& testName, const std::map<std::string, std::optional<std::string>>& environment);
