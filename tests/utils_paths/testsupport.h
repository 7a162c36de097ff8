#pragma once

#include <map>
#include <optional>
#include <string>

#include "tempdir.h"

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);

// Runs this test binary again with only the given test and the environment
// changed as listed (nullopt removes a variable). Returns the exit status.
int RunTestInChild(const std::string& testName, const std::map<std::string, std::optional<std::string>>& environment);
