/*
 * Turns manifest JSON into ManifestData entries and turns entries back into configuration
 * manifests. The path and text overloads only parse; both end in the Json::Value overload, which
 * reads the application keys and then either walks a "Manifests" array or picks a reader by
 * "ManifestType". An entry is built in a local ManifestData and moved into datas only after its
 * last step succeeded, so a half-read entry is not seen by others. Entries pile up over several
 * loads, and the duplicate check covers those of earlier loads too.
 */
#include "manifestprocessor.h"

#include <algorithm>
#include <sstream>

#include "configurationsettingutils.h"
#include "jsonutils.h"
#include "logger.h"
#include "propertyutils.h"
#include "stringutils.h"
#include "variantutils.h"

namespace {

// Starting text of a new custom channel descriptor. Name, type and label are overwritten on a
// successful parse, so only a left-out DefaultProducer keeps it.
const char* const kUndefined = "undefined";

// The articles are part of the result because it completes messages such as "should be text, not
// an array". The results are literals, so the pointer stays valid for as long as a caller wants
// it.
const char* KindName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "a number";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "a boolean";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "an unknown kind";
}

// "Manifest entry 'Pad'", or the bare words when the name is not known yet.
std::string EntryPlace(const std::string& deviceName) {
  return deviceName.empty() ? std::string("Manifest entry") : "Manifest entry '" + deviceName + "'";
}

// Text as the JSON library converts it (strings, numbers, booleans, null);
// arrays and objects fail with a message naming the entry and the member.
bool ReadText(const Json::Value& value, const std::string& place, const std::string& member,
              std::string& out) {
  // Tested before asString, which throws for these two kinds. Null passes and becomes empty text,
  // and the number 12 becomes "12". On failure out keeps what it held, which callers use to preset
  // a default.
  if (value.isArray() || value.isObject()) {
    LOG_ERROR("%s: member \"%s\" should be text, not %s", LoggedText(place).c_str(),
              LoggedText(member).c_str(), KindName(value));
    return false;
  }
  out = value.asString();
  return true;
}

// A boolean as the JSON library converts it (booleans, numbers, null).
bool ReadBool(const Json::Value& value, const std::string& place, const std::string& member, bool& out) {
  // Strings are refused as well, so "true" in quotes is an error and not a true value. Of what
  // passes, null reads as false and a number as whether it differs from zero.
  if (value.isString() || value.isArray() || value.isObject()) {
    LOG_ERROR("%s: member \"%s\" should be a boolean, not %s", LoggedText(place).c_str(),
              LoggedText(member).c_str(), KindName(value));
    return false;
  }
  out = value.asBool();
  return true;
}

// Only an object has members; asking anything else for one would throw.
bool Has(const Json::Value& object, const char* key) { return object.isObject() && object.isMember(key); }

// The application keys of a root: the value when present, else the default
// when nothing is set yet.
bool ReadApplicationText(const Json::Value& root, const char* key, const char* fallback, std::string& field) {
  if (!Has(root, key)) {
    // A value from an earlier load survives a manifest without the key: after a load that set the
    // label to "Desk", a second one lacking ApplicationLabel leaves "Desk" in place.
    if (field.empty()) field = fallback;
    return true;
  }
  std::string text;
  if (!ReadText(root[key], "Manifest", key, text)) {
    if (field.empty()) field = fallback;
    return false;
  }
  field = text;
  return true;
}

}  // namespace

// Emptying the list drops only this entry's references; a copy of the entry made earlier still has
// its own list and can give out its channels. A second call on the same entry returns nothing.
std::vector<ChannelDescriptor*> ManifestProcessor::ManifestData::TakeCustomChannels() {
  std::vector<ChannelDescriptor*> copies;
  copies.reserve(customChannels.size());
  for (const auto& descriptor : customChannels) copies.push_back(new ChannelDescriptor(*descriptor));
  customChannels.clear();
  return copies;
}

bool ManifestProcessor::ProcessManifest(const std::string& path) {
  // Returns before the application keys are handled, so their defaults are not filled in either.
  if (path.empty()) {
    LOG_WARNING("Empty path passed to ManifestProcessor::ProcessManifest");
    return true;
  }
  LOG_VERBOSE("Loading sparse device manifest: %s", LoggedText(path).c_str());
  Json::Value root;
  std::ostringstream errors;
  // A parse failure here, as in ProcessManifestString, leaves the entries of earlier loads alone;
  // they are cleared only by failures after the JSON was parsed.
  if (!GetJsonRootOfFile(path, root, errors)) {
    LOG_ERROR("Failed to parse manifest JSON data from %s\n%s", LoggedText(path).c_str(),
              LoggedLines(errors.str()).c_str());
    return false;
  }
  return ProcessManifest(root);
}

