/*
 * An HTTP server for tests that handles one connection at a time. start binds a listening socket
 * on the given IP and records the port actually bound, so port 0 picks a free one. It then starts
 * a thread that accepts connections in turn. For each one, the thread reads the request head,
 * records its target, calls the handler and writes the response with "Connection: close". The
 * handler runs on the server thread. targets_ is guarded by targetsMu_ because tests read it from
 * their own thread. stop ends the loop and joins the thread.
 */
#include "remote/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace nb::testing {

TestResponse redirectTo(const std::string& location, int status) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(const std::string& ip, uint16_t port,
                                                              Handler handler) {
  std::unique_ptr<TestHttpServer> s(new TestHttpServer());
  s->ip_ = ip;
  s->handler_ = std::move(handler);
  // Any colon in the IP selects IPv6.
  bool v6 = ip.find(':') != std::string::npos;
  s->listener_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listener_) return sysFail("socket", ip, errno);
  int one = 1;
  ::setsockopt(s->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return fail("bad address " + ip);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return fail("bad address " + ip);
    len = sizeof *a;
  }
  if (::bind(s->listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return sysFail("bind", ip, errno);
  if (::listen(s->listener_.get(), 16) != 0) return sysFail("listen", ip, errno);
  // Needed when port is 0: the kernel's chosen port is read back into port_.
  if (::getsockname(s->listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return sysFail("getsockname", ip, errno);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The thread uses the object through a raw pointer, so the object must outlive it. stop() joins
  // the thread.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

void TestHttpServer::stop() {
  // Set before the shutdown, so serve's loop and the chunked body loop in answer both see it.
  stopping_ = true;
  // Wakes the blocked accept().
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::origin() const {
  return ip_.find(':') != std::string::npos ? "http://[" + ip_ + "]:" + std::to_string(port_)
                                            : "http://" + ip_ + ":" + std::to_string(port_);
}

std::vector<std::string> TestHttpServer::targets() const {
  std::lock_guard lock(targetsMu_);
  return targets_;
}

void TestHttpServer::serve() {
  // Connections are served one after another, so a client holding its connection delays the next.
  while (!stopping_) {
    int conn = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    answer(conn);
    ::close(conn);
  }
}

namespace {

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void TestHttpServer::answer(int conn) {
  // A 10-second receive timeout stops a client that never finishes its head from holding the
  // thread indefinitely.
  timeval tv{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    // Heads over 64 KiB are dropped without a reply.
    if (head.size() > 65536) return;
  }
  TestRequest req;
  // In "GET /a.npkg HTTP/1.1", the target is the text between the first two spaces.
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(targetsMu_);
    targets_.push_back(req.target);
  }
  TestResponse res = handler_(req);
  // When generatedBytes is set, the body is that many 'p' bytes sent in 64 KiB chunks instead of
  // res.body. declaredLength can announce a different Content-Length, and declareLength=false
  // omits the header.
  uint64_t size = res.generatedBytes.value_or(res.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  if (res.declareLength) out += "Content-Length: " + std::to_string(res.declaredLength.value_or(size)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!sendAll(conn, out.data(), out.size())) return;
  if (!res.generatedBytes) {
    if (sendAll(conn, res.body.data(), res.body.size())) bodyBytesSent_ += res.body.size();
  } else {
    std::string chunk(1 << 16, 'p');
    // stopping_ is checked between chunks so that a large generated body ends soon after stop().
    for (uint64_t left = size; left > 0 && !stopping_;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!sendAll(conn, chunk.data(), n)) break;
      bodyBytesSent_ += n;
      left -= n;
    }
  }
  ::shutdown(conn, SHUT_WR);
  // Let the client read everything before the close, so it sees an orderly end.
  while (::recv(conn, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace nb::testing
