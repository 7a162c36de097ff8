// The status view (`minidaz status`) against the running program: it shows
// where the devices are now, however long they ran before it started, and
// every state it is sent, however briefly it lasts (a touchpad gesture's
// too, which stays once ended).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "fdutils_posix.h"
#include "joyrelayprocess.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// `minidaz status` with its standard output on a pipe, read while it runs:
// off a terminal it prints each changed view as lines and a blank line.
class StatusViewProcess {
 public:
  StatusViewProcess() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd write(fds[1]);
    output_ = UniqueFd(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write.Get(), STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(MINIDAZ_PATH), const_cast<char*>("status"), nullptr};
    if (posix_spawn(&pid_, MINIDAZ_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StatusViewProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  StatusViewProcess(const StatusViewProcess&) = delete;
  StatusViewProcess& operator=(const StatusViewProcess&) = delete;

  // Reads views until one satisfies `holds`, up to the deadline.
  ::testing::AssertionResult WaitForView(const std::function<bool(const std::string&)>& holds,
                                         std::chrono::milliseconds deadline = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      for (size_t blank; (blank = pending_.find("\n\n")) != std::string::npos;) {
        last_ = pending_.substr(0, blank + 1);
        pending_.erase(0, blank + 2);
        if (holds(last_)) return ::testing::AssertionSuccess();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{output_.Get(), POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t count = read(output_.Get(), buffer, sizeof(buffer));
      if (count <= 0) break;
      pending_.append(buffer, static_cast<size_t>(count));
    }
    return ::testing::AssertionFailure() << "no such view; the last one:\n" << last_;
  }
  // A view holding each of the texts.
  ::testing::AssertionResult WaitForView(std::initializer_list<std::string> texts) {
    const std::vector<std::string> wanted(texts);
    return WaitForView([&](const std::string& view) {
      for (const std::string& text : wanted) {
        if (view.find(text) == std::string::npos) return false;
      }
      return true;
    });
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
  std::string pending_;
  std::string last_;
};

// Named keys pressed and released in turn, each held for holdMs.
void PressKeys(std::vector<std::string> keys, int holdMs = 50) {
  keys.insert(keys.begin(), "keys");
  keys.insert(keys.end(), {"--release-ms", std::to_string(holdMs), "--timeout", "20000"});
  ProcessResult result = MiniDazProcess::RunClient(keys);
  ASSERT_EQ(result.code, 0) << result.standardError;
}

class StatusViewTest : public ProgramTest {
 protected:
  void StartProgram() {
    app.emplace(std::vector<std::string>{"-x"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp()) << "the devices did not start";
  }
  void Request(const std::string& device, const std::string& type, const std::string& json) {
    ProcessResult answer = Send(device, type, json);
    ASSERT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
  }

  std::optional<JoyrelayProcess> app;
};

TEST_F(StatusViewTest, StartedMidRunItShowsWhereTheDevicesAreNow) {
  ASSERT_TRUE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // Moves before the view: the head lifted and turned (a step on the
  // channel), controller 0 put back, a bumper held, absolute head movement
  // toggled on.
  Request("HeadposeSparseDevice", "HeadposeSetPosition", R"({"position": {"x": 0, "y": 1.7, "z": 0}})");
  ASSERT_NO_FATAL_FAILURE(PressKeys({"KeyCode-Left", "KeyCode-Tab"}));
  Request("InputSparseDevice", "zq.sd.input.SetPosition",
          R"({"controller_id": 0, "position": {"x": 0, "y": 0, "z": -3}})");
  Request("InputSparseDevice", "zq.sd.input.SetButtonPressed",
          R"({"controller_id": 1, "button": "ZQInputControllerButton_Bumper", "pressed": true})");

  StatusViewProcess view;
  EXPECT_TRUE(view.WaitForView([](const std::string& shown) {
    const std::string head = shown.substr(0, shown.find('\n'));
    return head.find("head         x +0.000 y +1.700 z +0.000   yaw ") == 0 &&
           head.find("yaw   +0.0") == std::string::npos &&
           shown.find("controller 0 x +0.000 y +0.000 z -3.000") != std::string::npos &&
           shown.find("buttons bumper") != std::string::npos &&
           shown.find("absolute     head movement on   controller movement off") != std::string::npos;
  }));

  // From there on the channels and the devices' events: Ctrl-R announces
  // controller 0's pose and leaves it where it is; the keypad moves the
  // right hand's centre; Tab toggles the flag back.
  ASSERT_NO_FATAL_FAILURE(PressKeys({"Ctrl-KeyCode-R", "KeyCode-KP_4", "KeyCode-Tab"}));
  EXPECT_TRUE(view.WaitForView({"controller 0 x +0.000 y +0.000 z -3.000", "resets sent 1",
                                "right centre x -", "absolute     head movement off"}));

  // Pruned, the head device registers anew and starts over at the origin.
  ProcessResult pruned = MiniDazProcess::RunClient(
      {"request", "PruneDevice", R"({"device_name": "HeadposeSparseDevice"})", "--timeout", "20000"});
  ASSERT_EQ(pruned.code, 0) << pruned.standardOutput << pruned.standardError;
  EXPECT_TRUE(view.WaitForView({"head         x +0.000 y +0.000 z +0.000   yaw   +0.0"}));
}

TEST_F(StatusViewTest, AFreshViewShowsAPressShorterThanItsRedraw) {
  ASSERT_TRUE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  StatusViewProcess view;
  ASSERT_TRUE(view.WaitForView({"devices      5 registered"}));
  // Off a terminal the view redraws twice a second; the press lasts 50 ms.
  ASSERT_NO_FATAL_FAILURE(PressKeys({"KeyCode-H"}));
  EXPECT_TRUE(view.WaitForView({"buttons home"}));
  EXPECT_TRUE(view.WaitForView({"trigger 0.00   buttons -"}));
  // A tap starts at the press and ends at the release; the device keeps
  // the ended gesture, and so does the view.
  ASSERT_NO_FATAL_FAILURE(PressKeys({"KeyCode-T"}));
  EXPECT_TRUE(view.WaitForView({"gesture Tap (started)"}));
  EXPECT_TRUE(view.WaitForView({"gesture Tap (ended)"}));
}

TEST_F(StatusViewTest, StartedBeforeTheProgramItReadsEachDeviceAsItComes) {
  ASSERT_TRUE(StartServer());
  StatusViewProcess view;
  ASSERT_TRUE(view.WaitForView({"head         -", "absolute     -", "devices      0 registered"}));
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  EXPECT_TRUE(view.WaitForView({"head         x +0.000 y +0.000 z +0.000", "controller 1 x +0.000",
                                "absolute     head movement off", "devices      5 registered"}));
  Request("HeadposeSparseDevice", "HeadposeSetPosition", R"({"position": {"x": 0, "y": 0.5, "z": 0}})");
  EXPECT_TRUE(view.WaitForView({"head         x +0.000 y +0.500 z +0.000"}));
}

}  // namespace