bool ManifestProcessor::ProcessManifestString(const std::string& text) {
  Json::Value root;
  std::ostringstream errors;
  if (!GetJsonRootOfString(text, root, errors)) {
    // The parser quotes the text it stopped at, which may come from a request.
    LOG_ERROR("Failed to parse manifest JSON data\n%s", LoggedLines(errors.str()).c_str());
    return false;
  }
  return ProcessManifest(root);
}

bool ManifestProcessor::ProcessManifest(Json::Value& root) {
  const Json::Value& document = root;  // read only: operator[] must not add members
  bool ok = ReadApplicationText(document, "ApplicationLabel", "Unknown Application",
                                applicationData.applicationLabel);
  // The call stands before "&& ok" so that it runs even when the label failed. The other way
  // round, short-circuiting would skip it, losing its message and its default.
  ok = ReadApplicationText(document, "ApplicationName", "UnknownApplication",
                           applicationData.applicationName) &&
       ok;
  // isMember below throws on anything but an object or null, so the other kinds must leave here. A
  // null root goes on and fails later for its lack of a ManifestType.
  if (!document.isObject() && !document.isNull()) {
    LOG_ERROR("Manifest should be a JSON object, not %s", KindName(document));
    ok = false;
  }
  if (!ok) {
    ClearDatas();
    return false;
  }

  // This member takes precedence: a document that has both "Manifests" and "ManifestType" is read
  // as a list, and its own type is not looked at.
  if (document.isMember("Manifests")) {
    const Json::Value& manifests = document["Manifests"];
    if (!manifests.isArray()) {
      LOG_ERROR("Found Manifests entry for multiple manifests, but not expected array type");
      return false;
    }
    LOG_VERBOSE("Processing multiple manifests...");
    bool allRead = true;
    for (Json::ArrayIndex i = 0; i < manifests.size() && allRead; ++i) {
      const Json::Value& element = manifests[i];
      // A null element ends the list without an error: from [A, null, B] only A is read.
      if (element.isNull()) break;
      if (!element.isObject()) {
        LOG_ERROR("Manifests[%u] should be an object, not %s", i, KindName(element));
        allRead = false;
        break;
      }
      // The reader takes a non-const reference, so it gets a copy. Elements of type
      // "Configuration" take this path too and therefore need a DeviceType, unlike a single
      // configuration manifest.
      Json::Value entry = element;
      allRead = ProcessSparseDeviceManifest(entry);
    }
    // One bad element discards the whole list, including the elements before it that were already
    // appended.
    if (!allRead) {
      ClearDatas();
      return false;
    }
    // Sorts all held entries, also those of earlier loads. The sort must be stable: configuration
    // entries may repeat a name, and FindData returns the first of them, which has to remain the
    // one loaded first.
    std::stable_sort(datas.begin(), datas.end(), [](const ManifestData& a, const ManifestData& b) {
      return a.deviceName < b.deviceName;
    });
    return true;
  }

  // Stays empty when ManifestType is missing, so that case falls to the last branch below and is
  // also reported as an invalid type.
  std::string type;
  if (!document.isMember("ManifestType")) {
    LOG_ERROR("Manifest does not contain a ManifestType field which is required");
  } else if (!ReadText(document["ManifestType"], "Manifest", "ManifestType", type)) {
    ClearDatas();
    return false;
  }
  bool read = false;
  if (type == "SparseDevice") {
    read = ProcessSparseDeviceManifest(root);
  } else if (type == "Configuration") {
    read = ProcessConfigurationManifest(root);
  } else {
    LOG_ERROR("Invalid Manifest type");
  }
  if (!read) ClearDatas();
  return read;
}

bool ManifestProcessor::ProcessSparseDeviceManifest(Json::Value& entry) {
  // Declared outside the try block so that the handler can still name the entry. If the exception
  // came before ReadEntryHead stored the name, the message has the bare words.
  ManifestData data;
  bool read = false;
  // A value of a kind that no check foresaw fails this entry, not the process.
  try {
    read = ReadDeviceEntry(entry, data);
  } catch (const Json::Exception& error) {
    LOG_ERROR("%s could not be read: %s", LoggedText(EntryPlace(data.deviceName)).c_str(), error.what());
    read = false;
  }
  // Appended only now, so the duplicate check inside the reader cannot meet the entry itself.
  if (read) datas.push_back(std::move(data));
  return read;
}

