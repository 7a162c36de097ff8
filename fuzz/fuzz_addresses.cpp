// Message addresses and host/port text: address text as the registry,
// replies and the environment carry it, and "host:port" as the command line
// gives it.

#include <cstdlib>

#include "fuzzsupport.h"
#include "messageaddress.h"
#include "serverregistry.h"
#include "transportprovider.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  MessageAddress address = MessageAddress::FromString(text);
  address.GetPort();
  MessageAddress::FromString(address.ToString());
  ServerRegistry::ValidateAddress(address);

  std::string host;
  int port = 0;
  ParseHostPort(text, host, port);

  // The environment holds no NUL: the text up to the first one.
  setenv("ZQ_DAZ_ADDRESS", text.c_str(), 1);
  ServerRegistry::GetUserServerAddress().GetPort();
  unsetenv("ZQ_DAZ_ADDRESS");
  return 0;
}
