// sdapptest: a device application hosting one generic sparse device per
// manifest entry, for tests of the framework against a real server. Its
// entry mirrors the program's: -1 when the command line or the manifest is
// refused, 1 after a normal run that was stopped, 0 when no server runs.
//
//   sdapptest --manifest FILE [--label LABEL] [--name NAME] [logging options]
#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "logger.h"
#include "loggingoptions.h"
#include "sparsedevice.h"
#include "sparsedeviceapplication.h"
#include "sparsedevicemule.h"

namespace {

// A device with nothing of its own: channels and configuration come from
// its manifest entry.
class GenericTestDevice : public SparseDevice {
 public:
  GenericTestDevice() : SparseDevice(SparseDeviceType::Generic) {}
};

class TestApplication : public SparseDeviceApplication {
 public:
  ~TestApplication() override {
    // The hosts go with this object: stop them first.
    RequestStop();
    Shutdown();
  }

  std::string GetVersion() override { return "0.0.1"; }

  bool ProcessParams(int argc, char** argv) override {
    enum { kManifest = 20000, kLabel, kName };
    std::vector<struct option> options = {
        {"manifest", required_argument, nullptr, kManifest},
        {"label", required_argument, nullptr, kLabel},
        {"name", required_argument, nullptr, kName},
        ZQ_LOGGING_LONG_OPTIONS,
        {nullptr, 0, nullptr, 0},
    };
    SparseDeviceApplicationParams params;
    bool helpShown = false;
    optind = 0;
    while (true) {
      int code = getopt_long(argc, argv, kLoggingShortOptions, options.data(), nullptr);
      if (code == -1) break;
      switch (code) {
        case kManifest:
          params.manifestPath = optarg;
          break;
        case kLabel:
          params.applicationLabel = optarg;
          break;
        case kName:
          params.applicationName = optarg;
          break;
        case '?':
          return false;
        default:
          if (!HandleLoggingOption(code, optarg, argc, argv, &helpShown, Logger::Get())) return false;
      }
    }
    if (optind < argc) {
      fprintf(stderr, "sdapptest: unexpected argument '%s'\n", argv[optind]);
      return false;
    }
    if (params.manifestPath.empty()) {
      fprintf(stderr, "sdapptest: --manifest FILE is required\n");
      return false;
    }
    return ApplyParams(params, std::string());
  }

  bool RunDevices() override {
    bool result = true;
    for (const ManifestProcessor::ManifestData& entry : GetManifestProcessor().GetDatas()) {
      hosts.push_back(std::make_unique<SparseDeviceMule<GenericTestDevice>>());
      result = StartDeviceMule(hosts.back().get(), entry, this) && result;
    }
    return result;
  }

 private:
  std::vector<std::unique_ptr<SparseDeviceMule<GenericTestDevice>>> hosts;
};

}  // namespace

int main(int argc, char** argv) {
  TestApplication application;
  if (!application.ProcessParams(argc, argv)) return -1;
  return application.Run() ? 1 : 0;
}
