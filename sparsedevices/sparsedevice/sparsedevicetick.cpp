// The device's tick: pacing, re-initialisation, hellos, channels, the
// requests of peers, the server's events, the queued device events and
// OnUpdate, each step timed. Host thread.
#include <algorithm>
#include <chrono>
#include <thread>

#include "channelobserver.h"
#include "channelproducer.h"
#include "freedmemoryreturn.h"
#include "logger.h"
#include "messageutils.h"
#include "requestrefusal.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"
#include "waitinterrupt.h"
#include "zmqmessage.h"

using sparsedevicedetail::SteadyNowNs;

// The nonsense phrase of every device hello; receivers only note the hello.
const char* const SparseDevice::kDeviceHelloText =
    "blorving quazzles trundle past the snerkish vomblets of grintlewood";

namespace {

const StatsMarker kUpdateCalls("SparseDevice_UpdateCalls");
const StatsMarker kUpdateSleepTime("SparseDevice_UpdateSleepTime");
const StatsMarker kUpdateTime("SparseDevice_UpdateTime");
const StatsMarker kUpdateWorkTime("SparseDevice_UpdateWorkTime");
const StatsMarker kAutoReinit("SparseDevice_AutoReinit");
const StatsMarker kSendHelloEvents("SparseDevice_SendHelloEvents");
const StatsMarker kUpdateProducers("SparseDevice_UpdateProducers");
const StatsMarker kDistributeEvents("SparseDevice_DistributeEvents");
const StatsMarker kProcessMessages("SparseDevice_ProcessMessages");
const StatsMarker kProcessEvents("SparseDevice_ProcessEvents");
const StatsMarker kSendStatsUpdate("SparseDevice_SendStatsUpdate");
const StatsMarker kOnUpdateTime("SparseDevice_OnUpdateTime");

// Frees a request once it is answered (or a server event once it is
// handled); a large one leaves the time it was freed in freedAtNs, for the
// end of the tick to give back what it and its decoding took.
class FreedWhenDone {
 public:
  FreedWhenDone(std::unique_ptr<AMessage>& message, int64_t& freedAtNs)
      : message_(message), freedAtNs_(freedAtNs) {}
  ~FreedWhenDone() {
    size_t bytes = message_->GetTypeName().size();
    if (const auto* plain = dynamic_cast<const ZMQMessage*>(message_.get())) {
      bytes += plain->Payload().size();
    } else if (const auto* channel = dynamic_cast<const ZMQChannelMessage*>(message_.get())) {
      bytes += channel->Payload().size();
    }
    message_.reset();
    if (bytes >= FreedMemoryReturn::kLargeBytes) freedAtNs_ = SteadyNowNs();
  }
  FreedWhenDone(const FreedWhenDone&) = delete;
  FreedWhenDone& operator=(const FreedWhenDone&) = delete;

 private:
  std::unique_ptr<AMessage>& message_;
  int64_t& freedAtNs_;
};

// The work of one tick, on the host thread's stack. Its steps follow one
// another and share their clock reads: each step starts where the one
// before it ended. Work that no step times (re-initialisation, OnPostInit, a
// send of queued events, the statistics) breaks the chain: the next step
// reads the clock. The work is one span, from its start to where its last
// step ended (or to the clock after untimed work), recorded as the tick's
// time and work time when the tick returns.
class TickWork {
 public:
  // start: a clock read of the caller's, where the work begins.
  TickWork(Stats& stats, int64_t start) : stats_(stats), start_(start), mark_(start) {}
  ~TickWork() {
    const int64_t end = mark_ != 0 ? mark_ : ScopedStatsTimer::Now();
    stats_.AddTimerSample(kUpdateWorkTime, end - start_);
    stats_.AddTimerSample(kUpdateTime, end - start_);
  }
  TickWork(const TickWork&) = delete;
  TickWork& operator=(const TickWork&) = delete;

