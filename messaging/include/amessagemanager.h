#pragma once

#include "amessagecontext.h"
#include "messageaddress.h"

// Process-wide entry to messaging: the server's address and one message
// context per address.
class AMessageManager {
 public:
  virtual void Cleanup() = 0;
  virtual ~AMessageManager() = default;
  virtual MessageAddress GetDefaultLocalAddress() = 0;
  virtual MessageAddress GetServerAddress() = 0;
  virtual MessageAddress GetDefaultServerAddress() = 0;
  virtual MessageAddress GetNullAddress() = 0;
  // Never null: created on first use.
  virtual AMessageContext* GetContext(const MessageAddress& address) = 0;
  // Null when there is none; creates nothing.
  virtual AMessageContext* FindContext(const MessageAddress& address) = 0;
};
