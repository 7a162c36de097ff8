/*
 * Turns the command line into one JoyrelayParams record and prints the help text on request.
 * ProcessParams resets the record, then lets getopt_long deliver one option at a time; long and
 * short forms meet in the same switch. Logging options go on to HandleLoggingOption. After a
 * successful parse the caller still has to look at exitRequested, since asking for help is not a
 * failure. ToApplicationParams then copies out the part meant for the device application.
 */
#include "peripheralcliprocessor.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>

#include "consolewriter.h"
#include "logger.h"
#include "loggingoptions.h"
#include "osutils.h"

// A colon marks an option that takes an argument, so "-Vh" is V with the argument "h", while "-xh"
// is the two options x and h. Letters here must agree with the long options and the switch in
// ProcessParams.
const char* const CLIProcessor::kShortOptions = "xhm:a:y:on:V:";

const char* const CLIProcessor::kHelpText =
    "\n"
    "ABOUT  : Joyrelay handles configurable USB peripheral input to\n"
    "\n"
    "         control headpose, gestures, and varnex input.\n"
    "\n"
    "ACTIONS: \n"
    "  [-h | --help]           - this screen\n"
    "\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n"
    "\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n"
    "\n"
    "  [-o | --no-auto-mapping - overrides the DAZ default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n"
    "\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the DAZ when\n"
    "                            launching applications via the\n"
    "                            rigcmd --launch-sparse-device-application command\n"
    "\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n"
    "\n"
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n"
    "  [-x | --no-input]       - launch without peripheral support\n"
    "                            (for testing on server)\n"
    "\n"
    "\n"
    "\n";

namespace {

// The null flag pointers make getopt_long return the last column, which is why a long option
// reaches the same case as its letter. The all-zero entry ends the table and must stay last.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"manifest", required_argument, nullptr, 'm'},
    {"override-app-label", required_argument, nullptr, 'a'},
    {"no-auto-mapping", no_argument, nullptr, 'o'},
    {"app-name", required_argument, nullptr, 'y'},
    {"name", required_argument, nullptr, 'n'},
    ZQ_LOGGING_LONG_OPTIONS,
    {"no-input", no_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// exitRequested travels under the name helpShown. noInput is left out, so whoever starts the
// program has to read it from this record.
SparseDeviceApplicationParams JoyrelayParams::ToApplicationParams() const {
  SparseDeviceApplicationParams out;
  out.manifestPath = manifestPath;
  out.applicationLabel = applicationLabel;
  out.applicationName = applicationName;
  out.deviceName = deviceName;
  out.noAutoMapping = noAutoMapping;
  out.helpShown = exitRequested;
  return out;
}

// Options are applied in order, so the last of several -n wins. Words that are not options are not
// examined: getopt_long moves them behind the options and the loop ends at -1.
bool CLIProcessor::ProcessParams(int argc, char** argv) {
  // 0 rather than 1: glibc then also forgets the rest of an option cluster
  // and the permutation of an earlier parse.
  optind = 0;
  Reset();
  while (true) {
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == -1) return true;
    switch (code) {
      case 'a':
        params.applicationLabel = optarg;
        break;
      case 'h':
        WriteToConsole(STDOUT_FILENO, kHelpText);
        // Parsing goes on after the help: "-h -x" returns true with both exitRequested and noInput
        // set, and a bad option after -h still makes the result false.
        params.exitRequested = true;
        break;
      case 'm':
        params.manifestPath = GetFullPath(optarg);
        break;
      case 'n':
        params.deviceName = optarg;
        break;
      case 'o':
        params.noAutoMapping = true;
        break;
      case 'x':
        params.noInput = true;
        break;
      case 'y':
        params.applicationName = optarg;
        break;
      case LOGGING_OPTION_VERBOSITY:
      case LOGGING_OPTION_CONSOLE:
      case LOGGING_OPTION_NO_CONSOLE:
      case LOGGING_OPTION_CONSOLE_COLOR:
      case LOGGING_OPTION_NO_CONSOLE_COLOR:
      case LOGGING_OPTION_LOGFILE:
      case LOGGING_OPTION_NO_LOGFILE:
      case LOGGING_OPTION_LOGFILE_COLOR:
      case LOGGING_OPTION_NO_LOGFILE_COLOR:
      case LOGGING_OPTION_LOGFILE_BUFFER:
      case LOGGING_OPTION_NO_LOGFILE_BUFFER:
      case LOGGING_OPTION_LOGFILE_MAXSIZE: {
        // A flag of its own for each word: -h must not silence -Vh, and
        // every -Vh word shows the help once.
        bool helpShown = false;
        // A rejected logging option ends the parse like any other bad option, with the earlier
        // fields kept.
        if (!HandleLoggingOption(code, optarg, argc, argv, &helpShown, Logger::Get())) return false;
        if (helpShown) params.exitRequested = true;
        break;
      }
      default:  // '?': getopt_long has said what was wrong
        return false;
    }
  }
}
