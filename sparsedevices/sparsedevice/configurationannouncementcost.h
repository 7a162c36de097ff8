#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "configurationsettings.pb.h"
#include "configurationstate.h"

// What announcing a configuration request will cost, worked out before the
// request changes anything. Every key a request stores or removes is
// announced with one ConfigurationChangedEvent that carries all settings
// as they stand after that key, so a request of k keys on settings of s
// encoded bytes queues about k x s bytes of events (quadratic when a
// request adds many keys). The steps are played on the encoded sizes only,
// in request order, as the configuration state would take them. The event
// bytes only grow, so a caller may stop at the first key that passes its
// bound.
//
// Nothing is copied: the cost keeps views of the key names it is given and
// of the names of the state's settings, which must outlive it and stay
// unchanged while it is used (the request being weighed holds the former,
// and the state is changed only once the cost is decided). It holds one
// entry per key a step stored or removed, and a request of many distinct
// new keys passes any bound after a few thousand of them (each adds its
// setting to every later event).
//
// Threads: built and used on the thread that changes the configuration
// (the device thread, under whatever lock guards the state there).
class ConfigurationAnnouncementCost {
 public:
  // Starts from the settings the state holds now.
  explicit ConfigurationAnnouncementCost(const ConfigurationState& state);

  // The key will hold this value (as stored, before limits).
  void Store(std::string_view key, const zq::cfg::Variant& value);
  // The key's value will be removed; a key without a setting raises no
  // event, as the state raises none.
  void Remove(std::string_view key);

  // Steps played (Store and Remove), those that raise no event included.
  size_t Steps() const { return steps_; }
  // Keys announced, one event each.
  size_t Keys() const { return keys_; }
  // The largest encoded size of the settings after any one key.
  size_t PeakSettingsBytes() const { return peakSettingsBytes_; }
  // The encoded size of all the events together.
  size_t EventBytes() const { return eventBytes_; }

  // The encoded size of a setting as one element of a repeated field.
  static size_t SettingElementBytes(std::string_view name, const zq::cfg::Variant& value);

 private:
  void Announce(size_t changedElementBytes);

  // Key -> element size of its setting: the state's settings, then the
  // keys the steps stored (a removed key leaves).
  std::unordered_map<std::string_view, size_t> settingBytes_;
  size_t settingsBytes_ = 0;
  size_t steps_ = 0;
  size_t keys_ = 0;
  size_t peakSettingsBytes_ = 0;
  size_t eventBytes_ = 0;
};
