#include <cstdio>
#include <cstring>

#include "osutils.h"

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool EndsWithSeparator(const std::string& path, char character) {
  if (path.empty()) return false;
  char last = path.back();
  if (character == 0) return last == '/' || last == '\\';
  return last == character;
}

std::string EnsureTrailingSeparator(const std::string& path) {
  if (path.empty()) return "./";
  if (EndsWithSeparator(path)) return path;
  return path + "/";
}

std::string GetBaseName(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  if (pos == std::string::npos) return path;
  return path.substr(pos + 1);
}

std::string GetDirectoryName(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  if (pos == std::string::npos) return "./";
  return path.substr(0, pos + 1);
}

std::string AppendExtensionIfMissing(const std::string& name, const std::string& extension) {
  if (name.find('.') != std::string::npos) return name;
  return name + extension;
}

std::string RemoveExtension(const std::string& path) {
  size_t pos = path.rfind('.');
  if (pos == std::string::npos) return path;
  return path.substr(0, pos);
}

std::string GetErrorString(int code) {
  char buffer[256];
  buffer[0] = '\0';
  // GNU strerror_r: returns the text, possibly not in buffer.
  const char* text = strerror_r(code, buffer, sizeof(buffer));
  if (text == nullptr || text[0] == '\0' || strncmp(text, "Unknown error", 13) == 0) {
    snprintf(buffer, sizeof(buffer), "Error code %d (%x)", code, static_cast<unsigned>(code));
    return buffer;
  }
  return text;
}
