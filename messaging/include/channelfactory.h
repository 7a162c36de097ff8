#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipes.h"
#include "channel.h"
#include "channeldescriptor.h"
#include "channels.pb.h"
#include "idata.h"

// Turns a device's channel descriptors into live channels. One per sparse
// device, used on that device's thread only. The data types come from the
// process-wide registrar, which the first factory of the process fills.
class ChannelFactory {
 public:
  // A new channel (the caller owns it) or null.
  using ChannelCreator = std::function<Channel*(ChannelFactory&, ChannelDescriptor*, zq::ch::ChannelRole)>;
  // A new item (the caller owns it) from a received message, or null when
  // the message is not the creator's type or does not parse.
  using DataCreator = std::function<IData*(AMessageContext*, AChannelMessage*)>;

  // Data type name -> how to build its channels, plus one data creator per
  // registration. Written while the first factory registers the types,
  // read-only afterwards; the lock makes any later registration safe too.
  class Registrar {
   public:
    static Registrar& Get();

    bool IsEmpty() const;
    // A name registered before gets the new channel creator; every
    // registration adds its data creator.
    void Register(ChannelCreator channelCreator, DataCreator dataCreator, const std::string& typeName);
    // A copy, or an empty creator.
    ChannelCreator GetChannelCreator(const std::string& typeName) const;
    std::vector<DataCreator> GetDataCreators() const;

   private:
    Registrar() = default;

    mutable std::mutex mutex_;
    std::map<std::string, ChannelCreator> channelCreators_;  // guarded by mutex_
    std::vector<DataCreator> dataCreators_;                  // guarded by mutex_
  };

  // Either pipe may be null: the factory then refuses that role.
  ChannelFactory(AMessageContext* messageContext, AMessagePipeEventSender* senderPipe,
                 AMessagePipeEventListener* listenerPipe);
  // Deletes the descriptors; channels made from them must not read them any more.
  ~ChannelFactory();
  ChannelFactory(const ChannelFactory&) = delete;
  ChannelFactory& operator=(const ChannelFactory&) = delete;

  // Takes every descriptor (a name already known keeps its first
  // descriptor; the offered one is deleted) and empties the sequence.
  void AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors);
  Channel* CreateChannel(const std::string& channelName, zq::ch::ChannelRole role);
  // The descriptor stays the caller's and must outlive the channel.
  Channel* CreateChannel(ChannelDescriptor* descriptor, zq::ch::ChannelRole role);
  // The descriptor stored under the name, made first when the name is new.
  ChannelDescriptor* CreateChannelDescriptor(const std::string& channelName, const std::string& channelType,
                                             const std::string& defaultProducer);
  IData* CreateData(AChannelMessage* message);

  // A new producer or observer of one data type.
  template <typename Producer, typename Observer>
  Channel* CreateChannelOfType(ChannelDescriptor* descriptor, zq::ch::ChannelRole role);
  // Registers one data type: T its event, D its item class.
  template <typename T, typename D, typename Producer, typename Observer>
  static void RegisterChannelType();

  AMessageContext* GetMessageContext() const { return messageContext_; }
  const std::map<std::string, ChannelDescriptor*>& GetChannelDescriptors() const { return channelDescriptors_; }

 private:
  static void RegisterAllChannelTypes();

  std::map<std::string, ChannelDescriptor*> channelDescriptors_;  // owned
  AMessageContext* messageContext_;                                // not owned
  AMessagePipeEventSender* senderPipe_;                            // not owned, may be null
  AMessagePipeEventListener* listenerPipe_;                        // not owned, may be null
};
