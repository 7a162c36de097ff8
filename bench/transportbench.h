#pragma once

// The transport against raw ZeroMQ on loopback TCP: request/reply round
// trips and a stream of channel events. Each rig owns its sockets and threads
// and is used from the thread that made it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

class ZMQMessageContext;
class AMessagePipeRequestReply;

// A raw REP server on a free loopback port answering every request with the
// same three-frame reply, and a client of one kind (the project's pipe
// through MessageUtils::SendReceive, or a raw REQ socket sending the same bytes).
class RoundTripRig {
 public:
  explicit RoundTripRig(bool project);
  ~RoundTripRig();
  RoundTripRig(const RoundTripRig&) = delete;
  RoundTripRig& operator=(const RoundTripRig&) = delete;

  bool Ok() const { return ok_; }
  // One request and its reply; false when the exchange failed.
  bool RoundTrip();

 private:
  void Serve();

  bool project_;
  bool ok_ = false;
  zmq::context_t zmq_;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::unique_ptr<ZMQMessageContext> context_;  // project kind
  AMessagePipeRequestReply* client_ = nullptr;  // lent by context_
  std::unique_ptr<zmq::socket_t> rawClient_;    // raw kind
  std::string requestType_, requestBytes_, replyType_, replyBytes_;
};

// Round-trip times in microseconds, `count` of them after a short warm-up;
// empty when the rig could not be set up.
std::vector<double> MeasureRoundTrips(bool project, int count);

struct StreamResult {
  bool ok = false;
  int64_t sent = 0;
  int64_t delivered = 0;
  double seconds = 0;  // from the first send to the last delivery
  // What the sending and the receiving thread spent on the stream, each
  // read on its own thread's clock: the sender from its first to its last
  // send, the receiver from before the first event to the last one taken.
  // Allocations are -1 where the build does not count them.
  double senderCpuNs = 0, receiverCpuNs = 0;
  int64_t senderAllocations = -1, receiverAllocations = -1;

  double MessagesPerSecond() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
  double PerEvent(double total) const { return delivered > 0 ? total / static_cast<double>(delivered) : 0; }
  // Microseconds of both threads' CPU per event.
  double CpuPerEventUs() const { return PerEvent(senderCpuNs + receiverCpuNs) / 1000; }
};

// How a stream runs. kStream: the sender sends while the receiver takes,
// at most a window of events in flight; what the path sustains. kBursts:
// the sender sends a window while the receiver sleeps, then the receiver
// takes it while the sender sleeps, as a device's tick finds what arrived
// since the last one; what the path costs per event, with the threads'
// wake-ups spread over a window.
enum class StreamMode { kStream, kBursts };

// `count` transform events (the same 16 poses in turn), received and
// decoded on another thread: through a producer channel and an observer
// channel of the project, or on raw PUB/SUB sockets that encode and decode
// the same message and frame it alike. At most a few hundred are in flight,
// so none is dropped; a thread waiting for the other sleeps, so its clock
// counts its own work. `sent` falls short of `count` only when events were
// lost.
StreamResult MeasureStream(bool project, int64_t count, StreamMode mode);

// Both kinds in bursts at once, `count` events each: a burst of one, then a
// burst of the other, the first of each pair swapped every time (the
// project's first when projectFirst), so that the machine's slow and quick
// spells fall on both alike. Each thread's clock counts its own side's
// bursts only. False when either could not be measured.
bool MeasureStreamsSideBySide(int64_t count, bool projectFirst, StreamResult& project, StreamResult& raw);
