/*
 * Builds channel descriptors from explicit values, a device's description message or a server
 * record, and compares them. Both message forms delegate to the six-argument constructor, so a
 * change to its parameters has to be carried into both delegating calls.
 */
#include "channeldescriptor.h"

#include "daz.pb.h"
#include "descriptors.pb.h"

ChannelDescriptor::ChannelDescriptor(const std::string& name, const std::string& label,
                                     const std::string& dataType, const std::string& defaultProducer,
                                     bool resizable, bool userVisible)
    : name(name),
      label(label),
      dataType(dataType),
      defaultProducer(defaultProducer),
      resizable(resizable),
      userVisible(userVisible) {}

ChannelDescriptor::ChannelDescriptor(const zq::descriptors::data::ChannelDescription& description)
    : ChannelDescriptor(description.channel_name(), description.channel_name(), description.channel_type(),
                        description.default_producer(), description.resizable(),
                        description.user_visible()) {}

ChannelDescriptor::ChannelDescriptor(const zq::daz::ChannelInfo& info)
    : ChannelDescriptor(info.channel_name(), info.channel_label(), info.channel_type(),
                        info.default_producer(), info.resizable(), info.user_visible()) {}

// A descriptor made from a device description equals one made from a server record with the same
// name and data type, even when labels or flags differ.
bool ChannelDescriptor::operator==(const ChannelDescriptor& other) const {
  return name == other.name && dataType == other.dataType;
}
