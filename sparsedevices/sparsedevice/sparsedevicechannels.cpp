// The device's channels: made from the factory of its registration, owned
// by name, registered with the server while the device is initialised.
// Host thread.
#include "channel.h"
#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "logger.h"
#include "logstream.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"

using sparsedevicedetail::AskServer;

namespace {

// The name a channel is registered under; empty without a descriptor.
std::string ChannelName(const Channel* channel) {
  // Channels without a descriptor share the empty name, so a second one of the same role counts as
  // a duplicate in the maps.
  return channel->GetDescriptor() == nullptr ? std::string() : channel->GetDescriptor()->name;
}

}  // namespace

// Takes ownership of the producer whatever happens: it is stored under its name, or deleted when
// another object already holds that name. Callers must go on with the returned pointer, since the
// one they passed may be gone.
ChannelProducer* SparseDevice::RegisterChannel(ChannelProducer* producer) {
  ZQ_CHECK(producer != nullptr && producer->GetRole() == zq::ch::ChannelRole_Producer);
  const std::string name = ChannelName(producer);
  auto it = producers_.find(name);
  if (it != producers_.end()) {
    if (it->second.get() != producer) {
      LOG_ERROR(
          "Failed to register channel, device already contains a producer channel for %s - deleting new "
          "channel",
          LoggedText(name).c_str());
      delete producer;
    } else {
      LOG_WARNING(
          "Failed to register channel, device aleady registered producer channel for %s - ignoring second "
          "registration",
          LoggedText(name).c_str());
    }
    return it->second.get();
  }
  // Stored before the server is asked, so the device owns the channel even when the registration
  // fails.
  producers_.emplace(name, std::unique_ptr<ChannelProducer>(producer));
  // In any other registration state the channel is only kept here and the server is sent nothing.
  if (registrationState_.load() != RegistrationState::Initialized) return producer;
  if (!SendRegisterDeviceChannelMessage(producer, true)) {
    LOG_ERROR("Failed to register producer channel %s with the server; it has no channel id",
              LoggedText(name).c_str());
    // The channel stays listed and is still returned, so a non-null result does not prove that the
    // server knows it; an id of 0 marks that case.
    producer->SetChannelId(0);
  }
  return producer;
}

// Same ownership rules as for producers, with the message filter to keep in step as well.
ChannelObserver* SparseDevice::RegisterChannel(ChannelObserver* observer) {
  ZQ_CHECK(observer != nullptr && observer->GetRole() == zq::ch::ChannelRole_Observer);
  const std::string name = ChannelName(observer);
  auto it = observers_.find(name);
  if (it != observers_.end()) {
    if (it->second.get() != observer) {
      LOG_ERROR(
          "Failed to register channel, device already contains an observer channel for %s - deleting new "
          "channel",
          LoggedText(name).c_str());
      delete observer;
    } else {
      LOG_WARNING(
          "Failed to register channel, device already registered observer channel for %s - ignoring second "
          "registration",
          LoggedText(name).c_str());
    }
    return it->second.get();
  }
  observers_.emplace(name, std::unique_ptr<ChannelObserver>(observer));
  // Must follow the insertion, because the filter takes its pipes from observers_. It also runs
  // before the server is asked, so the new observer's pipe is listed even when the registration
  // fails.
  ResetMessageFilter();
  if (registrationState_.load() != RegistrationState::Initialized) return observer;
  if (!SendRegisterDeviceChannelMessage(observer, true)) {
    LOG_ERROR("Failed to register observer channel %s with the server; it has no channel id",
              LoggedText(name).c_str());
    observer->SetChannelId(0);
  }
  return observer;
}

// Uses up the producer: after a call with a producer of the right role the pointer is dead,
// whether the result is true or false. Only null and a wrong role return false with nothing
// deleted.
bool SparseDevice::UnregisterChannel(ChannelProducer* producer) {
  if (producer == nullptr || producer->GetRole() != zq::ch::ChannelRole_Producer) return false;
  auto it = producers_.find(ChannelName(producer));
  // The pointer is compared as well as the name. If the map holds one producer named "x" and a
  // different one named "x" is passed, the listed one stays and the passed one is deleted.
  if (it != producers_.end() && it->second.get() == producer) {
    // The message needs the producer alive, so it goes out before the erase destroys it.
    if (registrationState_.load() == RegistrationState::Initialized)
      SendUnregisterDeviceChannelMessage(producer);
    producers_.erase(it);
    return true;
  }
  LOG_ERROR(
      "Failed to unregister channel, channel not registered with the device - deleting unregistered channel");
  delete producer;
  return false;
}

bool SparseDevice::UnregisterChannel(ChannelObserver* observer) {
  if (observer == nullptr || observer->GetRole() != zq::ch::ChannelRole_Observer) return false;
  auto it = observers_.find(ChannelName(observer));
  if (it != observers_.end() && it->second.get() == observer) {
    if (registrationState_.load() == RegistrationState::Initialized)
      SendUnregisterDeviceChannelMessage(observer);
    observers_.erase(it);
    // Runs after the erase; before it, the pipe of the observer about to be destroyed would be
    // listed again.
    ResetMessageFilter();
    return true;
  }
  LOG_ERROR(
      "Failed to unregister channel, channel not registered with the device - deleting unregistered channel");
  delete observer;
  return false;
}

ChannelProducer* SparseDevice::FindProducerChannel(const std::string& name) const {
  auto it = producers_.find(name);
  return it == producers_.end() ? nullptr : it->second.get();
}

