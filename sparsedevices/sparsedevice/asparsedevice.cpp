/*
 * Keeps the state common to sparse devices and sorts received channel messages.
 * FilterChannelMessages takes out what one observer accepts and leaves the rest in the sequence
 * for others; NoteUnconsumedMessageType decides whether the type of a leftover message is still
 * worth reporting. ResetMessageFilter starts that record afresh.
 */
#include "asparsedevice.h"

#include <chrono>

#include "channelobserver.h"
#include "channels.pb.h"
#include "logger.h"

// The start time is taken at construction; Start() does not change it.
ASparseDevice::ASparseDevice(SparseDeviceInfo* info)
    : info_(info),
      startTime_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count()) {}

// Delegation creates the record first, so info_ can be filled in the body.
ASparseDevice::ASparseDevice(SparseDeviceType type) : ASparseDevice(new SparseDeviceInfo()) {
  info_->name = "UnknownSparseDevice";
  info_->label = "Unknown Device";
  info_->type = type;
  info_->applicationId = 0;
  info_->shimApplicationId = 0;
}

ASparseDevice::~ASparseDevice() = default;

bool ASparseDevice::Start() {
  running_ = true;
  return true;
}

bool ASparseDevice::Stop() {
  running_ = false;
  return true;
}

void ASparseDevice::ResetMessageFilter() {
  readers_.clear();
  // The summary reads the counter and the set size, so it must come before both are cleared.
  if (unlistedMessages_ != 0) {
    LOG_VERBOSE("%llu more messages of types beyond the %zu reported were not consumed by observers",
                static_cast<unsigned long long>(unlistedMessages_), reportedMessageTypes_.size());
  }
  reportedMessageTypes_.clear();
  reportedMessageTypeBytes_ = 0;
  unlistedMessages_ = 0;
  const std::string& hello = zq::ch::HelloDataEvent::default_instance().GetTypeName();
  // With the hello type already in the set, NoteUnconsumedMessageType returns false for it. It
  // also uses one of the 256 places and its share of the byte limit.
  reportedMessageTypes_.insert(hello);
  reportedMessageTypeBytes_ = hello.size();
}

bool ASparseDevice::NoteUnconsumedMessageType(const std::string& type) {
  if (reportedMessageTypes_.count(type) != 0) return false;
  // Either limit closes the set to this name. At 16380 bytes a 5-byte name is refused, while a
  // 4-byte one still fits.
  if (reportedMessageTypes_.size() >= kMaxReportedMessageTypes ||
      reportedMessageTypeBytes_ + type.size() > kMaxReportedMessageTypeBytes) {
    // The old value is tested, so only the first unlisted message logs.
    if (unlistedMessages_++ == 0) {
      LOG_VERBOSE(
          "%zu message types were not consumed by observers; messages of further types are counted, "
          "not reported",
          reportedMessageTypes_.size());
    }
    return false;
  }
  reportedMessageTypes_.insert(type);
  reportedMessageTypeBytes_ += type.size();
  return true;
}

std::vector<AChannelMessage*> ASparseDevice::FilterChannelMessages(ChannelObserver* observer,
                                                                   ReceivedMessages& messages) {
  std::vector<AChannelMessage*> result;
  if (observer == nullptr || observer->GetDescriptor() == nullptr) return result;
  result.reserve(messages.size());
  const AMessageReader* listener = observer->GetListenerPipe();
  const std::string& channelName = observer->GetDescriptor()->name;
  // The pairs that stay close up behind each other, in their order.
  auto kept = messages.begin();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    AChannelMessage* message = it->second != nullptr ? it->second->AsChannelMessage() : nullptr;
    // Null entries and messages that are not channel messages also stay in the sequence. The null
    // test comes first because the later ones use the message.
    if (message == nullptr || it->first != listener || message->GetChannelName() != channelName ||
        !observer->AcceptsMessageType(message->GetTypeName())) {
      *kept++ = *it;
      continue;
    }
    LOG_TRACE("Consuming message %s for channel %s", message->ToString().c_str(), channelName.c_str());
    result.push_back(message);
  }
  // With A, B, C and only B taken, C has moved to the second place and the leftover third slot is
  // cut off here.
  messages.erase(kept, messages.end());
  return result;
}
