#pragma once

#include <atomic>
#include <cstdint>

#include "channeldescriptor.h"
#include "channels.pb.h"

namespace zq::descriptors::data {
class ChannelDescription;
}

// One end of a named stream of channel data of one data type. The sparse
// device owns its channels and uses them on its own thread.
class Channel {
 public:
  Channel() = default;
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The description that registers this channel with the server.
  void FillChannelDescription(zq::descriptors::data::ChannelDescription* description) const;

  int32_t GetChannelId() const { return channelId_.load(std::memory_order_relaxed); }
  // Set by the device once the server has assigned the identifier.
  void SetChannelId(int32_t channelId) { channelId_.store(channelId, std::memory_order_relaxed); }
  zq::ch::ChannelRole GetRole() const { return role_; }
  // Owned by the channel factory; null only before the typed subclass set it.
  ChannelDescriptor* GetDescriptor() const { return descriptor_; }

 protected:
  // Atomic: the device thread writes it; other threads may read it for logs.
  std::atomic<int32_t> channelId_{0};
  zq::ch::ChannelRole role_ = zq::ch::ChannelRole_Observer;
  ChannelDescriptor* descriptor_ = nullptr;  // not owned
};
