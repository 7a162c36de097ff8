// minidaz keys: reads the terminal without line editing or echo and sends
// each typed key to a peripheral device as zq.sd.KeyInput. A terminal that
// reports key presses and releases is asked to; otherwise a key is sent as
// pressed when it is typed, and as released once no repeat of it has arrived
// for the release delay (longer than the terminal's autorepeat delay, so a
// held key stays pressed). With processes to follow, it ends as soon as one
// of them does.
#include "keys.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "KeyMouseInput.pb.h"
#include "amessagepipeprovider.h"
#include "clients.h"
#include "dazrequests.pb.h"
#include "keyinputnames.h"
#include "keyreports.h"
#include "messageutils.h"
#include "nearestnames.h"
#include "peripheralbindingnames.h"
#include "processwatch.h"
#include "runstatusview.h"
#include "stringutils.h"
#include "waitinterrupt.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kDefaultDevice[] = "PeripheralKeyMouseSparseDevice";
const char kIdentity[] = "minidaz.keys";

std::atomic<int> g_stopSignal{0};  // the signal that asked to stop, 0 until one does

void OnStopSignal(int signal) { g_stopSignal.store(signal); }

// One typed key: its code and the modifiers the terminal encoded with it.
struct TypedKey {
  int code = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  bool operator<(const TypedKey& other) const {
    return std::tie(code, shift, ctrl, alt, super) <
           std::tie(other.code, other.shift, other.ctrl, other.alt, other.super);
  }
};

// The terminal in character mode while the object lives; signals stay on,
// so Ctrl-C reaches the whole foreground job.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    // Ctrl-C still interrupts; Ctrl-Z and Ctrl-\ would stop or kill this
    // process without giving the terminal back.
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The key of one plain character, 0 when it has none.
TypedKey KeyOfCharacter(unsigned char c) {
  TypedKey key;
  if (c == '\r' || c == '\n') {
    key.code = zq::sd::KeyCode_Enter;
  } else if (c == '\t') {
    key.code = zq::sd::KeyCode_Tab;
  } else if (c == 127 || c == 8) {
    key.code = zq::sd::KeyCode_Backspace;
  } else if (c >= 1 && c <= 26) {  // Ctrl and a letter
    key.code = 'A' + c - 1;
    key.ctrl = true;
  } else if (c >= 'a' && c <= 'z') {
    key.code = std::toupper(c);
  } else if (c >= 'A' && c <= 'Z') {
    key.code = c;
    key.shift = true;
  } else if (c >= 32 && c <= 96) {
    key.code = c;
  }
  return key;
}

// Splits what was read into keys: plain characters, ESC followed by a
// character (Alt), the cursor keys' escape sequences and a lone ESC.
std::vector<TypedKey> DecodeKeys(const std::string& bytes) {
  std::vector<TypedKey> keys;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c != 27) {
      TypedKey key = KeyOfCharacter(c);
      if (key.code != 0) keys.push_back(key);
      continue;
    }
    if (i + 1 >= bytes.size()) {
      keys.push_back(TypedKey{zq::sd::KeyCode_Escape});
      continue;
    }
    if ((bytes[i + 1] == '[' || bytes[i + 1] == 'O') && i + 2 < bytes.size()) {
      TypedKey key;
      switch (bytes[i + 2]) {
        case 'A':
          key.code = zq::sd::KeyCode_Up;
          break;
        case 'B':
          key.code = zq::sd::KeyCode_Down;
          break;
        case 'C':
          key.code = zq::sd::KeyCode_Right;
          break;
        case 'D':
          key.code = zq::sd::KeyCode_Left;
          break;
        default:
          break;
      }
      // Skip the rest of a longer sequence (parameters, then a final letter).
      size_t end = i + 2;
      while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end])) && bytes[end] != '~')
        ++end;
      if (key.code != 0) keys.push_back(key);
      i = end;
      continue;
    }
    TypedKey key = KeyOfCharacter(static_cast<unsigned char>(bytes[i + 1]));
    key.alt = true;
    if (key.code != 0) keys.push_back(key);
    ++i;
  }
  return keys;
}

// How the status view names a key: "Ctrl-W", "Up", "KP_4".
std::string KeyText(const TypedKey& key) {
  std::string text;
  if (key.ctrl) text += "Ctrl-";
  if (key.alt) text += "Alt-";
  if (key.shift) text += "Shift-";
  if (key.super) text += "Super-";
  switch (key.code) {
    case zq::sd::KeyCode_Enter:
      return text + "Enter";
    case zq::sd::KeyCode_Tab:
      return text + "Tab";
    case zq::sd::KeyCode_Backspace:
      return text + "Backspace";
    case zq::sd::KeyCode_Escape:
      return text + "Escape";
    case zq::sd::KeyCode_Up:
      return text + "Up";
    case zq::sd::KeyCode_Down:
      return text + "Down";
    case zq::sd::KeyCode_Left:
      return text + "Left";
    case zq::sd::KeyCode_Right:
      return text + "Right";
    case ' ':
      return text + "Space";
    default:
      break;
  }
  if (key.code > 32 && key.code < 127) return text + static_cast<char>(key.code);
  if (key.code >= zq::sd::KeyCode_KP_0 && key.code <= zq::sd::KeyCode_KP_9)
    return text + "KP_" + std::to_string(key.code - zq::sd::KeyCode_KP_0);
  return text + "key " + std::to_string(key.code);
}