// Has the same guard as the device reader, but a name that is already held is refused here in
// every case.
bool ManifestProcessor::ProcessConfigurationManifest(Json::Value& entry) {
  ManifestData data;
  bool read = false;
  try {
    read = ReadConfigurationEntry(entry, data);
  } catch (const Json::Exception& error) {
    LOG_ERROR("%s could not be read: %s", LoggedText(EntryPlace(data.deviceName)).c_str(), error.what());
    read = false;
  }
  if (read) datas.push_back(std::move(data));
  return read;
}

bool ManifestProcessor::ReadEntryHead(const Json::Value& entry, bool allowDuplicate, ManifestData& data) {
  if (!entry.isObject()) {
    LOG_ERROR("Manifest entry should be a JSON object, not %s", KindName(entry));
    return false;
  }
  if (!entry.isMember("DeviceName")) {
    LOG_ERROR("Manifest does not contain a DeviceName field which is required");
    return false;
  }
  std::string name;
  if (!ReadText(entry["DeviceName"], EntryPlace(""), "DeviceName", name)) return false;
  // With duplicates allowed, the new entry is appended beside the old one and does not replace it;
  // lookups by name keep finding the older.
  if (!allowDuplicate && FindData(name) != nullptr) {
    LOG_ERROR("Found duplicate entry for device %s in multi-manifest, which is forbidden",
              LoggedText(name).c_str());
    return false;
  }
  data.deviceName = name;
  // The label falls back to the name when DeviceLabel is absent. A DeviceLabel of null is present,
  // so it gives an empty label instead.
  data.deviceLabel = name;
  if (entry.isMember("DeviceLabel") &&
      !ReadText(entry["DeviceLabel"], EntryPlace(name), "DeviceLabel", data.deviceLabel))
    return false;
  return true;
}

bool ManifestProcessor::ReadDeviceEntry(const Json::Value& entry, ManifestData& data) {
  // Only the exact text exempts; a type of any other kind is simply not it.
  const bool isConfiguration = Has(entry, "ManifestType") && entry["ManifestType"].isString() &&
                               entry["ManifestType"].asString() == "Configuration";
  if (!ReadEntryHead(entry, isConfiguration, data)) return false;
  const std::string place = EntryPlace(data.deviceName);

  if (!entry.isMember("DeviceType")) {
    LOG_ERROR("Manifest does not contain a DeviceType field which is required");
    return false;
  }
  if (!ReadText(entry["DeviceType"], place, "DeviceType", data.deviceType)) return false;

  ConfigurationState& state = data.configurationState;
  if (!ParsePropertyDefinitions(entry, state)) return false;
  // Runs after all definitions were parsed, so an array may name an element type that is defined
  // further down. An unknown type is only a warning and the entry still loads.
  for (const zq::cfg::ArrayType* arrayType : state.GetArrayTypes().GetAll()) {
    if (!state.IsTypeDefined(arrayType->element_type())) {
      const std::string qualified = data.deviceName + "." + arrayType->name();
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s has undefined element type '%s'", LoggedText(qualified).c_str(),
                 LoggedText(arrayType->element_type()).c_str());
    }
  }
  if (!ReadConfiguration(entry, data)) return false;

  if (entry.isMember("UpdateHertz") && !ParseUpdateHertz(entry["UpdateHertz"], data.updateHertz))
    return false;
  if (!ReadChannelNames(entry, "ProducerChannels", "Producer Channels should be an array", data.deviceName,
                        data.producerChannels) ||
      !ReadChannelNames(entry, "ObserverChannels", "Observer Channels should be an array", data.deviceName,
                        data.observerChannels))
    return false;

  // The entry is const, so a missing key reads as null and adds no member. Null or any other kind
  // that is not an array means no custom channels, whereas the name lists above fail on a wrong
  // kind.
  const Json::Value& custom = entry["CustomChannels"];
  if (custom.isArray()) {
    for (Json::ArrayIndex i = 0; i < custom.size(); ++i) {
      // Each element needs its own descriptor, because members it leaves out keep these
      // constructor values.
      auto descriptor =
          std::make_shared<ChannelDescriptor>(kUndefined, kUndefined, kUndefined, kUndefined, false, true);
      if (!ParseCustomChannel(custom[i], *descriptor, data.deviceName)) return false;
      data.customChannels.push_back(std::move(descriptor));
    }
  }

  const Json::Value& automap = entry["AutomapProducerChannels"];
  // Only a real boolean counts; the number 0, for example, leaves the default of true.
  if (automap.isBool()) data.automapProducerChannels = automap.asBool();
  return true;
}

