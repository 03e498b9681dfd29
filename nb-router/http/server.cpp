// The only translation unit that includes Beast: it parses requests and
// serialises replies over plain sockets with poll-based time-outs.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <semaphore>
#include <thread>

#include "fd.h"

namespace nb {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// A blocking socket seen as a Beast sync stream, with a time-out on every
// wait so an idle or stalled peer cannot hold a thread forever.
class TimedSocket {
 public:
  // The socket does not own fd; the connection thread in serveHTTP closes it.
  TimedSocket(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

  // Waits once for readability, then returns what one recv puts into the first non-empty buffer.
  // Peer close is reported as eof and a silent peer as timed_out. It returns 0 without error when
  // every buffer is empty.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      if (!wait(POLLIN, ec)) return 0;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno != EINTR) {
          ec.assign(errno, beast::system_category());
          return 0;
        }
      }
    }
    return 0;
  }
  // Beast's sync stream concept also needs throwing overloads; they wrap the error_code versions.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends at most 16 buffers per call and returns a possibly partial count, which Beast's write
  // loop continues. MSG_DONTWAIT keeps sendmsg from blocking, so only wait(POLLOUT) can stall, and
  // only up to the time-out. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of
  // SIGPIPE.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    size_t count = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (count == 16) break;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // After EINTR the poll restarts with the full time-out, so signals lengthen the total wait.
  bool wait(short events, beast::error_code& ec) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeoutMs_);
      if (r > 0) return true;
      if (r == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
    }
  }

  int fd_;
  int timeoutMs_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Splits the request-target into path and query; false when it is unusable.
bool splitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Apart from "*", the target must start with '/' to count as usable.
  if (rest.empty() || (rest[0] != '/' && rest != "*")) return false;
  size_t q = rest.find('?');
  // The path is decoded without '+' as a blank, and a malformed escape makes the target unusable.
  // The query is kept raw for Request::query.
  auto path = percentDecode(rest.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  return true;
}

// Reply headers are inserted as given, duplicates included. For HEAD only the header goes out,
// with the Content-Length of the body that a GET would get. Otherwise prepare_payload sets the
// length.
void writeReply(TimedSocket& sock, const Reply& reply, unsigned version, bool head, bool keepAlive,
                beast::error_code& ec) {
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(reply.status));
    res.version(version);
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.keep_alive(keepAlive);
  };
  if (head) {
    bhttp::response<bhttp::empty_body> res;
    fill(res);
    res.content_length(reply.body.size());
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(sock, sr, ec);
    return;
  }
  bhttp::response<bhttp::string_body> res;
  fill(res);
  res.body() = reply.body;
  res.prepare_payload();
  bhttp::write(sock, res, ec);
}

