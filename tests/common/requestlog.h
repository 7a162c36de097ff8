#pragma once

#include <json/json.h>

#include <cstdint>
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

// Bytes fields are logged in base64.
inline std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The device events of that type that devices handed to the server, as
// serialized payloads.
inline std::vector<std::string> SentEvents(const std::vector<LoggedRequest>& requests,
                                           const std::string& type) {
  std::vector<std::string> payloads;
  for (const LoggedRequest& request : requests) {
    if (request.type != "zq.daz.SendSparseDeviceEvent") continue;
    if (request.content["event_type"].asString() != type) continue;
    payloads.push_back(DecodeBase64(request.content["event_data"].asString()));
  }
  return payloads;
}
