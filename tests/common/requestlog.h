#pragma once

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// One line of minidaz's request log: the request's type and its content.
struct LoggedRequest {
  std::string type;
  Json::Value content;
};

// The requests minidaz logged so far, in order. A line is
// "<time> <type> <json>"; lines of another shape are skipped.
inline std::vector<LoggedRequest> ReadRequestLog(const std::string& path) {
  std::vector<LoggedRequest> requests;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    LoggedRequest request;
    request.type = line.substr(first + 1, second - first - 1);
    Json::CharReaderBuilder builder;
    std::istringstream json(line.substr(second + 1));
    std::string errors;
    Json::parseFromStream(builder, json, &request.content, &errors);
    requests.push_back(std::move(request));
  }
  return requests;
}
