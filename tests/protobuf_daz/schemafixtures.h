// Complete instances of the records that the server protocol embeds.
#pragma once

#include <string>

#include "channels.pb.h"
#include "daz.pb.h"
#include "descriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"

namespace schemafixtures {

// Builds complete sample records that the event and request tests place inside server messages,
// and again inside the bytes they expect. Each function fills a fresh object and returns it by
// value, so nothing is shared and a test can clear a field in its own copy to make it incomplete.
// Zeros, false flags and empty strings are set explicitly, because a proto2 field counts as
// present once it is set, whatever its value.
inline zq::descriptors::data::DeviceApplicationDescription DeviceApplication() {
  zq::descriptors::data::DeviceApplicationDescription d;
  d.set_application_name("app");
  d.set_application_label("App");
  d.set_flag_a(false);
  d.set_user_visible(true);
  d.set_flag_b(false);
  d.set_process_id(42);
  d.set_flag_c(false);
  d.set_text("");
  return d;
}

inline zq::descriptors::data::ZQSDKApplicationDescription SdkApplication() {
  zq::descriptors::data::ZQSDKApplicationDescription d;
  d.set_application_name("sdk");
  d.set_process_id(43);
  return d;
}

inline zq::ch::NamedChannelData NamedData() {
  zq::ch::NamedChannelData d;
  d.set_name("head");
  d.set_type_name("zq.sd.Pose");
  // The explicit length 2 keeps both bytes, 00 01; built from the bare literal, the string would
  // stop at the leading NUL and be empty.
  d.set_data(std::string("\0\1", 2));
  return d;
}

inline zq::daz::PortableSharedMemoryConfiguration Configuration() {
  zq::daz::PortableSharedMemoryConfiguration c;
  c.set_value(3);
  // Each mutable_ call returns the same nested settings and creates them on first use, so these
  // three lines fill one record.
  c.mutable_transmission_settings()->set_amount(4);
  c.mutable_transmission_settings()->set_flag(true);
  c.mutable_transmission_settings()->mutable_delta()->set_method(zq::daz::TransmissionMethodDelta::Method2);
  return c;
}

inline zq::descriptors::data::SparseDeviceDescription SparseDevice() {
  zq::descriptors::data::SparseDeviceDescription d;
  d.set_device_name("pad");
  d.set_device_label("Pad");
  d.set_device_type("Peripheral");
  d.set_device_application_id(7);
  // Zero still counts as set; the request tests clear this field to get an incomplete description.
  d.set_shim_application_id(0);
  return d;
}

inline zq::descriptors::data::ChannelDescription Channel(const std::string& name, zq::ch::ChannelRole role) {
  zq::descriptors::data::ChannelDescription d;
  d.set_channel_name(name);
  d.set_channel_type("zq.sd.Pose");
  d.set_default_producer("pad");
  d.set_resizable(false);
  d.set_user_visible(true);
  d.set_role(role);
  return d;
}

inline zq::daz::DeviceInfo Device() {
  zq::daz::DeviceInfo d;
  d.set_device_id(3);
  d.set_device_name("pad");
  d.set_device_label("Pad");
  d.set_device_type("Peripheral");
  d.add_producer_channels("keys");
  d.set_user_visible(true);
  d.set_extra_flag(false);
  d.set_device_application_id(7);
  d.set_shim_application_id(0);
  return d;
}

inline zq::daz::ChannelInfo ChannelRecord() {
  zq::daz::ChannelInfo c;
  c.set_channel_id(11);
  c.set_channel_name("keys");
  c.set_channel_label("Keys");
  c.set_channel_type("zq.sd.Keys");
  c.set_default_producer("pad");
  c.set_resizable(false);
  c.set_user_visible(true);
  c.set_extra_flag(false);
  return c;
}

inline zq::daz::DeviceAndChannel Mapping(const std::string& device, const std::string& channel) {
  zq::daz::DeviceAndChannel m;
  m.set_device_name(device);
  m.set_channel_name(channel);
  return m;
}

inline zq::daz::DeviceStatEntry StatEntry() {
  zq::daz::DeviceStatEntry e;
  e.set_device_name("pad");
  // The pointer refers to a counter inside the entry, which owns it. A counter holding only a name
  // is incomplete, so the rest is filled too.
  zq::st::CounterData* c = e.mutable_stats()->add_counters();
  c->set_name("a");
  c->set_id(1);
  c->set_count(1);
  c->set_updates(1);
  c->set_min(1);
  c->set_max(1);
  c->set_last(1);
  return e;
}

inline zq::daz::DevicePropertyInfo PropertyInfo() {
  zq::daz::DevicePropertyInfo p;
  p.set_id(99);
  // The call alone marks the nested record present; it stays empty and is written with length 0.
  p.mutable_common_property_info();
  return p;
}

inline zq::time::timestamp Time(uint64_t value) {
  zq::time::timestamp t;
  t.set_value(value);
  return t;
}

}  // namespace schemafixtures