// For failures before any Request exists. It answers in HTTP/1.1, closes the connection, and uses
// the reason phrase as the body. Write errors are ignored because the connection ends right after.
void replyBare(TimedSocket& sock, int status) {
  Reply r;
  replyText(r, status, std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  beast::error_code ec;
  writeReply(sock, r, 11, false, false, ec);
}

// Serves requests one after another on one connection. The buffer outlives each request, so bytes
// a client sent early for the next request are parsed on the next turn.
void serveConnection(int fd, const Handler& handler, const ServerLimits& limits, std::string peer) {
  TimedSocket sock(fd, limits.idleTimeoutMs);
  beast::flat_buffer buffer;
  // Reads fill what the buffer can hold: room for large ones keeps an upload
  // from arriving in a thousand small pieces.
  buffer.reserve(64 * 1024);
  for (;;) {
    // A fresh parser for each request. The parser is reused only for the body reads of that same
    // request.
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    // Handlers enforce their own limits. (boost::none would compare as
    // "exceeded" in this Beast version.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(sock, buffer, parser, ec);
    // buffer_body has no storage while the header is read, so body bytes already buffered stop the
    // read with need_buffer; that still means the header is complete.
    if (ec == bhttp::error::need_buffer) ec = {};  // body bytes arrived with the header
    // Peer close, time-out and reset end the connection without a reply. An oversized header gets
    // 431 and any other parse error gets 400.
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        replyBare(sock, 431);
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::timed_out && ec != net::error::connection_reset) {
        replyBare(sock, 400);
      }
      return;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.remoteAddr = peer;
    if (!splitTarget(req.target, req)) {
      replyBare(sock, 400);
      return;
    }
    // Header fields are copied in arrival order with duplicates kept, so header() returns the
    // first occurrence.
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool bodyFailed = false;
    // A client that asked to be told before sending the body hears so when
    // the handler first reads it.
    bool owesContinue = beast::iequals(msg[bhttp::field::expect], "100-continue") && msg.version() >= 11;
    // The lambda captures parser, msg, sock and buffer by reference, so it is valid only while
    // this request is being handled.
    req.readBody = [&](char* out, size_t len) -> Result<size_t> {
      if (owesContinue && !parser.is_done()) {
        owesContinue = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code wec;
        net::write(sock, net::buffer(kContinue.data(), kContinue.size()), wec);
        if (wec) {
          bodyFailed = true;
          return fail("write continue: " + wec.message());
        }
      }
      // The parser is pointed at the caller's buffer for each read. One read_some may consume only
      // framing, such as chunk sizes, and deliver nothing, hence the loop. The call returns 0 once
      // the body is done.
      while (!parser.is_done() && len > 0) {
        msg.body().data = out;
        msg.body().size = len;
        beast::error_code rec;
        bhttp::read_some(sock, buffer, parser, rec);
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) {
          bodyFailed = true;
          return fail("read body: " + rec.message());
        }
        size_t got = len - msg.body().size;
        if (got > 0) return got;
      }
      return 0;
    };

    Reply reply;
    handler(req, reply);

    // Skip what the handler left of the body so the connection can be reused;
    // a large remainder is not worth reading.
    bool keepAlive = msg.keep_alive() && !bodyFailed;
    char scratch[16384];
    size_t skipped = 0;
    while (keepAlive && !parser.is_done()) {
      auto n = req.readBody(scratch, sizeof scratch);
      // Draining stops past 1 MiB. For example, an ignored 5 MiB upload turns keep-alive off on
      // the 65th full 16384-byte read, when skipped first exceeds 1048576.
      if (!n || (skipped += *n) > (1u << 20)) keepAlive = false;
    }
    // The reply is written only after the body has been drained or abandoned.
    writeReply(sock, reply, msg.version(), req.method == "HEAD", keepAlive, ec);
    if (ec || !keepAlive) return;
  }
}

}  // namespace

// Only IPv4 literals are accepted. The port must be all decimal digits up to 65535, so a sign, a
// blank or "65536" is rejected, while "0" leaves the port to the kernel.
Result<int> listenTCP(const std::string& address, const std::string& port) {
  std::string where = address + ":" + port;
  unsigned portNum = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || perr != std::errc{} || end != port.data() + port.size() || portNum > 65535)
    return fail("listen tcp " + where + ": invalid port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(portNum));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return fail("listen tcp " + where + ": invalid address");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysFail("listen tcp", where, errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 1024) != 0)
    return std::unexpected(Error{"listen tcp " + where + ": bind: " + std::strerror(errno), errno});
  return fd.release();
}

// The semaphore counts free connection slots. A slot is taken before accept, so no more than
// maxConnections connections are served at once, and each slot is returned on accept failure or
// when its thread ends. The shared_ptr keeps the handler alive for threads still running after a
// return.
Error serveHTTP(int listenFd, Handler handler, ServerLimits limits) {
  // Connection threads are detached and may outlive this call.
  struct Shared {
    Shared(Handler h, std::ptrdiff_t n) : handler(std::move(h)), slots(n) {}
    Handler handler;
    std::counting_semaphore<> slots;
  };
  auto shared = std::make_shared<Shared>(std::move(handler), static_cast<std::ptrdiff_t>(limits.maxConnections));
  for (;;) {
    shared->slots.acquire();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      shared->slots.release();
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Exhausted descriptors or memory are treated as temporary; retrying at once would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors: back off
        continue;
      }
      // Any other accept error ends the loop and becomes the returned Error.
      return sysFail("accept", "", errno).error();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    // Gives the peer as "address:port" for Request::remoteAddr.
    std::string peerText = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    std::thread([fd, shared, limits, peerText = std::move(peerText)] {
      serveConnection(fd, shared->handler, limits, peerText);
      ::close(fd);
      shared->slots.release();
    }).detach();
  }
}

}  // namespace nb
