#pragma once

#include <string>

// Path text (no file-system access). '/' is the separator; a leading '/'
// makes a path absolute. '\' is still recognised where a path is split.
bool IsAbsolutePath(const std::string& path);
bool EndsWithSeparator(const std::string& path, char character = 0);
std::string EnsureTrailingSeparator(const std::string& path);
std::string GetBaseName(const std::string& path);
std::string GetDirectoryName(const std::string& path);
std::string AppendExtensionIfMissing(const std::string& name, const std::string& extension);
std::string RemoveExtension(const std::string& path);

// The system's text for an errno value.
std::string GetErrorString(int code);
