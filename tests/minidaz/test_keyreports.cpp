// The terminal's key reports as minidaz keys reads them: presses, repeats
// and releases with their modifiers, the cursor and function keys, reports
// cut off between reads, and bytes that are no report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyCodes.pb.h"
#include "keyreports.h"

namespace {

std::string Describe(const std::vector<KeyInputPiece>& pieces) {
  std::string text;
  for (const KeyInputPiece& piece : pieces) {
    if (!text.empty()) text += " ";
    if (!piece.reported) {
      text += "plain(" + piece.plain + ")";
      continue;
    }
    const ReportedKey& key = piece.key;
    if (key.ctrl) text += "Ctrl-";
    if (key.alt) text += "Alt-";
    if (key.shift) text += "Shift-";
    text += std::to_string(key.code) + "/" + std::to_string(key.event);
  }
  return text;
}

TEST(KeyReports, DecodeToKeyCodesModifiersAndEvents) {
  const int w = 'W';
  const struct {
    const char* bytes;
    std::string expected;
  } cases[] = {
      {"\x1b[119u", std::to_string(w) + "/1"},                          // w pressed
      {"\x1b[119;1:2u", std::to_string(w) + "/2"},                      // repeated
      {"\x1b[119;1:3u", std::to_string(w) + "/3"},                      // released
      {"\x1b[119;5u", "Ctrl-" + std::to_string(w) + "/1"},              // with Ctrl
      {"\x1b[49;2:3u", "Shift-49/3"},                                   // Shift-1 released
      {"\x1b[32;3u", "Alt-32/1"},                                       // Alt-Space
      {"\x1b[13u\x1b[9u\x1b[127u\x1b[27u", "257/1 258/1 259/1 256/1"},  // Enter Tab Backspace Escape
      {"\x1b[A\x1b[1;1:3D", "265/1 263/3"},                             // Up pressed, Left released
      {"\x1b[1;5:2C", "Ctrl-262/2"},                                    // Ctrl-Right repeated
      {"\x1b[3~\x1b[15;1:3~", "261/1 294/3"},                           // Delete, F5 released
      {"\x1b[57403u", "324/1"},                                         // keypad 4
      {"\x1b[57441;2u", ""},                                            // Shift alone: no key here
      {"\x1b[?1u", ""},                                                 // a late reply to the query
      {"\x1b[119;1:9u", ""},                                            // an event type that does not exist
      {"ab\x1b[119ux", "plain(ab) 87/1 plain(x)"},                      // plain bytes keep their place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string bytes = c.bytes;
    EXPECT_EQ(Describe(DecodeKeyReports(bytes)), c.expected);
    EXPECT_EQ(bytes, "");
  }
}

TEST(KeyReports, AReportCutOffWaitsForTheRestOfIt) {
  std::string bytes = "\x1b[119u\x1b[119;1";
  EXPECT_EQ(Describe(DecodeKeyReports(bytes)), "87/1");
  EXPECT_EQ(bytes, "\x1b[119;1");
  bytes += ":3u";
  EXPECT_EQ(Describe(DecodeKeyReports(bytes)), "87/3");
  EXPECT_EQ(bytes, "");
}

}  // namespace
