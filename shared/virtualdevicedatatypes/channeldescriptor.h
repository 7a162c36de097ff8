#pragma once

#include <map>
#include <string>

namespace zq::descriptors::data {
class ChannelDescription;
}
namespace zq::daz {
class ChannelInfo;
}

// Static description of one named data channel. Users read and write the
// fields directly; whoever keeps a descriptor owns it.
class ChannelDescriptor {
 public:
  ChannelDescriptor(const std::string& name, const std::string& label, const std::string& dataType,
                    const std::string& defaultProducer, bool resizable, bool userVisible);
  // A registering device's description carries no label: the name serves.
  explicit ChannelDescriptor(const zq::descriptors::data::ChannelDescription& description);
  // A channel record of the server.
  explicit ChannelDescriptor(const zq::daz::ChannelInfo& info);
  virtual ~ChannelDescriptor() = default;

  ChannelDescriptor(const ChannelDescriptor&) = default;
  ChannelDescriptor& operator=(const ChannelDescriptor&) = default;

  // Channels are told apart by name and data type only.
  bool operator==(const ChannelDescriptor& other) const;
  bool operator!=(const ChannelDescriptor& other) const { return !(*this == other); }

  std::string name;             // routing key of the channel's messages
  std::string label;            // display name
  std::string dataType;         // data type name of the channel data
  std::string defaultProducer;  // device that produces the channel by default
  bool resizable = false;
  bool userVisible = true;
  // Carried for users that attach more to a channel; nothing here reads them.
  std::string extraText;
  std::map<std::string, std::string> extraMap;
};
