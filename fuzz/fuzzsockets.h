#pragma once

// The fuzz targets' own ZeroMQ calls. The fuzzer's timer signal can
// interrupt one (cppzmq raises EINTR as zmq::error_t); that is the harness's
// business, not the program's, so the call is made again. The program's own
// calls are left alone: how they take a signal is theirs to get right.

#include <cerrno>
#include <zmq.hpp>

namespace fuzz {

template <typename Call>
auto RetryInterrupted(Call&& call) -> decltype(call()) {
  while (true) {
    try {
      return call();
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

}  // namespace fuzz
