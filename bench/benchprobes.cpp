/*
 * Turns a server's address text into a TCP endpoint to connect to, and sums a process's CPU time
 * from /proc.
 */
#include "benchprobes.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "messageaddress.h"

std::string SocketEndpoint(const std::string& addressText) {
  MessageAddress address = MessageAddress::FromString(addressText);
  if (address.type != MessageAddress::SOCKET) return "";
  std::string hostPort = address.address;
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = hostPort.substr(0, colon);
  // A wildcard host can be bound but not connected to, so it becomes loopback.
  if (host == "localhost" || host == "*") host = "127.0.0.1";
  return "tcp://" + host + ":" + hostPort.substr(colon + 1);
}

double ProcessCpuSeconds(uint32_t pid) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long runNs = 0;
    if (in >> runNs) {
      total += static_cast<double>(runNs) / 1e9;
      any = true;
    }
  }
  // A thread whose schedstat cannot be read is skipped; with no readable thread the answer is -1,
  // never a false zero.
  return any && !ec ? total : -1;
}
