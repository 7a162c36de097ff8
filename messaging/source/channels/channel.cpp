/*
 * Copies the channel's descriptor and its role into a caller-supplied protobuf description. Both
 * checks stand before the first setter, since every later line reads through those two pointers.
 */
#include "channel.h"

#include "descriptors.pb.h"
#include "logstream.h"

void Channel::FillChannelDescription(zq::descriptors::data::ChannelDescription* description) const {
  ZQ_CHECK(description != nullptr && descriptor_ != nullptr);
  ZQ_CHECK(zq::ch::ChannelRole_IsValid(role_));
  description->set_channel_name(descriptor_->name);
  description->set_channel_type(descriptor_->dataType);
  description->set_default_producer(descriptor_->defaultProducer);
  description->set_resizable(descriptor_->resizable);
  description->set_user_visible(descriptor_->userVisible);
  description->set_role(role_);
}
