// What a registered device can ask the server about other devices and
// channels. Every query is one exchange on the device's own server pipe, on
// the device's thread; none changes the device. What the server answers
// (names, addresses, error texts) is logged escaped.
#include <string>
#include <vector>

#include "dazrequests.pb.h"
#include "logger.h"
#include "messageaddress.h"
#include "messageutils.h"
#include "sparsedevice.h"
#include "stringutils.h"

namespace {

constexpr int64_t kQueryTimeoutMs = 15000;
// Five attempts of 2000 ms let a mappings lookup hold the calling thread for about 10 s, against
// 15 s for one ordinary query.
constexpr int64_t kChannelMappingsTimeoutMs = 2000;
constexpr int kChannelMappingsAttempts = 5;

}  // namespace

bool SparseDevice::GetDeviceInfo(const std::string& deviceName, zq::daz::GetDeviceInfo_Reply& reply) {
  zq::daz::GetDeviceInfo request;
  request.set_device_name(deviceName);
  zq::daz::GetDeviceInfo_Error error;
  bool timedOut = false;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, &error, kQueryTimeoutMs, &timedOut)) {
    LOG_ERROR("Failed to get device info for %s", LoggedText(deviceName).c_str());
    return false;
  }
  // The exchange can succeed and still carry a refusal. The error counts as filled once its
  // required fields are set, so both tests are needed before the reply may be used.
  if (error.IsInitialized()) {
    LOG_ERROR("Failed to get device info for %s, %s", LoggedText(deviceName).c_str(),
              LoggedText(error.message()).c_str());
    return false;
  }
  return true;
}

bool SparseDevice::GetDeviceInfos(zq::daz::GetDeviceInfos_Reply& reply) {
  bool timedOut = false;
  // No error object is passed, so a refusal by the server can only show as a failed exchange,
  // without its text.
  if (!MessageUtils::SendReceive(serverRequestReply_, zq::daz::GetDeviceInfos(), &reply, kQueryTimeoutMs,
                                 &timedOut)) {
    LOG_ERROR("Failed to get device infos");
    return false;
  }
  return true;
}

namespace {

// The server's channel mappings, asked for up to five times without a pause.
bool RequestChannelMappings(AMessagePipeRequestReply* pipe, const std::string& channel, const char* function,
                            zq::daz::GetChannelMappings_Reply& reply) {
  // The request names no channel: the server returns its mappings and the callers pick out theirs.
  // Here the channel serves the log lines only, as does function, which makes them carry the
  // caller's name.
  for (int attempt = 0; attempt < kChannelMappingsAttempts; ++attempt) {
    ZQ_LOG_FROM(false, LOG_LEVEL_INFO, function, "%s: Starting channel request...", channel.c_str());
    bool timedOut = false;
    // Empties the reply before each attempt, so that nothing a failed attempt left in it can mix
    // with the next answer.
    reply.Clear();
    if (MessageUtils::SendReceive(pipe, zq::daz::GetChannelMappings(), &reply, kChannelMappingsTimeoutMs,
                                  &timedOut)) {
      ZQ_LOG_FROM(false, LOG_LEVEL_INFO, function, "%s: Finished channel request...", channel.c_str());
      return true;
    }
    ZQ_LOG_FROM(false, LOG_LEVEL_INFO, function, "%s: Retrying...", channel.c_str());
  }
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Failed to get channel mapping for %s", channel.c_str());
  return false;
}

}  // namespace

// Returns the first device, in the server's order, that is mapped to the channel. An empty name
// means either that no device provides it or that the lookup failed; only the log tells the two
// apart.
std::string SparseDevice::GetChannelProviderDeviceName(const std::string& channel) {
  zq::daz::GetChannelMappings_Reply reply;
  if (!RequestChannelMappings(serverRequestReply_, channel, ZQ_FUNCTION, reply)) return std::string();
  for (const zq::daz::DeviceAndChannel& mapping : reply.mappings()) {
    if (mapping.channel_name() != channel) continue;
    LOG_VERBOSE("Attempting to retrieve pipe for %s", LoggedText(mapping.device_name()).c_str());
    return mapping.device_name();
  }
  LOG_VERBOSE("No producer for channel %s", channel.c_str());
  return std::string();
}

// Picks the provider by the caller's order of preference, not the server's: the outer loop runs
// over the preferred names, so an earlier name wins wherever its mapping stands. With an empty
// list the loop never runs and the result is empty even when the channel has a provider, so
// callers without a preference use GetChannelProviderDeviceName.
std::string SparseDevice::GetChannelProviderDeviceNameByPriority(const std::string& channel,
                                                                 const std::vector<std::string>& preferred) {
  zq::daz::GetChannelMappings_Reply reply;
  if (!RequestChannelMappings(serverRequestReply_, channel, ZQ_FUNCTION, reply)) return std::string();
  const zq::daz::DeviceAndChannel* fallback = nullptr;
  for (const std::string& name : preferred) {
    for (const zq::daz::DeviceAndChannel& mapping : reply.mappings()) {
      if (mapping.channel_name() != channel) continue;
      if (mapping.device_name() == name) {
        LOG_VERBOSE("Attempting to retrieve pipe for %s", LoggedText(mapping.device_name()).c_str());
        return mapping.device_name();
      }
      // Overwritten at each mapping that does not match, so the last provider in the server's
      // order is the one left. With A preferred and the channel mapped to C and then D, the result
      // is D, whereas the lookup without preferences gives C. The pointer refers into reply, which
      // lives until the name has been copied out.
      fallback = &mapping;
    }
  }
  if (fallback != nullptr) return fallback->device_name();
  LOG_VERBOSE("No producer for channel %s", channel.c_str());
  return std::string();
}