// Sends keys to the device. Each problem is said on standard error, or, when
// quiet (the status view shows it), only kept for Problem().
class KeySender {
 public:
  // `server`: the server's address as found before the terminal went raw.
  // Looking it up again would read the registry anew, and its complaints
  // (several servers running, say) would be written across the view.
  KeySender(std::string device, MessageAddress server, int64_t timeoutMs, bool quiet)
      : device_(std::move(device)), server_(std::move(server)), timeoutMs_(timeoutMs), quiet_(quiet) {}
  ~KeySender() { ZMQMessageManager::Get()->Cleanup(); }

  // What went wrong with the last key sent, in a few words; empty when
  // nothing did.
  const std::string& Problem() const { return problem_; }
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  bool Send(const TypedKey& key, bool pressed) {
    problem_.clear();
    zq::sd::KeyInput input;
    zq::sd::KeyInputState* state = input.add_state();
    state->set_key_code(static_cast<zq::sd::KeyCode>(key.code));
    state->set_pressed(pressed);
    zq::sd::KeyModState* modifiers = state->mutable_key_mod();
    modifiers->set_mod_shift(key.shift);
    modifiers->set_mod_ctrl(key.ctrl);
    modifiers->set_mod_alt(key.alt);
    modifiers->set_mod_super(key.super);
    // A device that restarted has a new address: look it up once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (address_.IsEmpty() && !LookUp()) return false;
      if (Exchange(input)) return true;
      address_ = MessageAddress();
    }
    return false;
  }

 private:
  AMessagePipeProvider* Provider() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  }

  bool LookUp() {
    zq::daz::GetDeviceRequestReplyAddress lookup;
    lookup.set_device_name(device_);
    lookup.set_flag(false);
    lookup.set_requester_name(kIdentity);
    std::string type;
    std::string payload;
    if (!Ask(server_, "the server", lookup, type, payload)) return false;
    zq::daz::GetDeviceRequestReplyAddress_Reply reply;
    if (type != reply.GetTypeName() || !reply.ParseFromString(payload)) {
      Complain("the server does not know the device",
               "the server does not know the device '" + device_ + "'");
      return false;
    }
    address_ = MessageAddress::FromString(reply.address());
    return !address_.IsEmpty();
  }

  bool Exchange(const zq::sd::KeyInput& input) {
    std::string type;
    std::string payload;
    if (!Ask(address_, "the device", input, type, payload)) return false;
    if (type != zq::sd::KeyInput_Reply().GetTypeName()) {
      const std::string shown = PrintableText(type, 60);
      Complain("the device answered " + shown, device_ + " answered " + shown);
    }
    return true;
  }

  // `peer` names whom the address belongs to in a problem's few words.
  bool Ask(const MessageAddress& address, const char* peer, const google::protobuf::MessageLite& request,
           std::string& type, std::string& payload) {
    AMessagePipeRequestReply* pipe = Provider()->GetRequestReplyClient(address, kIdentity);
    if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs_, nullptr)) {
      Complain(std::string("cannot send to ") + peer,
               "cannot send " + request.GetTypeName() + " to " + LoggedText(address.ToString()));
      return false;
    }
    std::unique_ptr<AMessage> reply(pipe->ReceiveNext(timeoutMs_, nullptr));
    auto* message = dynamic_cast<ZMQMessage*>(reply.get());
    if (message == nullptr) {
      Complain(std::string("no answer from ") + peer,
               "no answer to " + request.GetTypeName() + " from " + LoggedText(address.ToString()));
      return false;
    }
    type = message->GetTypeName();
    payload = message->Payload().to_string();
    return true;
  }

  void Complain(const std::string& brief, const std::string& full) {
    problem_ = brief;
    if (!quiet_) fprintf(stderr, "minidaz: %s\r\n", full.c_str());
  }

  std::string device_;
  const MessageAddress server_;
  int64_t timeoutMs_;
  bool quiet_;
  MessageAddress address_;
  std::string problem_;
};

}  // namespace