  // Runs one step, timed under the marker; the step's result.
  template <typename Step>
  bool Timed(const StatsMarker& marker, Step&& step) {
    ChainedStatsTimer timer(marker, stats_, &mark_);
    return step();
  }
  // Untimed work follows (or came since the last step).
  void Untimed() { mark_ = 0; }

 private:
  Stats& stats_;
  const int64_t start_;
  // Where the last step ended; 0: unknown, the next reader reads the clock.
  int64_t mark_;
};

}  // namespace

int64_t SparseDevice::PacingPeriodMicroseconds(float hz) {
  if (!(hz >= 1.0f)) hz = 1.0f;  // NaN included
  return static_cast<int64_t>(1000000.0f / hz);
}

void SparseDevice::SetUpdateHertz(float hz) { updateHertz_.store(hz >= 1.0f ? hz : 1.0f); }

bool SparseDevice::Update() {
  if (quitRequested_.load()) {
    Uninit();
    return true;
  }
  if (postInitRequested_.exchange(false) && !OnPostInit()) {
    LOG_ERROR("Failed to execute OnPostInit");
    return false;
  }

  // Absolute schedule: a short tick does not stretch the period, a late one
  // restarts it from now instead of bursting to catch up.
  const int64_t now = SteadyNowNs();
  int64_t target = nextUpdateTime_ + PacingPeriodMicroseconds(updateHertz_.load()) * 1000;
#ifdef ZQ_BENCH_FAULT_SPREAD_TICKS
  // A fault for the benchmark's own checks (cmake -DZQ_BENCH_FAULT=spread-ticks,
  // never in a normal build): the devices' threads tick spread over the period,
  // from their hundredth tick on (their start-up has settled by then).
  {
    static std::atomic<int> threads{0};
    static thread_local int ticks = 0;
    if (++ticks == 100) target += (threads.fetch_add(1) % 5) * PacingPeriodMicroseconds(updateHertz_.load()) * 200;
  }
#endif
  nextUpdateTime_ = std::max(now, target);
  // The work starts where the sleep ended: the sleep's timer starts at now
  // and leaves its end here.
  int64_t workStart = now;
  if (target - now > 0) {
    ChainedStatsTimer sleepTimer(kUpdateSleepTime, stats_, &workStart);
    LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>((target - now) / 1000000));
    const std::chrono::steady_clock::time_point wake(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(target)));
    // A request that comes during the sleep is then known to this tick,
    // however late the transport's watch reports it (a peer waits on the
    // answer). The server's events keep the watch alone: one of them is a
    // tick late at worst, and each descriptor waited on makes every sleep
    // dearer.
#ifdef ZQ_BENCH_FAULT_TWO_WAKES
    // A fault for the benchmark's own checks (cmake -DZQ_BENCH_FAULT=two-wakes,
    // never in a normal build): a second wake-up half a period before the tick.
    {
      const int64_t half = PacingPeriodMicroseconds(updateHertz_.load()) * 500;
      if (target - half > SteadyNowNs()) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(target - half))));
      }
    }