ChannelObserver* SparseDevice::FindObserverChannel(const std::string& name) const {
  auto it = observers_.find(name);
  return it == observers_.end() ? nullptr : it->second.get();
}

// Returns the listed channel of that name or has the factory make one. Null when there is no
// factory or when it gives no producer.
ChannelProducer* SparseDevice::GetOrMakeProducerChannel(const std::string& name) {
  if (ChannelProducer* found = FindProducerChannel(name)) return found;
  if (!channelFactory_) return nullptr;
  std::unique_ptr<Channel> made(channelFactory_->CreateChannel(name, zq::ch::ChannelRole_Producer));
  // A null or a channel of another kind both give null here, and made then deletes whatever the
  // factory returned.
  auto* producer = dynamic_cast<ChannelProducer*>(made.get());
  if (producer == nullptr) return nullptr;
  // Ownership passes to RegisterChannel, which may delete the producer itself; without the release
  // it would be deleted twice.
  made.release();
  return RegisterChannel(producer);
}

ChannelObserver* SparseDevice::GetOrMakeObserverChannel(const std::string& name) {
  if (ChannelObserver* found = FindObserverChannel(name)) return found;
  if (!channelFactory_) return nullptr;
  std::unique_ptr<Channel> made(channelFactory_->CreateChannel(name, zq::ch::ChannelRole_Observer));
  auto* observer = dynamic_cast<ChannelObserver*>(made.get());
  if (observer == nullptr) return nullptr;
  made.release();
  return RegisterChannel(observer);
}

// Checks the type before any lookup, so a name whose descriptor has another type gives null even
// if a channel of that name is already listed. Without a factory the check is skipped and only a
// listed channel can be returned.
ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name, const std::string& type) {
  if (channelFactory_) {
    ChannelDescriptor* descriptor = channelFactory_->CreateChannelDescriptor(name, type, "");
    if (descriptor == nullptr || descriptor->dataType != type) {
      LOG_ERROR("Failed to get producer channel %s, invalid channel descriptor", LoggedText(name).c_str());
      return nullptr;
    }
  }
  return GetOrMakeProducerChannel(name);
}

ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name, const std::string& type) {
  if (channelFactory_) {
    ChannelDescriptor* descriptor = channelFactory_->CreateChannelDescriptor(name, type, "");
    if (descriptor == nullptr || descriptor->dataType != type) {
      LOG_ERROR("Failed to get observer channel %s, invalid channel descriptor", LoggedText(name).c_str());
      return nullptr;
    }
  }
  return GetOrMakeObserverChannel(name);
}

namespace {

// A value of another kind, such as a number, gives the empty name; callers pass that on to the
// lookup like any other name.
std::string ChannelNameSetting(ConfigurationState& state, const std::string& key) {
  const zq::cfg::Variant& value = state.GetValue(key);
  return value.value_case() == zq::cfg::Variant::kStringValue ? value.string_value() : std::string();
}

}  // namespace

ChannelProducer* SparseDevice::GetOrMakeProducerChannelFromSetting(const std::string& key) {
  return GetOrMakeProducerChannel(ChannelNameSetting(manifestData_.configurationState, key));
}

ChannelObserver* SparseDevice::GetOrMakeObserverChannelFromSetting(const std::string& key) {
  return GetOrMakeObserverChannel(ChannelNameSetting(manifestData_.configurationState, key));
}

ChannelProducer* SparseDevice::MakeProducerChannelFromSetting(const std::string& key,
                                                              const std::string& type) {
  return MakeProducerChannel(ChannelNameSetting(manifestData_.configurationState, key), type);
}

// Sends all names as one request, each paired with this device's own name. True only when the
// server answered and refused none: with three names and one refused the result is false, and
// nothing is sent to take back the other two.
bool SparseDevice::AddChannelProducersFromSelf(const std::vector<std::string>& names) {
  zq::daz::AddChannelMappings request;
  for (const std::string& name : names) {
    zq::daz::DeviceAndChannel* mapping = request.add_mappings();
    mapping->set_device_name(info_->name);
    mapping->set_channel_name(name);
  }
  zq::daz::AddChannelMappings_Reply reply;
  zq::daz::AddChannelMappings_Error error;
  if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_, &error)) {
    LOG_ERROR("Failed to send channel map.");
    return false;
  }
  // An exchange that succeeded can still carry refused mappings, so the error message is looked at
  // separately.
  if (error.failed_mappings_size() > 0) {
    LOG_ERROR("Failed to set channel map for %d channels", error.failed_mappings_size());
    return false;
  }
  return true;
}

bool SparseDevice::AddChannelProducerFromSelf(const std::string& name) {
  return AddChannelProducersFromSelf(std::vector<std::string>{name});
}

// Takes the first entry afresh in each round, so no iterator is held while a channel is destroyed.
// Sends the server no unregistration.
void SparseDevice::ClearChannels() {
  while (!producers_.empty()) producers_.erase(producers_.begin());
  while (!observers_.empty()) observers_.erase(observers_.begin());
}

// The base class sets up its part first, then each observer's pipe is appended. The notification
// at the end is skipped while no application is set.
void SparseDevice::ResetMessageFilter() {
  ASparseDevice::ResetMessageFilter();
  for (auto& [name, observer] : observers_) readers_.push_back(observer->GetListenerPipe());
  if (SparseDeviceApplicationServices* app = application_.load()) app->Notify();
}
