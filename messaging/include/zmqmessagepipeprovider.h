#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <zmq.hpp>

#include "amessagepipeprovider.h"
#include "remotedevicehandler.h"
#include "transportprovider.h"

class ZMQMessageContext;
class ZMQMessagePipeEventListener;
class ZMQMessagePipeEventSender;
class ZMQMessagePipeRequestReply;

class ZMQMessagePipeProvider : public AMessagePipeProvider {
 public:
  enum PipeKind { REQREP_SERVER = 0, REQREP_CLIENT = 1, EVENT_SENDER = 2, EVENT_LISTENER = 3 };

  explicit ZMQMessagePipeProvider(ZMQMessageContext* context);
  ~ZMQMessagePipeProvider() override;
  ZMQMessagePipeProvider(const ZMQMessagePipeProvider&) = delete;
  ZMQMessagePipeProvider& operator=(const ZMQMessagePipeProvider&) = delete;

  void Cleanup() override;
  AMessageContext* GetNativeContext() override;
  RemoteDeviceHandler* GetRemoteDeviceHandler() override { return remoteDeviceHandler_.get(); }
  MessageAddress Resolve(const MessageAddress& address, bool renew) override;
  AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                  const std::string& identity) override;
  AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                  const std::string& identity) override;
  AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                          bool connect) override;
  AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& identity,
                                              bool connect) override;
  void DisposePipe(AMessagePipe* pipe) override;
  void AbortAllPipes() override;

  // The endpoint text of a concrete address; binding turns "localhost"
  // into the loopback interface.
  std::string GetEndpoint(const MessageAddress& concrete, bool forBind);

 private:
  // (kind, address text, query, identity): the address as the caller gave it.
  using PipeKey = std::tuple<int, std::string, std::string, std::string>;
  struct PipeRecord {
    PipeKey key;
    PipeKind kind;
  };
  using Factory = std::function<AMessagePipe*(const MessageAddress& concrete)>;

  static PipeKey MakeKey(const MessageAddress& address, const std::string& identity);
  std::shared_ptr<TransportProvider> GetTransportProvider(const MessageAddress& address);
  MessageAddress ResolveLocked(const MessageAddress& address, bool renew);
  AMessagePipe* ResolveAddressAndCreatePipe(const char* kindName, const MessageAddress& address,
                                            const Factory& factory);
  AMessagePipe* LendPipe(PipeKind kind, const MessageAddress& address, const std::string& identity,
                         bool connect);
  void BindOrConnect(zmq::socket_t& socket, const MessageAddress& concrete, bool connect);
  void DisposeLocked(AMessagePipe* pipe);
  // Forgets the transport provider of the address when it is fresh (one
  // made again would answer the same): every registration brings a new
  // concrete address, and their providers would pile up.
  void DropFreshTransportProvider(const MessageAddress& address);

  ZMQMessageContext* context_;
  // Device threads lend and return pipes at the same time. Never taken twice
  // by one thread: the *Locked helpers run under it, and nothing called under
  // it (socket set-up, pipe destructors, remote clients, logging) calls back
  // into the provider.
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<TransportProvider>> transportProviders_;
  std::map<PipeKey, AMessagePipe*> pipes_[4];  // indexed by PipeKind; owned
  std::unordered_map<AMessagePipe*, PipeRecord> pipeRecords_;
  // Made with the provider, destroyed after its clean-up.
  const std::unique_ptr<RemoteDeviceHandler> remoteDeviceHandler_;
};
