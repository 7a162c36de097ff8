// The device's construction and destruction, its command handlers, the
// pipes lent to it, and the requests to quit, suspend and resume.
#include "sparsedevice.h"

#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "logger.h"
#include "rawsparsedeviceeventsender.h"
#include "sparsedevicecommandhandler.h"
#include "sparsedevicedetail.h"

using sparsedevicedetail::SteadyNowNs;

// The device's common handler (key 0).
std::unique_ptr<ASparseDeviceCommandHandler> SparseDevice::CreateCommonCommandHandler() {
  return std::make_unique<SparseDeviceCommandHandler>();
}

SparseDevice::SparseDevice(SparseDeviceType deviceType) : ASparseDevice(deviceType) {
  // One clock reading for all three, so the timers count from the same instant.
  const int64_t now = SteadyNowNs();
  nextUpdateTime_ = now;
  lastStatsTime_ = now;
  lastHelloTime_ = now;
  // Only the base part exists here: a virtual call that SetDevice makes on the device reaches
  // SparseDevice's version, not a derived override.
  SetCommandHandler(0, CreateCommonCommandHandler());
  rawEventSender_ = std::make_shared<RawSparseDeviceEventSender>(this);
  configurationCallbackToken_ =
      std::make_shared<ConfigurationCallbackToken>(ConfigurationCallbackToken{this, 0});
}

SparseDevice::~SparseDevice() {
  // Runs SparseDevice's own Uninit even where a device class overrides it, since the derived part
  // is already destroyed.
  Uninit();
  while (!commandHandlers_.empty()) commandHandlers_.erase(commandHandlers_.begin());
  configurationCallbackToken_.reset();
  if (serverRequestReply_ != nullptr && messageContext_ != nullptr &&
      messageContext_->GetPipeProvider() != nullptr) {
    // Waits until Uninit has run and the handlers are deleted, so neither finds the pipe already
    // given back.
    messageContext_->GetPipeProvider()->DisposePipe(serverRequestReply_);
  }
  serverRequestReply_ = nullptr;
  rawEventSender_.reset();
}

bool SparseDevice::SetCommandHandler(int key, std::unique_ptr<ASparseDeviceCommandHandler> handler) {
  if (handler == nullptr) {
    commandHandlers_.erase(key);
    return true;
  }
  // Asked before the map is touched, so a refusal leaves the present handler in place; the refused
  // one dies with the parameter.
  if (!handler->SetDevice(this)) {
    LOG_ERROR("SparseDevice::SetCommandHandler: the handler for key %d refused the device", key);
    return false;
  }
  handler->SetKey(key);
  // Deletes the handler held before, so a pointer to it from GetCommandHandler dangles from here
  // on.
  commandHandlers_[key] = std::move(handler);
  return true;
}

ASparseDeviceCommandHandler* SparseDevice::GetCommandHandler(int key) const {
  auto it = commandHandlers_.find(key);
  return it == commandHandlers_.end() ? nullptr : it->second.get();
}

void SparseDevice::SetCommandHandlerPipe(ASparseDeviceCommandHandler* handler) const {
  if (handler != nullptr) handler->SetPipe(requestReplyPipe_);
}

void SparseDevice::DisposeLentPipe(AMessagePipe* pipe) {
  if (pipe == nullptr) return;
  AMessageContext* context = pipe->GetMessageContext();
  // The provider is reached through the pipe's own context; if either is null, the pipe is not
  // given back.
  AMessagePipeProvider* provider = context == nullptr ? nullptr : context->GetPipeProvider();
  if (provider != nullptr) provider->DisposePipe(pipe);
}

bool SparseDevice::ServerPipeUsable(const char* purpose) const {
  if (serverRequestReply_ == nullptr) {
    LOG_ERROR("%s: no pipe to the server", purpose);
    return false;
  }
  if (serverRequestReply_->IsAborted()) {
    LOG_ERROR("%s: the pipe to the server was aborted", purpose);
    return false;
  }
  return true;
}

void SparseDevice::RequestQuit(bool stopApplication) {
  // Set before the application is woken, so a main loop that Notify wakes already sees the quit.
  quitRequested_.exchange(true);
  // Loaded once, so the null checks and both calls use the same pointer even if another thread
  // changes it.
  SparseDeviceApplicationServices* app = application_.load();
  if (stopApplication && app != nullptr) app->RequestStop();
  if (app != nullptr) app->Notify();
}

void SparseDevice::NotifyApplication() {
  if (SparseDeviceApplicationServices* app = application_.load()) app->Notify();
}

bool SparseDevice::Start() { return ASparseDevice::Start(); }

bool SparseDevice::Stop() { return ASparseDevice::Stop(); }

bool SparseDevice::Suspend() {
  // Just sets the flag; pipes, channels and registration stay as they are.
  suspended_ = true;
  return true;
}

bool SparseDevice::Resume() {
  suspended_ = false;
  return true;
}