// DeviceType is optional here and stays empty when absent, since a configuration may name its
// device alone.
bool ManifestProcessor::ReadConfigurationEntry(const Json::Value& entry, ManifestData& data) {
  if (!ReadEntryHead(entry, false, data)) return false;
  if (entry.isMember("DeviceType") &&
      !ReadText(entry["DeviceType"], EntryPlace(data.deviceName), "DeviceType", data.deviceType))
    return false;
  return ReadConfiguration(entry, data);
}

bool ManifestProcessor::ReadConfiguration(const Json::Value& entry, ManifestData& data) {
  ConfigurationState& state = data.configurationState;
  // Handed to ParseProperties for the properties it reads. The definition is copied into a new
  // registry object, so the registered property does not depend on the parser's own object. The
  // lambda holds state by reference and must not outlive this call.
  auto registerProperty = [&state](const Json::Value&, zq::cfg::CommonProperty& definition) {
    auto property = NewRegistryObject<zq::cfg::ConfigurationProperty>();
    property->mutable_property()->CopyFrom(definition);
    state.GetProperties().Register(definition.name(), property);
    return true;
  };
  const std::string context = "ConfigurationProperties for '" + data.deviceName + "'";
  if (!ParseProperties(context, entry, "ConfigurationProperties", state, registerProperty)) return false;
  // Read after the properties, so the state passed to ParseConfigurationSettings already has their
  // definitions. Missing and null settings are both accepted, which the writer relies on when it
  // has none to write.
  const Json::Value& settings = entry["ConfigurationSettings"];
  if (!settings.isNull() && !settings.isObject()) {
    LOG_ERROR("%s: member \"ConfigurationSettings\" should be an object, not %s",
              LoggedText(EntryPlace(data.deviceName)).c_str(), KindName(settings));
    return false;
  }
  return ParseConfigurationSettings(entry, "ConfigurationSettings", state);
}

// A missing key is no error and adds nothing. On a failure the names read so far remain in out;
// ReadDeviceEntry then gives up the whole entry.
bool ManifestProcessor::ReadChannelNames(const Json::Value& entry, const char* key, const char* notArrayError,
                                         const std::string& deviceName, std::vector<std::string>& out) {
  if (!entry.isMember(key)) return true;
  const Json::Value& names = entry[key];
  if (!names.isArray()) {
    LOG_ERROR("%s", notArrayError);
    return false;
  }
  for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
    std::string name;
    // The index goes into the member name, so a bad third element is reported as
    // ProducerChannels[2].
    if (!ReadText(names[i], EntryPlace(deviceName), std::string(key) + "[" + std::to_string(i) + "]", name))
      return false;
    out.push_back(name);
  }
  return true;
}

// A number is taken as it is, without a range check. Words are compared in lower case, so
// "Realtime" gives 30, but a quoted number such as "30" is none of the words and fails. On failure
// out is not written.
bool ManifestProcessor::ParseUpdateHertz(const Json::Value& value, float& out) {
  if (value.isNumeric()) {
    out = value.asFloat();
    return true;
  }
  if (value.isString()) {
    const std::string word = ToLower(value.asString());
    if (word == "standard") {
      out = 10;
    } else if (word == "realtime") {
      out = 30;
    } else if (word == "unlimited") {
      out = 1001;
    } else {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "UpdateHertz should be standard, realtime, or unlimited");
      return false;
    }
    return true;
  }
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "UpdateHertz should be a numeric or a string");
  return false;
}

bool ManifestProcessor::ParseCustomChannel(const Json::Value& value, ChannelDescriptor& out,
                                           const std::string& deviceName) {
  const std::string place = EntryPlace(deviceName) + ", custom channel";
  if (!value.isObject()) {
    LOG_ERROR("%s should be an object, not %s", LoggedText(place).c_str(), KindName(value));
    return false;
  }
  if (!value.isMember("ChannelName")) {
    LOG_ERROR("Custom Channel does not have a ChannelName field which is required");
    return false;
  }
  // The name is read first because the messages for the members after it include it. When a later
  // member fails, out is left partly filled and the caller has to drop it.
  if (!ReadText(value["ChannelName"], place, "ChannelName", out.name)) return false;
  const std::string channelPlace = place + " '" + out.name + "'";
  out.label = out.name;
  if (value.isMember("ChannelLabel") &&
      !ReadText(value["ChannelLabel"], channelPlace, "ChannelLabel", out.label))
    return false;
  if (!value.isMember("ChannelType")) {
    LOG_ERROR("Custom Channel does not have a ChannelType field which is required");
    return false;
  }
  if (!ReadText(value["ChannelType"], channelPlace, "ChannelType", out.dataType)) return false;
  // The optional members from here on are written only when present, so the values the caller put
  // in out serve as their defaults.
  if (value.isMember("DefaultProducer") &&
      !ReadText(value["DefaultProducer"], channelPlace, "DefaultProducer", out.defaultProducer))
    return false;
  if (value.isMember("Resizable") && !ReadBool(value["Resizable"], channelPlace, "Resizable", out.resizable))
    return false;
  if (value.isMember("UserVisible") &&
      !ReadBool(value["UserVisible"], channelPlace, "UserVisible", out.userVisible))
    return false;
  return true;
}