#endif
    sleepReaders_.clear();
    if (registrationState_.load() == RegistrationState::Initialized && requestReplyPipe_ != nullptr) {
      sleepReaders_.push_back(requestReplyPipe_);
    }
    if (messageContext_ != nullptr) {
      messageContext_->SleepUntil(wake, sleepReaders_);
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
  if (quitRequested_.load()) {
    Uninit();
    return true;
  }

  stats_.IncrementCounter(kUpdateCalls);
  TickWork work(stats_, workStart);
  LOG_TRACE("SparseDevice::Update: %s on %s", info_->name.c_str(),
            requestReplyPipe_ == nullptr ? "" : requestReplyPipe_->GetAddress().ToString().c_str());
  bool result = true;

  switch (registrationState_.load()) {
    case RegistrationState::Unregistered: {
      work.Untimed();
      SparseDeviceApplicationServices* app = application_.load();
      // After a failed attempt the next waits a little; none starts once the
      // application stops.
      if (now < nextReinitTime_ || (app != nullptr && app->IsStopRequested())) break;
      bool initialized = false;
      bool finished = false;
      {
        ScopedStatsTimer reinitTimer(kAutoReinit, stats_);
        // A stop ends the waits of a re-initialisation instead of holding up
        // the shut-down for their time-outs.
        ScopedWaitInterrupt interrupt(app != nullptr ? app->GetStopDescriptor() : -1);
        initialized = Init(manifestData_, app);
        finished = FinishInit();
      }
      // What a failed attempt registered is given back without the
      // interrupt: a stop must not leave the device listed.
      if (registrationState_.load() != RegistrationState::Initialized) {
        AbandonReinitialisation();
      } else if (failedReinits_ > 0) {
        LOG_INFO("%s registered again after %u failed attempts", info_->name.c_str(), failedReinits_);
        failedReinits_ = 0;
      }
      return initialized && finished;
    }
    case RegistrationState::Initialized: {
      if (postInitAfterReinit_.exchange(false)) {
        work.Untimed();
        if (!OnPostInit()) return false;
      }
      if (now >= lastHelloTime_ + kHelloIntervalNs) {
        lastHelloTime_ = now;
        result = work.Timed(kSendHelloEvents, [this] { return SendHelloEvents(); });
      }
      result = work.Timed(kUpdateProducers, [this] {
        bool updated = true;
        for (auto& [name, producer] : producers_) updated = producer->Update() && updated;
        return updated;
      }) && result;
      result = work.Timed(kDistributeEvents, [this] { return DistributeEvents(); }) && result;
      result = work.Timed(kProcessMessages, [this] { return ProcessMessages(); }) && result;
      result = work.Timed(kProcessEvents, [this] { return ProcessEvents(); }) && result;
      {
        // Untimed: when something went out, the next step reads the clock.
        bool sent = false;
        result = SendSparseDeviceEvents(&sent) && result;
        if (sent) work.Untimed();
      }
      if (now >= lastStatsTime_ + kStatsIntervalNs) {
        work.Untimed();
        ScopedStatsTimer statsTimer(kSendStatsUpdate, stats_);
        lastStatsTime_ = now;
        ConditionallySendStatsUpdate();
      }
      break;
    }
    case RegistrationState::Registered:
    case RegistrationState::Pruned:
      work.Untimed();
      break;
  }

  if (registrationState_.load() == RegistrationState::Initialized) {
    result = work.Timed(kOnUpdateTime, [this] {
      const bool updated = OnUpdate();
      return SendSparseDeviceEvents() && updated;
    }) && result;
  }
  // At most one return per tick, and then only when its turn has come (this
  // thread's, or the process's: FreedMemoryReturn::ForThisThread): what a
  // large message freed waits for a later tick otherwise.
  if (largeMessageFreedNs_ != 0) {
    work.Untimed();
    if (FreedMemoryReturn::ForThisThread().ReturnIfDue(largeMessageFreedNs_, SteadyNowNs())) largeMessageFreedNs_ = 0;
  }
  return result;
}

void SparseDevice::AbandonReinitialisation() {
  ++failedReinits_;
  nextReinitTime_ = SteadyNowNs() + kReinitBackoffMs * 1000000;
  // Uninit leaves an unregistered device that the server does not hold as
  // it is: nothing to give back then.
  Uninit();
  LOG_WARNING("%s could not register with the server again (attempt %u); next attempt in %lld ms",
              info_->name.c_str(), failedReinits_, static_cast<long long>(kReinitBackoffMs));
}

bool SparseDevice::SendHelloEvents() {
  for (auto& [name, producer] : producers_) {
    if (!producer->SendHelloDataEvent()) return false;
  }
  // Built once; a new registration may bring a new id.
  if (!deviceHello_.has_text()) deviceHello_.set_text(kDeviceHelloText);
  if (!deviceHello_.has_id() || deviceHello_.id() != deviceId_) deviceHello_.set_id(deviceId_);
  return MessageUtils::SendEvent(dataEventSender_, 0, "", deviceHello_, kInfiniteTimeout, nullptr);
}

