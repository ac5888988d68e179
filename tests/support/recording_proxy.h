// A recording forward proxy for tests on 127.0.0.1: it records every request it receives
// (absolute-form request line, headers in order) and forwards plain HTTP requests for
// 127.0.0.1 to their server with "Connection: close", passing the answer back unchanged. It
// never reaches beyond the loopback interface: a request for any other host, and every CONNECT
// (tunnels are not offered), is answered "502 Bad Gateway" after it has been recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/raw_server.h"

namespace test_support {

class RecordingProxy {
 public:
  RecordingProxy();
  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the form a proxy variable takes.
  std::string address() const;
  // Requests received, in order (target in absolute form, or "host:port" for CONNECT).
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  RawServer server_;
};

}  // namespace test_support