namespace {

// Presses and releases each named key in turn.
int SendNamedKeys(const std::string& device, const MessageAddress& server, const std::vector<TypedKey>& keys,
                  std::chrono::milliseconds hold, int64_t timeoutMs) {
  KeySender sender(device, server, timeoutMs, false);
  for (const TypedKey& key : keys) {
    if (!sender.Send(key, true)) return EXIT_NO_ANSWER;
    std::this_thread::sleep_for(hold);
    if (!sender.Send(key, false)) return EXIT_NO_ANSWER;
  }
  return EXIT_ANSWERED;
}

// What the view says of the followed processes that are stopped (as a
// debugger holds them, or SIGSTOP): each by its name and id, and that the
// view waits for it, under the view's own lines.
std::vector<std::string> StoppedLines(const std::vector<pid_t>& stopped) {
  std::vector<std::string> lines;
  for (pid_t pid : stopped) {
    FILE* comm = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    char name[64] = "process";
    if (comm != nullptr) {
      if (fgets(name, sizeof(name), comm) == nullptr) snprintf(name, sizeof(name), "process");
      fclose(comm);
    }
    name[strcspn(name, "\n")] = '\0';
    const std::string id = std::to_string(pid);
    lines.push_back("stopped      " + std::string(name) + " (process " + id + "), by SIGSTOP or a debugger:");
    lines.push_back("             waiting until it goes on (kill -CONT " + id + "); Ctrl-C ends");
  }
  return lines;
}

}  // namespace