// Chains the lookups: channel to device name, name to address, address to pipe. The first two each
// ask the server, so a call may take about 10 s and then 15 s more before it gives up. Null covers
// a missing provider and a failure at any step.
AMessagePipeRequestReply* SparseDevice::GetChannelProviderDeviceRequestReplyPipe(
    const std::string& channel, const std::vector<std::string>& preferred, const std::string& clientName) {
  const std::string name = preferred.empty() ? GetChannelProviderDeviceName(channel)
                                             : GetChannelProviderDeviceNameByPriority(channel, preferred);
  if (name.empty()) {
    LOG_VERBOSE("no req/rep pipe for %s", channel.c_str());
    return nullptr;
  }
  return GetDeviceRequestReplyPipe(name, clientName);
}

AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                  const std::string& clientName) {
  LOG_VERBOSE("Attempting to retrieve pipe address for %s", LoggedText(deviceName).c_str());
  zq::daz::GetDeviceRequestReplyAddress request;
  request.set_device_name(deviceName);
  request.set_flag(false);
  zq::daz::GetDeviceRequestReplyAddress_Reply reply;
  bool timedOut = false;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, kQueryTimeoutMs, &timedOut)) {
    LOG_ERROR("Failed to get the address of %s from the DAZ", LoggedText(deviceName).c_str());
    return nullptr;
  }
  // The address is used as it came, even when empty; a bad one has to be caught by the pipe
  // provider.
  return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), clientName);
}

// Asks the server nothing, so a caller that already knows the address saves the round trip. The
// client comes from the message context's provider; without a context or provider the result is
// null, as when the provider returns no client. Nothing here deletes the pipe.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                             const std::string& address,
                                                                             const std::string& clientName) {
  AMessagePipeProvider* provider = messageContext_ != nullptr ? messageContext_->GetPipeProvider() : nullptr;
  AMessagePipeRequestReply* pipe =
      provider != nullptr ? provider->GetRequestReplyClient(MessageAddress::FromString(address), clientName)
                          : nullptr;
  if (pipe == nullptr) {
    LOG_ERROR("Failed to create device request reply pipe");
    return nullptr;
  }
  LOG_VERBOSE("Sparse Device Address for %s [%s]: %s", LoggedText(deviceName).c_str(),
              host_.empty() ? "host" : host_.c_str(), LoggedText(pipe->GetAddress().ToString()).c_str());
  return pipe;
}

std::vector<std::string> SparseDevice::FindChannelsOfType(const std::string& channelType, bool flag) {
  zq::daz::GetChannelsOfType request;
  request.set_channel_type(channelType);
  request.set_query_flag(flag);
  zq::daz::GetChannelsOfType_Reply reply;
  bool timedOut = false;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, kQueryTimeoutMs, &timedOut)) {
    LOG_ERROR("Failed to get channel list");
    return {};
  }
  // The names are copied, as reply ends with the call. The braces select the vector's range
  // constructor, because the iterators do not convert to strings. An empty list stands for a
  // failed query as well as for no match.
  return {reply.channel_names().begin(), reply.channel_names().end()};
}

std::vector<std::string> SparseDevice::FindDevicesOfType(SparseDeviceType deviceType) {
  zq::daz::GetDevicesOfType request;
  // The request carries the type as text, so the enum goes through its name.
  request.set_device_type(GetSparseDeviceTypeName(deviceType));
  zq::daz::GetDevicesOfType_Reply reply;
  bool timedOut = false;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, kQueryTimeoutMs, &timedOut)) {
    LOG_ERROR("Failed to get device list");
    return {};
  }
  return {reply.device_names().begin(), reply.device_names().end()};
}

// Lists the channels a device observes or produces, cut down to the names that contain filter. An
// unknown device, a failed query and a device without matching channels all give an empty list.
std::vector<std::string> SparseDevice::FindDeviceChannels(const std::string& deviceName, bool observers,
                                                          const std::string& filter) {
  zq::daz::GetDeviceInfo request;
  request.set_device_name(deviceName);
  zq::daz::GetDeviceInfo_Reply reply;
  zq::daz::GetDeviceInfo_Error error;
  bool timedOut = false;
  if (!MessageUtils::SendReceive(serverRequestReply_, request, &reply, &error, kQueryTimeoutMs, &timedOut)) {
    LOG_ERROR("Failed to get device info.");
    return {};
  }
  if (error.IsInitialized()) {
    LOG_ERROR("Failed to get device info %s", LoggedText(error.message()).c_str());
    return {};
  }
  const zq::daz::DeviceInfo& info = reply.device_info();
  // An answer about another device is dropped without a log line, so its channels are not passed
  // off as those of deviceName.
  if (info.device_name() != deviceName) return {};
  std::vector<std::string> names;
  // Both branches are references to lists inside reply, so choosing one copies nothing and the
  // list stays valid for the loop.
  for (const std::string& name : observers ? info.observer_channels() : info.producer_channels()) {
    // A case-sensitive substring test, not a pattern: "cam" keeps "front_cam" and drops "Camera".
    // An empty filter keeps every name, since it is found at position 0.
    if (name.find(filter) != std::string::npos) names.push_back(name);
  }
  return names;
}
