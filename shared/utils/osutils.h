#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

// Path text (no file-system access). '/' is the separator; a leading '/'
// makes a path absolute. '\' is still recognised where a path is split.
bool IsAbsolutePath(const std::string& path);
bool EndsWithSeparator(const std::string& path, char character = 0);
std::string EnsureTrailingSeparator(const std::string& path);
std::string GetBaseName(const std::string& path);
std::string GetDirectoryName(const std::string& path);
std::string AppendExtensionIfMissing(const std::string& name, const std::string& extension);
std::string RemoveExtension(const std::string& path);
// True for a relative path that cannot lead out of the directory it is
// appended to: not empty, not absolute, no ".." component. For file names
// that arrive in manifests, settings and requests.
bool IsPathBelowDirectory(const std::string& relativePath);

// The system's text for an errno value.
std::string GetErrorString(int code);

// ---- Paths resolved against the file system ----

// Absolute form of the path: the current directory joined with a relative
// path, then "." and ".." removed lexically (links are not resolved). A
// trailing separator of the input is kept.
std::string GetFullPath(const std::string& path);
// The path relative to the directory base ("../" per level climbed); empty
// when no common directory exists.
std::string GetRelativePath(const std::string& base, const std::string& path);
// The current directory ending with '/'; "./" when it cannot be read.
std::string GetCurrentWorkingDirectory();
// The absolute path with every link, "." and ".." resolved; empty when the
// path (or a directory on its way) does not exist.
std::string GetResolvedPath(const std::string& path);
// True when the path, once resolved, lies inside the directory, once
// resolved (the directory itself excluded). A link inside the directory
// that leads out of it does not count as inside; a directory that is itself
// reached through a link does.
bool IsResolvedPathInsideDirectory(const std::string& path, const std::string& directory);

// ---- Files and directories ----

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// One level: true when the entry (of any kind) exists or could be created.
bool EnsureDirectory(const std::string& path);
// Entry names (not paths) except "." and "..", in the system's order.
std::vector<std::string> ListDirectory(const std::string& directory);
bool RemoveFile(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);
// Renames or moves a file; fails when the destination already exists.
bool RenameFile(const std::string& from, const std::string& to);
bool IsSymbolicLink(const std::string& path);
// Removes the directory and everything below it; one line per failure goes
// to errors. Links inside are removed, never followed.
bool RemoveDirectoryRecursive(const std::string& directory, std::ostream& errors);
// Free bytes available on the volume holding the path.
bool GetFreeDiskSpace(const std::string& path, uint64_t& freeBytes);

// ---- Well-known directories and the environment ----
// Every directory handed out ends with '/'.

std::string GetHomeDirectory();
// "<home>/.config/vurar/", created (mode 0700) when missing.
std::string GetUserConfigDirectory();
// ZQ_DAZ_DATA, else a "data" directory beside or above the executable, else "data/".
std::string GetDataDirectory();
// ZQ_DAZ_TEST, else "test/".
std::string GetTestDirectory();
// True when ZQ_DAZ_TEST is set (even empty).
bool IsTestMode();

// ---- The running executable and executable search ----

std::string GetExecutablePath();
std::string GetExecutableName();
std::string GetExecutableDirectory();
// The executable's directory followed by the entries of PATH.
std::vector<std::string> GetSearchDirectories();
// First directory holding the name as a regular file that is executable
// (executable set) or readable; out receives its full path.
bool FindFileInDirectories(const std::vector<std::string>& directories, const std::string& name, bool executable,
                           std::string& out);
// Full path of an executable found on the search list; the name unchanged
// when it is absolute or not found.
std::string FindExecutable(const std::string& name);
std::vector<std::string> GetSharedLibrarySuffixes();

// Process-wide state behind the executable queries.
struct OSUtilsState {
  std::recursive_mutex mutex;
  std::string programPath;
  std::string executablePath;                  // cache
  std::string executableName;                  // cache
  std::vector<std::string> searchDirectories;  // cache
};

// Holds the state's mutex for its lifetime; gives access to the program path.
class OSUtilsStateLock {
 public:
  explicit OSUtilsStateLock(OSUtilsState& state) : state_(state), lock_(state.mutex) {}
  std::string& ProgramPath() { return state_.programPath; }

 private:
  OSUtilsState& state_;
  std::unique_lock<std::recursive_mutex> lock_;
};

OSUtilsStateLock LockOSUtilsState();

// ---- Open files ----

// Opens like fopen with the same mode; other processes may use the file at
// the same time. The descriptor is not inherited by child programs.
FILE* OpenSharedFile(const std::string& fileName, const std::string& mode);
// The same, but never through a symbolic link (the open fails with ELOOP),
// and a file it creates is the owner's alone (0600). For files that the
// program writes in its own directories.
FILE* OpenSharedFileNoFollow(const std::string& fileName, const std::string& mode);
// The time-out value that waits without limit.
constexpr int64_t kLockWaitForever = INT64_MAX;
// Exclusive lock on the whole file (flock: per open file, so two handles in
// one process exclude each other). Sets *timedOut when the time ran out.
bool LockFileWithTimeout(FILE* file, int64_t timeoutSeconds, bool* timedOut = nullptr);
bool UnlockFile(FILE* file);
// Flushes, seeks to offset and cuts the file there.
bool TruncateFile(FILE* file, int32_t offset);

// ---- Threads ----

// Names the calling thread (the system keeps 15 characters; the full name,
// up to 255, is kept for log lines).
void SetCurrentThreadName(const std::string& name);
// The calling thread's name; an unnamed thread is named by its id.
std::string GetCurrentThreadName();
// Hook for device host threads right after naming themselves.
void OnThreadStarted();

// ---- System queries ----

bool GetOSVersion(uint32_t& major, uint32_t& minor);
uint64_t GetPageSize();
uint64_t RoundUpToPageSize(uint64_t size);
int GetLastSocketError();
std::string GetPlatformName();
std::string GetStackTrace();
bool SupportsConsoleInput();
