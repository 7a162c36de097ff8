#pragma once

#include <string>

#include "sparsedeviceapplication.h"

// What the command line of the program asks for. The first six fields are
// handed to the device application as they are; an empty string means the
// option was not given (the manifest's own value, or the default manifest,
// stays).
struct JoyrelayParams {
  std::string manifestPath;      // -m, made absolute
  std::string applicationLabel;  // -a
  std::string applicationName;   // -y
  std::string deviceName;        // -n
  bool noAutoMapping = false;    // -o
  bool exitRequested = false;    // -h, or the logging options' own help
  bool noInput = false;          // -x: no game controllers

  SparseDeviceApplicationParams ToApplicationParams() const;
};

// Parses the program's command line into one JoyrelayParams.
class CLIProcessor {
 public:
  CLIProcessor() { Reset(); }

  void Reset() { params = JoyrelayParams(); }
  // The whole command line; false at the first bad option (getopt_long has
  // reported it). The record keeps what was parsed until then.
  bool ProcessParams(int argc, char** argv);
  const JoyrelayParams& GetParams() const { return params; }

  // What -h prints.
  static const char* const kHelpText;
  // getopt_long's short options.
  static const char* const kShortOptions;

 private:
  JoyrelayParams params;
};
