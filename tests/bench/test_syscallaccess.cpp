// Why figure 4's counted row could not count system calls: each obstacle
// found is named, and none that was not there (root is not held back by
// kernel.perf_event_paranoid, nor a user whose setting allows the count).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "syscallaccess.h"

namespace {

TEST(SyscallCountRefusal, NamesWhatStoodInTheWayAndNothingElse) {
  struct Case {
    const char* what;
    SyscallCountAccess access;
    std::vector<const char*> named;
    std::vector<const char*> notNamed;
  };
  const Case cases[] = {
      {"counted", {true, 0, 0, false, 1}, {}, {}},
      {"tracefs unmounted, root", {false, ENOENT, 0, true, 2}, {"tracefs is not mounted"}, {"paranoid"}},
      {"tracefs unmounted, user at paranoid 2",
       {false, ENOENT, 0, false, 2},
       {"tracefs is not mounted", "perf_event_paranoid is 2 (a user that is not root"},
       {}},
      {"tracefs root's only, user at paranoid 1",
       {true, EACCES, 0, false, 1},
       {"tracefs is not readable by this user"},
       {"paranoid", "not mounted"}},
      {"no trace point", {true, ENOENT, 0, true, 2}, {"no raw_syscalls:sys_enter trace point"}, {"paranoid"}},
      {"user refused at paranoid 3", {true, 0, EACCES, false, 3}, {"perf_event_paranoid is 3"}, {"tracefs"}},
      {"root refused",
       {true, 0, EPERM, true, 2},
       {"failed as root", "Operation not permitted"},
       {"paranoid"}},
      {"user refused, setting unreadable",
       {true, 0, EACCES, false, std::nullopt},
       {"Permission denied"},
       {"paranoid is"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = SyscallCountRefusal(c.access);
    EXPECT_EQ(reason.empty(), c.named.empty()) << reason;
    for (const char* part : c.named) EXPECT_NE(reason.find(part), std::string::npos) << reason;
    for (const char* part : c.notNamed) EXPECT_EQ(reason.find(part), std::string::npos) << reason;
  }
}

}  // namespace
