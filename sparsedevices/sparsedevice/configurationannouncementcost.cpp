/*
 * Prices the events of a request by replaying its steps on encoded sizes alone. The constructor
 * records a size for the settings the state already holds. Store and Remove then adjust the
 * running total first and call Announce last, since an event carries the settings as they stand
 * after its key.
 */
#include "configurationannouncementcost.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>

namespace {

// A length-delimited field of one tag byte: tag, length, bytes.
size_t DelimitedBytes(size_t length) {
  // A length of 200 takes a two-byte varint, so the result is 1 + 2 + 200 = 203. The single tag
  // byte holds only for field numbers up to 15.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(length) + length;
}

// The value an event names a removed key with.
const zq::cfg::Variant& RemovedValue() {
  static const zq::cfg::Variant value = [] {
    zq::cfg::Variant v;
    v.set_integer_value(0);
    return v;
  }();
  return value;
}

}  // namespace

ConfigurationAnnouncementCost::ConfigurationAnnouncementCost(const ConfigurationState& state) {
  for (const zq::cfg::ConfigurationSetting* setting : state.GetSettings().GetAll()) {
    if (setting == nullptr) continue;
    const size_t bytes = DelimitedBytes(setting->ByteSizeLong());
    settingBytes_[std::string_view(setting->name())] = bytes;
    settingsBytes_ += bytes;
  }
}

size_t ConfigurationAnnouncementCost::SettingElementBytes(std::string_view name,
                                                          const zq::cfg::Variant& value) {
  return DelimitedBytes(DelimitedBytes(name.size()) + DelimitedBytes(value.ByteSizeLong()));
}

void ConfigurationAnnouncementCost::Store(std::string_view key, const zq::cfg::Variant& value) {
  ++steps_;
  const size_t bytes = SettingElementBytes(key, value);
  auto [entry, added] = settingBytes_.try_emplace(key, bytes);
  if (!added) {
    settingsBytes_ -= entry->second;
    entry->second = bytes;
  }
  settingsBytes_ += bytes;
  Announce(bytes);
}

void ConfigurationAnnouncementCost::Remove(std::string_view key) {
  ++steps_;
  auto entry = settingBytes_.find(key);
  // Counted as a step, but it adds no key and no bytes.
  if (entry == settingBytes_.end()) return;
  settingsBytes_ -= entry->second;
  settingBytes_.erase(entry);
  Announce(SettingElementBytes(key, RemovedValue()));
}

void ConfigurationAnnouncementCost::Announce(size_t changedElementBytes) {
  ++keys_;
  peakSettingsBytes_ = std::max(peakSettingsBytes_, settingsBytes_);
  // With 1000 bytes of settings remaining and a changed element of 30, this event adds 1030.
  eventBytes_ += settingsBytes_ + changedElementBytes;
}