// The reference points into datas and is valid only until entries are added, sorted or cleared. An
// entry created here has no name and stays in the list, so the next call returns the same one.
ManifestProcessor::ManifestData& ManifestProcessor::GetData() {
  if (datas.empty()) {
    LOG_WARNING("No manifest data found, creating empty data...");
    datas.emplace_back();
  } else if (datas.size() > 1) {
    LOG_WARNING("More than one manifest data entry found, returning first data entry");
  }
  return datas.front();
}

ManifestProcessor::ManifestData& ManifestProcessor::GetData(const std::string& deviceName) {
  if (ManifestData* held = FindData(deviceName)) return *held;
  LOG_WARNING("Unable to find manifest entry for %s, creating empty data...", LoggedText(deviceName).c_str());
  ManifestData created;
  created.deviceName = deviceName;
  // At its place in name order; entries appended by single-device loads may
  // stand out of order, so the lookups above do not rely on it.
  auto place = std::lower_bound(
      datas.begin(), datas.end(), deviceName,
      [](const ManifestData& data, const std::string& name) { return data.deviceName < name; });
  // With "Arm" and "Pad" held, "Lens" goes between them. The insertion moves entries, so
  // references and pointers obtained earlier must be fetched again.
  return *datas.insert(place, std::move(created));
}

// Compares names exactly, case included. The pointer is into datas and ends with the next change
// to the list.
ManifestProcessor::ManifestData* ManifestProcessor::FindData(const std::string& deviceName) {
  auto it = std::find_if(datas.begin(), datas.end(),
                         [&deviceName](const ManifestData& data) { return data.deviceName == deviceName; });
  return it == datas.end() ? nullptr : &*it;
}

std::vector<ManifestProcessor::ManifestData>& ManifestProcessor::GetDatas() {
  if (datas.empty()) LOG_WARNING("Manifest datas empty");
  return datas;
}

// Carries only the identity and the settings; channels, update rate and property definitions are
// not written. The "Configuration" type lets the text be read back, and lets it repeat a device
// name inside a "Manifests" list.
Json::Value ManifestProcessor::MakeConfigurationObject(const ManifestData& data) {
  Json::Value object(Json::objectValue);
  object["DeviceName"] = data.deviceName;
  object["DeviceLabel"] = data.deviceLabel;
  object["DeviceType"] = data.deviceType;
  object["ManifestType"] = "Configuration";
  Json::Value settings(Json::objectValue);
  for (const zq::cfg::ConfigurationSetting* setting : data.configurationState.GetSettings().GetAll()) {
    Json::Value value;
    // A setting whose value has no JSON form is left out, and the others are still written.
    if (ConvertVariantToJson(setting->value(), value)) settings[setting->name()] = value;
  }
  // An empty set is written as null and not as {}, which ReadConfiguration accepts on the way
  // back.
  object["ConfigurationSettings"] = settings.empty() ? Json::Value() : settings;
  return object;
}

std::string ManifestProcessor::WriteConfigurationManifest(const ManifestData& data) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Json::StyledWriter is marked deprecated, so the warning is turned off for this declaration
  // alone.
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  return writer.write(MakeConfigurationObject(data));
}

// A static method, so datas is the parameter and not the member. An empty vector gives an empty
// "Manifests" array, which reads back successfully as no entries. The order of the vector is kept
// in the text, but reading it back sorts by name.
std::string ManifestProcessor::WriteMultiConfigurationManifest(const std::vector<ManifestData>& datas) {
  Json::Value manifests(Json::arrayValue);
  for (const ManifestData& data : datas) manifests.append(MakeConfigurationObject(data));
  Json::Value root(Json::objectValue);
  root["Manifests"] = manifests;
  // Written for readers of the file; ProcessManifest does not look at it.
  root["Version"] = 2;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  return writer.write(root);
}