int RunKeys(const std::vector<std::string>& arguments, int64_t releaseMs, int64_t timeoutMs, bool status,
            const std::vector<int64_t>& whilePids) {
  // Key names as the bindings write them; anything else names the device.
  std::vector<std::string> devices;
  std::vector<TypedKey> named;
  for (const std::string& argument : arguments) {
    if (!LooksLikeKeyName(argument)) {
      devices.push_back(argument);
      continue;
    }
    NamedKey key;
    if (!ParseKeyName(argument, key)) {
      const std::vector<std::string> nearest = NearestKeyNames(argument);
      fprintf(stderr, "minidaz: '%s' names no key%s\n", argument.c_str(),
              nearest.empty() ? "" : ("; nearest: " + JoinNames(nearest)).c_str());
      return EXIT_BAD_INPUT;
    }
    named.push_back(TypedKey{key.code, key.shift, key.ctrl, key.alt, key.super});
  }
  if (devices.size() > 1) {
    fprintf(stderr,
            "usage: minidaz keys [device] [key name ...] [--release-ms MS] [--timeout MS]\n"
            "                    [--status] [--while-pid PID]\n");
    return EXIT_BAD_INPUT;
  }
  const std::string device = devices.empty() ? kDefaultDevice : devices[0];
  // The processes followed are watched from before the first request: the
  // end of one cuts every wait of this thread short.
  std::optional<ProcessWatch> watch;
  if (!whilePids.empty()) watch.emplace(std::vector<pid_t>(whilePids.begin(), whilePids.end()));
  ScopedWaitInterrupt cutShort(watch ? watch->Fd() : -1);
  auto watchedEnded = [&] { return watch && watch->Ended(); };
  if (watchedEnded()) return EXIT_PROCESS_ENDED;
  // A device that is not there is said before any key is read or sent.
  MessageAddress server;
  const int checked = CheckDeviceRegistered(device, timeoutMs > 0 ? timeoutMs : 2000, &server);
  if (checked != EXIT_ANSWERED) {
    if (watchedEnded()) return EXIT_PROCESS_ENDED;
    NamedKey key;
    if (!devices.empty() && ParseKeyName(PeripheralBindingNames::kKeyCodePrefix + device, key)) {
      fprintf(stderr, "minidaz: a key is named as the bindings name it: %s%s\n",
              PeripheralBindingNames::kKeyCodePrefix, device.c_str());
    }
    return checked;
  }
  const auto releaseDelay = std::chrono::milliseconds(releaseMs > 0 ? releaseMs : 600);
  if (!named.empty()) {
    const int sent = SendNamedKeys(device, server, named, releaseDelay, timeoutMs > 0 ? timeoutMs : 2000);
    return sent != EXIT_ANSWERED && watchedEnded() ? EXIT_PROCESS_ENDED : sent;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  KeySender sender(device, server, timeoutMs > 0 ? timeoutMs : 2000, false);
  RawTerminal terminal;
  std::string early;  // typed while the terminal was asked
  KeyReportingTerminal reporting(STDIN_FILENO, STDOUT_FILENO, 500, early);
  // Short lines: the status view below fits a terminal of 80 columns too.
  fprintf(stderr, "minidaz: typed keys go to %s; Ctrl-C ends\r\n", device.c_str());
  if (reporting.Active()) fprintf(stderr, "         (the terminal reports presses and releases)\r\n");
  // Stopped before the sender cleans the transport up, and before the
  // terminal is given back.
  std::unique_ptr<StatusView> view;
  if (status) {
    view = std::make_unique<StatusView>();
    if (!view->Start(timeoutMs > 0 ? timeoutMs : 2000, server)) view.reset();
  }
  // Lines written across the view would garble it: it shows the problems.
  if (view) sender.SetQuiet(true);

  int result = EXIT_ANSWERED;
  auto send = [&](const TypedKey& key, bool pressed) {
    const bool sent = sender.Send(key, pressed);
    if (!sent) result = EXIT_NO_ANSWER;
    if (!view) return;
    std::string text = KeyText(key) + (pressed ? " pressed" : " released");
    if (!sender.Problem().empty()) text += (sent ? "; " : "; not sent: ") + sender.Problem();
    view->NoteKey(text);
  };
  std::map<TypedKey, Clock::time_point> held;  // key -> when it was last typed
  std::map<int, TypedKey> reported;            // code -> the key as pressed, until its release is reported
  // A key typed without a report: pressed now, released by the timer.
  auto typed = [&](const TypedKey& key) {
    if (held.find(key) == held.end()) send(key, true);
    held[key] = Clock::now();
  };
  auto onReport = [&](const ReportedKey& report) {
    TypedKey key{report.code, report.shift, report.ctrl, report.alt, report.super};
    if (key.ctrl && key.code == 'C' && report.event != kKeyRelease) {
      // Reported, Ctrl-C sends no signal: stop the job as the terminal would.
      kill(0, SIGINT);
      return;
    }
    auto found = reported.find(report.code);
    if (report.event == kKeyRelease) {
      if (found == reported.end()) return;
      send(found->second, false);
      reported.erase(found);
    } else if (found == reported.end()) {
      send(key, true);
      reported[report.code] = key;
    }
  };
  for (const TypedKey& key : DecodeKeys(early)) typed(key);

  std::string pending;  // a report cut off at the end of a read
  bool open = true;
  bool ended = false;  // a process followed ended
  while (g_stopSignal.load() == 0 && (open || !held.empty() || !reported.empty())) {
    // Wake for input, when the next held key is due for release, or when
    // a process followed ends.
    int waitMs = 200;
    const Clock::time_point now = Clock::now();
    for (const auto& [key, last] : held) {
      auto due = std::chrono::duration_cast<std::chrono::milliseconds>(last + releaseDelay - now).count();
      waitMs = std::max<int>(0, std::min<int>(waitMs, static_cast<int>(due)));
    }
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {watch ? watch->Fd() : -1, POLLIN, 0}};
    // Without input the descriptor is left out: poll then only waits.
    const int polled = open ? poll(ready, 2, waitMs) : poll(ready + 1, 1, waitMs);
    if (watchedEnded()) {
      ended = true;
      break;
    }
    if (view && watch) view->NoteStopped(StoppedLines(watch->Stopped()));
    if (open && polled > 0 && ready[0].revents != 0) {
      char buffer[64];
      ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (count <= 0) {
        open = false;  // end of input: the held keys are released below
      } else {
        std::string bytes = pending + std::string(buffer, static_cast<size_t>(count));
        pending.clear();
        // An escape sequence may arrive in pieces.
        while (!bytes.empty() && bytes.back() == 27) {
          pollfd more{STDIN_FILENO, POLLIN, 0};
          if (poll(&more, 1, 30) <= 0) break;
          ssize_t extra = read(STDIN_FILENO, buffer, sizeof(buffer));
          if (extra <= 0) break;
          bytes.append(buffer, static_cast<size_t>(extra));
        }
        if (!reporting.Active()) {
          for (const TypedKey& key : DecodeKeys(bytes)) typed(key);
        } else {
          for (const KeyInputPiece& piece : DecodeKeyReports(bytes)) {
            if (piece.reported) {
              onReport(piece.key);
            } else {
              for (const TypedKey& key : DecodeKeys(piece.plain)) typed(key);
            }
          }
          // Only a report's length is worth waiting for.
          if (bytes.size() <= 32) pending = bytes;
        }
      }
    }
    const Clock::time_point after = Clock::now();
    for (auto it = held.begin(); it != held.end();) {
      if (!open || after >= it->second + releaseDelay) {
        send(it->first, false);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    if (!open) {
      for (const auto& entry : reported) send(entry.second, false);
      reported.clear();
    }
  }
  if (ended) return EXIT_PROCESS_ENDED;
  // Nothing stays pressed at the device.
  for (const auto& entry : held) sender.Send(entry.first, false);
  for (const auto& entry : reported) sender.Send(entry.second, false);
  // Stopped by a signal: as a shell reports a command that the signal ended.
  const int signal = g_stopSignal.load();
  return signal != 0 ? 128 + signal : result;
}
