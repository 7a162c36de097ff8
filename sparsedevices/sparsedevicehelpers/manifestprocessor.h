#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "channeldescriptor.h"
#include "configurationstate.h"

// Reads sparse device manifests (one device, several devices, or a device's
// configuration) into one entry per device, and writes configuration
// manifests back to JSON text. Not locked: the application uses its processor
// on the main thread before the devices start; a command handler makes one
// for a single request on its device's thread.
class ManifestProcessor {
 public:
  // Application-wide values of a manifest.
  struct ApplicationData {
    std::string applicationName;
    std::string applicationLabel;
    // Set from the command line, never from a manifest.
    bool noAutoMapping = false;
  };

  // One device entry.
  struct ManifestData {
    std::string deviceType;
    std::string deviceName;
    std::string deviceLabel;
    float updateHertz = 0;  // 0 keeps the device's own rate
    std::vector<std::string> producerChannels;
    std::vector<std::string> observerChannels;
    // Shared by copies of the entry; the entry never hands these objects to
    // anyone (see TakeCustomChannels).
    std::vector<std::shared_ptr<ChannelDescriptor>> customChannels;
    ConfigurationState configurationState;
    bool automapProducerChannels = true;

    // Fresh copies of the custom channel descriptors, owned by the caller (a
    // channel factory takes them over); the entry's list is emptied.
    std::vector<ChannelDescriptor*> TakeCustomChannels();
  };

  ManifestProcessor() = default;

  // Loads a manifest file. An empty path is no error and reads nothing.
  bool ProcessManifest(const std::string& path);
  bool ProcessManifestString(const std::string& text);
  // Any failure here removes every entry, also those of earlier loads,
  // except a "Manifests" member that is not an array.
  bool ProcessManifest(Json::Value& root);
  // One device entry / one configuration manifest, appended on success.
  bool ProcessSparseDeviceManifest(Json::Value& entry);
  bool ProcessConfigurationManifest(Json::Value& entry);

  bool ParseUpdateHertz(const Json::Value& value, float& out);
  // deviceName only names the entry in messages.
  bool ParseCustomChannel(const Json::Value& value, ChannelDescriptor& out,
                          const std::string& deviceName = std::string());

  // The first entry, created when there is none.
  ManifestData& GetData();
  // The entry of that device (the first of that name), created in name
  // order when missing.
  ManifestData& GetData(const std::string& deviceName);
  ManifestData* FindData(const std::string& deviceName);
  // Warns when there is no entry.
  std::vector<ManifestData>& GetDatas();
  std::vector<ManifestData>& GetDataVector() { return datas; }

  ApplicationData& GetApplicationData() { return applicationData; }
  const ApplicationData& GetApplicationData() const { return applicationData; }

  void ClearDatas() { datas.clear(); }

  static std::string WriteConfigurationManifest(const ManifestData& data);
  static std::string WriteMultiConfigurationManifest(const std::vector<ManifestData>& datas);

 private:
  // The written configuration manifest of one entry, as a JSON object.
  static Json::Value MakeConfigurationObject(const ManifestData& data);
  // Steps shared by both entry kinds: name, duplicate check and label.
  bool ReadEntryHead(const Json::Value& entry, bool allowDuplicate, ManifestData& data);
  bool ReadDeviceEntry(const Json::Value& entry, ManifestData& data);
  bool ReadConfigurationEntry(const Json::Value& entry, ManifestData& data);
  // Properties and settings, which both entry kinds have.
  bool ReadConfiguration(const Json::Value& entry, ManifestData& data);
  bool ReadChannelNames(const Json::Value& entry, const char* key, const char* notArrayError,
                        const std::string& deviceName, std::vector<std::string>& out);

  ApplicationData applicationData;
  std::vector<ManifestData> datas;  // see the read operations for their order
};
