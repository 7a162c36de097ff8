// The example of minidaz's README, run line by line against the program:
// what a person copies from it must work.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "joyrelayprocess.h"

namespace {

// The words of a command line as a shell splits them: blanks separate,
// quotes group (no escapes inside single quotes).
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The minidaz command lines of the README's example block.
std::vector<std::string> ExampleCommands() {
  std::ifstream in(MINIDAZ_README);
  std::vector<std::string> commands;
  bool marked = false, inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<!-- example: run by the tests", 0) == 0) {
      marked = true;
    } else if (marked && !inside && line.rfind("```", 0) == 0) {
      inside = true;
    } else if (inside && line.rfind("```", 0) == 0) {
      break;
    } else if (inside && line.rfind("minidaz ", 0) == 0) {
      commands.push_back(line);
    }
  }
  return commands;
}

class MiniDazReadmeTest : public ProgramTest {};

TEST_F(MiniDazReadmeTest, TheExampleListsDevicesMovesTheHeadAndSendsKeys) {
  const std::vector<std::string> commands = ExampleCommands();
  ASSERT_GE(commands.size(), 5u) << "no example block in " << MINIDAZ_README;
  ASSERT_TRUE(StartServer());
  JoyrelayProcess app({"-x"});
  app.Start();
  ASSERT_TRUE(WaitForStartUp()) << "the devices did not start";

  std::vector<std::string> positions;  // what each HeadposeGetPosition answered
  for (const std::string& command : commands) {
    std::vector<std::string> words = ShellWords(command);
    words.erase(words.begin());
    ProcessResult result = MiniDazProcess::RunClient(words);
    EXPECT_EQ(result.code, 0) << command << "\n" << result.standardOutput << result.standardError;
    if (words[0] == "devices") {
      for (const std::string& name : ShippedDeviceNames()) {
        EXPECT_NE(result.standardOutput.find(name + "  label "), std::string::npos) << result.standardOutput;
      }
    }
    if (words.size() > 2 && words[2] == "HeadposeGetPosition") {
      positions.push_back(AnswerJson(result)["position"].toStyledString());
    }
  }
  // The head stood where it was put, and the key moved it.
  ASSERT_EQ(positions.size(), 2u);
  Json::Value put;
  put["x"] = 0;
  put["y"] = 1.7;
  put["z"] = 0;
  EXPECT_EQ(positions[0], put.toStyledString());
  EXPECT_NE(positions[1], positions[0]);

  app.Type("quit\n");
  EXPECT_EQ(app.Wait().state, ProcessResult::EXITED);
}

}  // namespace
