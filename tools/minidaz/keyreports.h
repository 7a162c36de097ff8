#pragma once

#include <string>
#include <vector>

// Terminals that speak the progressive keyboard protocol report each key's
// press, repeat and release as an escape sequence ("CSI code ; mods:event u",
// the cursor and function keys in their own forms). Key codes here are those
// of zq.sd.KeyCode.
enum KeyEventType : int { kKeyTyped = 0, kKeyPress = 1, kKeyRepeat = 2, kKeyRelease = 3 };

struct ReportedKey {
  int code = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  int event = kKeyPress;
};

// What one read holds, in order: reported keys, and the bytes between them
// that are no report (handed back for the plain decoding).
struct KeyInputPiece {
  bool reported = false;
  ReportedKey key;    // when reported
  std::string plain;  // otherwise
};

// Splits bytes into pieces. A report cut off at the end stays in `bytes` for
// the next read; everything before it is consumed. Reports of keys without a
// code here (modifier keys alone, unknown keys) are dropped.
std::vector<KeyInputPiece> DecodeKeyReports(std::string& bytes);

// The terminal reports key events while the object lives, when it can: the
// constructor asks the terminal (a report of the protocol's flags comes
// before the answer to the device attributes, which every terminal gives)
// and switches the reports on; the destructor switches them off. Bytes typed
// while waiting for the answer are kept in `typed`.
class KeyReportingTerminal {
 public:
  KeyReportingTerminal(int in, int out, int waitMs, std::string& typed);
  ~KeyReportingTerminal();
  KeyReportingTerminal(const KeyReportingTerminal&) = delete;
  KeyReportingTerminal& operator=(const KeyReportingTerminal&) = delete;

  bool Active() const { return active_; }

 private:
  int out_ = -1;
  bool active_ = false;
};
