#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipes.h"
#include "channel.h"
#include "circularbufferdataqueue.h"
#include "idata.h"

// The receiving end of a channel. The device thread hands it the messages
// of its channel (ProcessMessages); the received items wait in a bounded,
// locked queue from which device code on any thread takes them.
class ChannelObserver : public Channel {
 public:
  // Subscribes the listener pipe to the hello event. The pipe is the
  // device's data listener, shared by its observers; not owned.
  ChannelObserver(AMessageContext* messageContext, AMessagePipeEventListener* listenerPipe);
  ~ChannelObserver() override = default;

  // The base accepts the hello event only.
  virtual bool AcceptsMessageType(const std::string& typeName);
  // The base consumes a hello; everything else is not its own (false).
  virtual bool ProcessMessage(AChannelMessage* message);
  // ProcessMessage on each, in order; always true.
  virtual bool ProcessMessages(const std::vector<AChannelMessage*>& messages);

  void PushData(std::shared_ptr<IData> data) { dataQueue_.PushNewData(std::move(data)); }
  // Each item in turn, as PushData would, under one lock of the queue;
  // empties `items`.
  void PushAllData(std::vector<std::shared_ptr<IData>>& items) { dataQueue_.PushNewData(items); }
  std::shared_ptr<IData> PopData() { return dataQueue_.PopLatestData(); }
  std::shared_ptr<IData> PopOldestData() { return dataQueue_.PopOldestData(); }
  bool PopAllData(std::list<std::shared_ptr<IData>>& list) { return dataQueue_.PopAllData(list); }
  bool PopAllData(std::vector<std::shared_ptr<IData>>& items) { return dataQueue_.PopAllData(items); }
  void ClearData() { dataQueue_.ClearData(); }
  void ResizeData(uint64_t capacity) {
    dataQueue_.Resize(capacity);
    if (capacity > 0) queueCapacity_.store(capacity, std::memory_order_relaxed);
  }
  void RequestInitialDataState();

  AMessagePipeEventListener* GetListenerPipe() const { return listenerPipe_; }
  bool HasReceivedHello() const { return helloReceived_.load(std::memory_order_relaxed); }

  // "zq.ch.HelloDataEvent".
  static const std::string& HelloTypeName();

 protected:
  // The queue's capacity, without its lock: at most this many items can wait.
  uint64_t GetQueueCapacity() const { return queueCapacity_.load(std::memory_order_relaxed); }

  AMessageContext* messageContext_;  // not owned; decodes received messages

 private:
  std::atomic<bool> helloReceived_{false};  // set once, never cleared
  AMessagePipeEventListener* listenerPipe_;  // not owned
  CircularBufferDataQueue dataQueue_;
  std::atomic<uint64_t> queueCapacity_{CircularBufferDataQueue::kCapacity};  // follows ResizeData
};
