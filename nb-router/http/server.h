// The HTTP/1.1 server: one thread per connection (bounded), keep-alive,
// header size limit and idle time-outs. Handlers get our own Request/Reply.
#pragma once

#include <string>

#include "error.h"
#include "http/message.h"

namespace nb {

struct ServerLimits {
  size_t maxConnections = 512;
  size_t maxHeaderBytes = 64 * 1024;
  int idleTimeoutMs = 120'000;
};

// Binds address:port (port in decimal); the error says why it cannot.
Result<int> listenTCP(const std::string& address, const std::string& port);

// Accepts and serves connections on the listening socket until accepting
// fails; returns that failure.
Error serveHTTP(int listenFd, Handler handler, ServerLimits limits = {});

}  // namespace nb
