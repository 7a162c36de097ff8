/*
 * Takes path text apart, resolves paths, manages files and directories, and works out where the
 * program and its data live. The plain path functions touch only strings; GetFullPath adds the
 * current directory, while GetResolvedPath asks the file system and follows links. The executable
 * queries share one OSUtilsState, whose caches are filled on demand under its mutex. That mutex is
 * recursive because GetExecutableName and GetSearchDirectories reach GetExecutablePath while
 * holding it. Directory strings mostly pass through EnsureTrailingSeparator, so that a file name
 * can be appended directly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "consolewriter.h"
#include "logger.h"
#include "osutils.h"
#include "stringutils.h"

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool EndsWithSeparator(const std::string& path, char character) {
  if (path.empty()) return false;
  char last = path.back();
  if (character == 0) return last == '/' || last == '\\';
  return last == character;
}

// An empty path means the current directory; adding just "/" would turn it into the root.
std::string EnsureTrailingSeparator(const std::string& path) {
  if (path.empty()) return "./";
  if (EndsWithSeparator(path)) return path;
  return path + "/";
}

// A backslash counts only when there is no '/' at all: "a/b\c" gives "b\c". A path ending in '/'
// gives an empty name.
std::string GetBaseName(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  if (pos == std::string::npos) return path;
  return path.substr(pos + 1);
}

// The separator stays on the result, so appending GetBaseName gives the path back; a bare name
// gets "./" instead.
std::string GetDirectoryName(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  if (pos == std::string::npos) return "./";
  return path.substr(0, pos + 1);
}

// A dot anywhere counts as an extension, so "lib.so" comes back unchanged.
std::string AppendExtensionIfMissing(const std::string& name, const std::string& extension) {
  if (name.find('.') != std::string::npos) return name;
  return name + extension;
}

std::string RemoveExtension(const std::string& path) {
  size_t pos = path.rfind('.');
  if (pos == std::string::npos) return path;
  return path.substr(0, pos);
}

bool IsPathBelowDirectory(const std::string& relativePath) {
  if (relativePath.empty() || IsAbsolutePath(relativePath)) return false;
  size_t start = 0;
  // Whole components are compared, so "a/.." is refused but "a/..b" passes. A trailing '/' only
  // yields an empty component, which does no harm.
  while (start <= relativePath.size()) {
    size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    if (relativePath.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string GetErrorString(int code) {
  char buffer[256];
  buffer[0] = '\0';
  // GNU strerror_r: returns the text, possibly not in buffer.
  const char* text = strerror_r(code, buffer, sizeof(buffer));
  // Codes the system has no text for get the number in decimal and hex: 9999 gives "Error code
  // 9999 (270f)".
  if (text == nullptr || text[0] == '\0' || strncmp(text, "Unknown error", 13) == 0) {
    snprintf(buffer, sizeof(buffer), "Error code %d (%x)", code, static_cast<unsigned>(code));
    return buffer;
  }
  return text;
}

// ---- Paths resolved against the file system ----

namespace {

// The current directory without a trailing separator; empty when unreadable.
std::string ReadCurrentDirectory(int& error) {
  // With a null buffer the C library allocates as much as the path needs, and the text must be
  // freed here.
  char* text = getcwd(nullptr, 0);
  if (text == nullptr) {
    error = errno;
    return std::string();
  }
  std::string result(text);
  free(text);
  return result;
}

// Joins the components of an absolute path, dropping "." and empty parts and
// resolving ".." lexically (".." at the root stays at the root).
std::string NormalizeAbsolute(const std::string& path) {
  // Works as a stack: "/a/./b/../c/" pushes a and b, pops b, pushes c and gives "/a/c". The
  // trailing separator is lost, so GetFullPath puts it back.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

}  // namespace

std::string GetFullPath(const std::string& path) {
  if (path.empty()) return path;
  // Noted before normalizing, which drops it.
  bool trailing = EndsWithSeparator(path);
  std::string joined = path;
  if (!IsAbsolutePath(path)) {
    int error = 0;
    std::string cwd = ReadCurrentDirectory(error);
    // Without a current directory a relative path cannot be completed; it is returned as given, so
    // callers may still get a relative path.
    if (cwd.empty()) {
      // The path may be a setting's value: shown as log lines show it.
      WriteToConsole(STDERR_FILENO,
                     "GetFullPathName failed for '" + LoggedText(path) + "' (" + GetErrorString(error) + ")\n");
      return path;
    }
    joined = cwd + "/" + path;
  }
  std::string result = NormalizeAbsolute(joined);
  return trailing ? EnsureTrailingSeparator(result) : result;
}

std::string GetRelativePath(const std::string& base, const std::string& path) {
  std::string target = GetFullPath(path);
  // The closing separator makes the comparison stop at a component boundary: "/a/b/" does not lead
  // "/a/bc".
  std::string directory = EnsureTrailingSeparator(GetFullPath(base));
  std::string climb;
  // For base "/a/b" and path "/a/c/d", "/a/b/" does not match, then "/a/" does after one climb,
  // giving "../c/d".
  for (;;) {
    // The base must lead the path; found elsewhere it says nothing.
    if (target.compare(0, directory.size(), directory) == 0) return climb + target.substr(directory.size());
    std::string parent = EnsureTrailingSeparator(GetFullPath(directory + "../"));
    // The parent of the root is the root itself, so there is nothing left to climb. An empty path
    // ends here, since not even "/" leads it.
    if (parent == directory) return std::string();
    directory = parent;
    climb += "../";
  }
}

std::string GetCurrentWorkingDirectory() {
  int error = 0;
  std::string cwd = ReadCurrentDirectory(error);
  if (cwd.empty()) {
    LOG_ERROR("GetCurrentDirectory() failed with error code: %ld", static_cast<long>(error));
    return "./";
  }
  return EnsureTrailingSeparator(cwd);
}

std::string GetResolvedPath(const std::string& path) {
  if (path.empty()) return std::string();
  // realpath allocates the result, which is freed below once copied.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  free(resolved);
  return result;
}

bool IsResolvedPathInsideDirectory(const std::string& path, const std::string& directory) {
  const std::string resolved = GetResolvedPath(path);
  const std::string base = GetResolvedPath(directory);
  if (resolved.empty() || base.empty()) return false;
  // With the separator, "/data2/x" is not taken as inside "/data". The directory itself resolves
  // to text shorter than the prefix and is left out by the size check.
  const std::string prefix = EnsureTrailingSeparator(base);
  return resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
}

// ---- Files and directories ----

bool FileExists(const std::string& path) {
  struct stat info;
  // stat follows links, so a link to a file counts and a dangling one does not. Devices, sockets
  // and pipes count as files too.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

bool EnsureDirectoryWithMode(const std::string& path, mode_t mode) {
  std::string name = path;
  // With a trailing '/' lstat would follow a link instead of looking at the entry itself. The size
  // check keeps "/" whole.
  if (name.size() > 1 && EndsWithSeparator(name)) name.pop_back();
  struct stat info;
  // An existing entry is accepted as it is: the mode applies only to a directory created here, and
  // its permissions are not changed.
  if (lstat(name.c_str(), &info) == 0) return true;
  // Another process may create it at the same moment: that counts too.
  return mkdir(name.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

// The process's umask still takes bits away from this mode.
bool EnsureDirectory(const std::string& path) { return EnsureDirectoryWithMode(path, 0777); }

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one, so callers cannot
  // tell them apart from the result.
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// unlink removes a link itself, not its target, which RemoveDirectoryRecursive relies on.
bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  // A move never replaces an existing file.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the flag or the call is not supported; any other, such as EEXIST,
  // is the real answer and must not lead to the plain rename.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag.
  struct stat info;
  // lstat also finds a dangling link at the destination, which rename would replace.
  if (lstat(to.c_str(), &info) == 0) {
    // Callers see the same errno as from renameat2.
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// Leaves "/" alone, because an empty string would no longer name the root.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  // For "link/" lstat would report the target, so the separators go first.
  return lstat(WithoutTrailingSeparators(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Removes plain entries first, then the subdirectories, and the directory itself last, because
// rmdir accepts only an empty one.
bool RemoveDirectoryRecursive(const std::string& directory, std::ostream& errors) {
  std::string text = EnsureTrailingSeparator(directory);
  // A link named as the directory is removed itself; what it points to stays.
  std::string linkName = WithoutTrailingSeparators(text);
  if (IsSymbolicLink(linkName)) {
    if (RemoveFile(linkName)) return true;
    errors << linkName << " (failed to remove)\n";
    return false;
  }
  // A directory that does not exist counts as removed.
  if (!DirectoryExists(text)) return true;

  bool ok = true;
  std::vector<std::string> subdirectories;
  // ListDirectory has closed its handle by the time it returns, so the recursion holds no
  // directory open per level.
  for (const std::string& name : ListDirectory(text)) {
    std::string entry = text + name;
    struct stat info;
    // lstat: a link inside the tree is an entry to remove, never a directory to enter.
    if (lstat(entry.c_str(), &info) != 0) {
      errors << entry << " (unknown file)\n";
      // The loop goes on after a failure, so as much as possible is removed and each failure gets
      // its own line.
      ok = false;
    } else if (S_ISDIR(info.st_mode)) {
      subdirectories.push_back(entry);
    } else if (!RemoveFile(entry)) {
      errors << entry << " (failed to remove)\n";
      ok = false;
    }
  }
  for (const std::string& subdirectory : subdirectories) {
    if (!RemoveDirectoryRecursive(subdirectory, errors)) ok = false;
  }
  // rmdir would fail on what is left, adding a second error line for the same cause.
  if (!ok) return false;
  if (!RemoveEmptyDirectory(text)) {
    errors << text << " (failed to remove)\n";
    return false;
  }
  return true;
}

bool GetFreeDiskSpace(const std::string& path, uint64_t& freeBytes) {
  freeBytes = 0;
  // The volume is that of the nearest existing directory on the way up.
  std::string probe = WithoutTrailingSeparators(GetFullPath(path.empty() ? "." : path));
  struct statvfs info;
  while (statvfs(probe.c_str(), &info) != 0) {
    // Only a missing or non-directory component sends the search upwards; other errors end it, as
    // does reaching the root.
    if ((errno != ENOENT && errno != ENOTDIR) || probe.empty() || probe == "/") return false;
    // GetDirectoryName("/a/b") gives "/a/", and asked again it would give "/a/" once more.
    // Stripping the separator lets the next step reach "/".
    probe = WithoutTrailingSeparators(GetDirectoryName(probe));
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
  // first so that the product is computed in 64 bits.
  freeBytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  return true;
}

// ---- Well-known directories and the environment ----

namespace {

const char* GetEnvironment(const char* name) { return getenv(name); }

}  // namespace

std::string GetHomeDirectory() {
  // Worked out once, on the first call; later changes to the environment have no effect. An empty
  // variable is treated like an unset one.
  static const std::string home = [] {
    const char* value = GetEnvironment("USERPROFILE");
    if (value == nullptr || value[0] == '\0') value = GetEnvironment("HOME");
    std::string text = (value != nullptr && value[0] != '\0') ? std::string(value) : GetFullPath(".");
    return EnsureTrailingSeparator(text);
  }();
  return home;
}

std::string GetUserConfigDirectory() {
  static std::mutex mutex;
  static std::string cached;  // filled on the first full success
  // Held during creation too, so threads arriving together wait for the first one's result.
  std::lock_guard<std::mutex> lock(mutex);
  if (!cached.empty()) return cached;

  std::string home = GetHomeDirectory();
  // The registry, its lock and the log files live here: other users have no
  // business in it.
  std::string root = home + ".config";
  if (!EnsureDirectoryWithMode(root, 0700)) {
    // Kept before the message is built, since that may change errno.
    const int error = errno;
    // The writer alone: the logger's file handler asks for this directory.
    ConsoleWriter::Get().Write(STDERR_FILENO,
                               "Failed to create directory '" + root + "' (" + GetErrorString(error) + ")\n");
    // Not cached, so the next call tries again.
    return home;
  }
  std::string own = root + "/vurar";
  if (!EnsureDirectoryWithMode(own, 0700)) {
    const int error = errno;
    // The writer alone: the logger's file handler asks for this directory.
    ConsoleWriter::Get().Write(STDERR_FILENO,
                               "Failed to create directory '" + own + "' (" + GetErrorString(error) + ")\n");
    // Still a directory: callers append file names to it.
    return root + "/";
  }
  cached = own + "/";
  return cached;
}

std::string GetDataDirectory() {
  // A variable that is set wins without a check that the directory exists; set but empty, it gives
  // "./".
  if (const char* value = GetEnvironment("ZQ_DAZ_DATA")) return EnsureTrailingSeparator(value);
  std::string executableDirectory = GetExecutableDirectory();
  std::string beside = executableDirectory + "data";
  if (DirectoryExists(beside)) return beside + "/";
  std::string above = executableDirectory + "../data";
  if (DirectoryExists(above)) return above + "/";
  return "data/";
}

std::string GetTestDirectory() {
  if (const char* value = GetEnvironment("ZQ_DAZ_TEST")) return EnsureTrailingSeparator(value);
  return "test/";
}

bool IsTestMode() { return GetEnvironment("ZQ_DAZ_TEST") != nullptr; }

// ---- The running executable and executable search ----

namespace {

// Built on first use, so it is ready even for calls made while other static objects are being
// constructed.
OSUtilsState& State() {
  static OSUtilsState state;
  return state;
}

// The entries of PATH (or Path), empty entries kept.
std::vector<std::string> GetPathEntries() {
  const char* value = GetEnvironment("PATH");
  if (value == nullptr) value = GetEnvironment("Path");
  if (value == nullptr) return {};
  return Split(value, ":", true);
}

}  // namespace

// The mutex stays locked as long as the caller keeps the returned object. The same thread may
// still call the executable queries meanwhile.
OSUtilsStateLock LockOSUtilsState() { return OSUtilsStateLock(State()); }

std::string GetExecutablePath() {
  OSUtilsState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  // Once this is filled, a new program path has no effect, so it must be set before the first
  // query.
  if (!state.executablePath.empty()) return state.executablePath;

  std::string result;
  if (!state.programPath.empty()) {
    // A path with a '/' is taken relative to the current directory, so the first query must come
    // before any change of directory.
    if (IsAbsolutePath(state.programPath) || state.programPath.find('/') != std::string::npos) {
      result = GetFullPath(state.programPath);
    } else {
      // Searched on PATH alone: the full search list starts with the
      // executable's directory, which is what is being worked out here.
      std::string found;
      if (FindFileInDirectories(GetPathEntries(), state.programPath, true, found)) result = found;
    }
  }
  if (result.empty()) {
    std::vector<char> buffer(4096);
    for (;;) {
      ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) break;
      // readlink does not report a cut result. A completely filled buffer may hold only part of
      // the path, so it is doubled and read again.
      if (static_cast<size_t>(length) < buffer.size()) {
        result.assign(buffer.data(), static_cast<size_t>(length));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    state.programPath = result;
  }
  // An empty result does not count as cached: the next call searches again.
  state.executablePath = result;
  return result;
}

std::string GetExecutableName() {
  OSUtilsState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.executableName.empty()) state.executableName = GetBaseName(GetExecutablePath());
  return state.executableName;
}

std::string GetExecutableDirectory() { return GetDirectoryName(GetExecutablePath()); }

std::vector<std::string> GetSearchDirectories() {
  OSUtilsState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.searchDirectories.empty()) {
    std::vector<std::string> directories = GetPathEntries();
    // The executable's own directory comes first, so programs beside it win over those on PATH. It
    // also keeps the list from being empty, which would mean "not cached".
    directories.insert(directories.begin(), GetExecutableDirectory());
    state.searchDirectories = directories;
  }
  return state.searchDirectories;
}

bool FindFileInDirectories(const std::vector<std::string>& directories, const std::string& name, bool executable,
                           std::string& out) {
  // Directories usually have the execute bit as well, so the regular-file test is needed besides
  // access.
  auto qualifies = [executable](const std::string& candidate) {
    struct stat info;
    return stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(candidate.c_str(), executable ? X_OK : R_OK) == 0;
  };
  // An absolute name is checked by itself; the directories are not used.
  if (IsAbsolutePath(name)) {
    if (!qualifies(name)) return false;
    out = GetFullPath(name);
    return true;
  }
  for (const std::string& directory : directories) {
    // A directory that already ends in '/' gives a double separator, which GetFullPath removes.
    std::string candidate = directory + "/" + name;
    if (qualifies(candidate)) {
      out = GetFullPath(candidate);
      return true;
    }
  }
  return false;
}

std::string FindExecutable(const std::string& name) {
  if (IsAbsolutePath(name)) return name;
  std::string found;
  if (FindFileInDirectories(GetSearchDirectories(), name, true, found)) return found;
  return name;
}

std::vector<std::string> GetSharedLibrarySuffixes() { return {".so"}; }
