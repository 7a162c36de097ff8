#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagemanager.h"
#include "amessagepipes.h"
#include "devicetypes.h"

class ChannelObserver;

// The root of every sparse device: identity, server-assigned id, messaging
// endpoints, status flags and the routing of received channel messages to
// observer channels. Used on the device's own host thread; the running flag
// is atomic because hosts read it from their own threads.
class ASparseDevice {
 public:
  // Takes ownership of the record.
  explicit ASparseDevice(SparseDeviceInfo* info);
  // A new record: "UnknownSparseDevice", "Unknown Device", the type, ids 0.
  explicit ASparseDevice(SparseDeviceType type);
  virtual ~ASparseDevice();
  ASparseDevice(const ASparseDevice&) = delete;
  ASparseDevice& operator=(const ASparseDevice&) = delete;

  virtual bool Start();
  virtual bool Stop();
  virtual bool Update() = 0;
  // Empties the reader list and the reported types, then marks the hello
  // type as reported.
  virtual void ResetMessageFilter();
  // Takes out of the sequence, in its order, the channel messages read from the
  // observer's listener pipe that carry its channel name and a type it
  // accepts. The caller owns the returned messages.
  virtual std::vector<AChannelMessage*> FilterChannelMessages(ChannelObserver* observer, ReceivedMessages& messages);
  virtual void ClearChannels() = 0;

  SparseDeviceInfo* GetInfo() const { return info_.get(); }
  int32_t GetDeviceId() const { return deviceId_; }
  bool IsRunning() const { return running_.load(); }
  int64_t GetStartTime() const { return startTime_; }
  const std::vector<AMessageReader*>& GetReaders() const { return readers_; }
  const std::unordered_set<std::string>& GetReportedMessageTypes() const { return reportedMessageTypes_; }
  // Messages of types that found the set of reported types full, since the
  // filter was last reset.
  uint64_t GetUnlistedMessageCount() const { return unlistedMessages_; }

  // The set of reported types is bounded: a peer can put any number of type
  // names on the broadcast.
  static constexpr size_t kMaxReportedMessageTypes = 256;
  static constexpr size_t kMaxReportedMessageTypeBytes = 16 * 1024;

 protected:
  int32_t deviceId_ = 0;                   // 0 until the server registered the device
  std::vector<AMessageReader*> readers_;    // not owned; polled for channel data
  std::unique_ptr<SparseDeviceInfo> info_;
  AMessageManager* messageManager_ = nullptr;           // not owned
  AMessageContext* messageContext_ = nullptr;           // not owned
  AMessagePipeRequestReply* requestReplyPipe_ = nullptr;  // not owned; the device's own server pipe
  bool communicationsReady_ = true;
  std::atomic<bool> running_{false};
  bool initializationReported_ = false;
  int64_t startTime_ = 0;  // steady clock, nanoseconds

  // Notes the type of a message that no observer took: true when it is to
  // be reported, the first time since the filter was reset. A type that
  // finds the set full is not remembered but counted (and the first such
  // message logged), so each type is still reported at most once.
  bool NoteUnconsumedMessageType(const std::string& type);

 private:
  // Unconsumed message types already reported once, and the bytes of their
  // names. Host thread only.
  std::unordered_set<std::string> reportedMessageTypes_;
  size_t reportedMessageTypeBytes_ = 0;
  uint64_t unlistedMessages_ = 0;
};