bool SparseDevice::DistributeEvents() {
  ReceivedMessages received;
  if (messageContext_ != nullptr && !readers_.empty()) {
    messageContext_->PollReaders(readers_, received, kChannelPollTimeoutMs, nullptr);
  }

  bool result = true;
  if (received.empty()) {
    for (auto& [name, observer] : observers_) result = observer->ProcessMessages({}) && result;
    return result;
  }

  LOG_TRACE("Checking %lu event messages from %lu readers (%lu channels)",
            static_cast<unsigned long>(received.size()), static_cast<unsigned long>(readers_.size()),
            static_cast<unsigned long>(observers_.size()));
  for (auto& [name, observer] : observers_) {
    if (received.empty()) break;
    std::vector<AChannelMessage*> batch = FilterChannelMessages(observer.get(), received);
    result = observer->ProcessMessages(batch) && result;
    for (AChannelMessage* message : batch) delete message;
  }

  // What no observer took: each type is reported once until the filter is
  // reset; after an observer failed nothing is reported.
  bool headerLogged = false;
  for (auto& [reader, message] : received) {
    std::unique_ptr<AMessage> owned(message);
    if (!result) continue;
    if (!NoteUnconsumedMessageType(owned->GetTypeName())) continue;
    if (!headerLogged) {
      LOG_VERBOSE("Some messages were not consumed by observers!");
      headerLogged = true;
    }
    LOG_VERBOSE("--> %s", owned->ToString().c_str());
  }
  return result;
}

bool SparseDevice::ProcessMessages() {
  if (requestReplyPipe_ == nullptr) {
    LOG_ERROR("Failed to process messages, need to run Init() first");
    return false;
  }
  while (true) {
    std::unique_ptr<AMessage> request(requestReplyPipe_->ReceiveNext(0, nullptr));
    if (!request) return true;
    const FreedWhenDone freed(request, largeMessageFreedNs_);
    const std::string type = request->GetTypeName();
    auto key = commandTypeKeys_.find(type);
    if (key == commandTypeKeys_.end()) {
      // The name is the peer's: bounded and escaped before it is echoed.
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: unknown command type: " +
                                                           PrintableText(type, kShownTypeNameLength));
      return true;
    }
    if (quitRequested_.load()) {
      // The label may be a game controller's own name: the log shows it
      // escaped.
      const std::string shuttingDown = "'is shutting down, command type: " + type;
      SendRequestErrorAndLog<zq::daz::Error>(requestReplyPipe_,
                                             "unhandled request: sparse device '" + info_->label + shuttingDown,
                                             "unhandled request: sparse device '" + LoggedText(info_->label) +
                                                 shuttingDown);
      return true;
    }
    SparseDeviceApplicationServices* app = application_.load();
    if (app != nullptr && app->IsStopRequested()) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: sparse device application '" +
                                                           app->GetApplicationData().applicationLabel +
                                                           "' is shutting down, command type: " + type);
      return true;
    }
    ASparseDeviceCommandHandler* handler = GetCommandHandler(key->second);
    if (handler == nullptr) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: command type: " + type);
      continue;
    }
    if (!handler->Dispatch(request.get())) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "failed to process message: command type: " + type);
    }
  }
}

bool SparseDevice::ProcessEvents() {
  if (serverEventListener_ == nullptr) {
    LOG_ERROR("Failed to process events, need to run Init() first");
    return false;
  }
  while (true) {
    std::unique_ptr<AMessage> event(serverEventListener_->ReceiveNext(0, nullptr));
    if (!event) break;
    // The server passes every device's events to all: a device that sent
    // a large one is not the only one to hold it.
    const FreedWhenDone freed(event, largeMessageFreedNs_);
    if (eventDispatcher_ && !eventDispatcher_->DispatchEvent(event.get())) {
      LOG_ERROR("Failed to process event message %s", event->GetTypeName().c_str());
      return false;
    }
  }
  if (registrationState_.load() == RegistrationState::Pruned) {
    postInitAfterReinit_.exchange(true);
    LOG_VERBOSE("My sparse device was PRUNED: %s", info_->name.c_str());
    Uninit();
  }
  return true;
}
