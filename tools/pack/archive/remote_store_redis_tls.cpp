// Redis over TLS (rediss://) with OpenSSL driving a socket of its own and
// hiredis only formatting commands and reading replies. The socket does not
// block: each wait is a poll() bounded by the time limit, so a server that
// stops answering mid-handshake or mid-reply costs at most that limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "remote_store_redis.hpp"

namespace corvanta::pack {

namespace {

using Clock = std::chrono::steady_clock;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the server closed the connection";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Waits until `socket` is ready for `events`; false at the deadline.
bool ready(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{socket, events, 0};
    const int count = ::poll(&watched, 1, static_cast<int>(left));
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return true;  // the next call on the socket tells what is wrong
  }
}

// A TCP connection to the first of the host's addresses that takes one.
int connect_tcp(const StoreUrl& url, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found))
    throw StoreFault(std::string("connecting: ") + ::gai_strerror(code));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string fault = "no address";
  for (const addrinfo* address = found; address; address = address->ai_next) {
    const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      fault = std::strerror(errno);
      continue;
    }
    if (::connect(socket, address->ai_addr, address->ai_addrlen) == 0) return socket;
    if (errno == EINPROGRESS) {
      if (!ready(socket, POLLOUT, deadline)) {
        ::close(socket);
        throw StoreFault("connecting: no answer within the time limit");
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) return socket;
      errno = error;
    }
    fault = std::strerror(errno);
    ::close(socket);
  }
  throw StoreFault("connecting: " + fault);
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsContext = std::shared_ptr<SSL_CTX>;

class TlsConnection final : public RedisConnection {
 public:
  TlsConnection(const StoreUrl& url, const StoreLimits& limits, const TlsContext& context)
      : limits_(limits), reader_(redisReaderCreate()) {
    if (!reader_) throw StoreFault("cannot make a reply reader");
    try {
      handshake(url, context);
    } catch (const StoreFault&) {
      close();
      throw;
    }
  }

  ~TlsConnection() override { close(); }

  RedisReply command(const std::vector<std::string_view>& words) override {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    char* formatted = nullptr;
    const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (length < 0) throw StoreFault("cannot format the command");
    std::unique_ptr<char, decltype(&redisFreeCommand)> request(formatted, redisFreeCommand);
    const Clock::time_point deadline = Clock::now() + limits_.request;
    for (int sent = 0; sent < length;)
      sent += step("writing", deadline, [&] { return SSL_write(tls_, request.get() + sent, length - sent); });
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK)
        throw StoreFault(std::string("reading: ") + reader_->errstr);
      if (reply) return RedisReply(static_cast<redisReply*>(reply));
      char buffer[16384];
      const int got = step("reading", deadline, [&] { return SSL_read(tls_, buffer, sizeof buffer); });
      redisReaderFeed(reader_, buffer, static_cast<std::size_t>(got));
    }
  }

  int socket() const override { return socket_; }

 private:
  // Connecting and the handshake share the connect limit.
  void handshake(const StoreUrl& url, const TlsContext& context) {
    const Clock::time_point deadline = Clock::now() + limits_.connect;
    socket_ = connect_tcp(url, deadline);
    tls_ = SSL_new(context.get());
    if (!tls_) throw StoreFault("TLS: " + openssl_error());
    SSL_set_fd(tls_, socket_);
    // The certificate must name the host: an address among its IP
    // addresses, a name among its DNS names (sent as SNI too).
    in6_addr address;
    const bool is_address = ::inet_pton(AF_INET, url.host.c_str(), &address) == 1 ||
                            ::inet_pton(AF_INET6, url.host.c_str(), &address) == 1;
    const bool named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), url.host.c_str()) == 1
                                  : SSL_set1_host(tls_, url.host.c_str()) == 1 &&
                                        SSL_set_tlsext_host_name(tls_, url.host.c_str()) == 1;
    if (!named) throw StoreFault("TLS: cannot check the host name " + url.host);
    SSL_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    step("TLS handshake", deadline, [this] { return SSL_connect(tls_); });
  }

  void close() {
    if (tls_) SSL_free(tls_);  // no close_notify: the socket may be shut down or the server gone
    if (socket_ >= 0) ::close(socket_);
    redisReaderFree(reader_);
  }

  // Runs `call` (SSL_connect, SSL_read or SSL_write) until it gets on,
  // waiting for the socket as OpenSSL asks; what it returned.
  template <typename Call>
  int step(const char* what, Clock::time_point deadline, Call call) {
    for (;;) {
      ERR_clear_error();
      const int result = call();
      if (result > 0) return result;
      const int error = SSL_get_error(tls_, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!ready(socket_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
          throw StoreFault(std::string(what) + ": no answer within the time limit");
        continue;
      }
      if (error == SSL_ERROR_ZERO_RETURN) throw StoreFault(std::string(what) + ": the server closed the connection");
      const long verified = SSL_get_verify_result(tls_);
      if (verified != X509_V_OK)
        throw StoreFault(std::string(what) + ": the server's certificate is refused (" +
                         X509_verify_cert_error_string(verified) + ")");
      throw StoreFault(std::string(what) + ": " + openssl_error());
    }
  }

  StoreLimits limits_;
  redisReader* reader_;
  int socket_ = -1;
  SSL* tls_ = nullptr;
};

// What every connection of the store shares: the certificates it trusts.
// A CA file that cannot be loaded is a fault of the store, told at its
// first connection.
struct Trusted {
  TlsContext context;
  std::string problem;
};

Trusted trusted(const StoreTrust& trust) {
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_client_method()), ContextFree());
  if (!context) return {nullptr, "TLS: " + openssl_error()};
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  const bool loaded = trust.ca_file.empty()
                          ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                          : SSL_CTX_load_verify_locations(context.get(), trust.ca_file.c_str(), nullptr) == 1;
  if (!loaded)
    return {nullptr, (trust.ca_file.empty() ? std::string("cannot load the system's trusted certificates")
                                            : "no certificates in the CA file " + trust.ca_file) +
                         ": " + openssl_error()};
  return {context, {}};
}

}  // namespace

RedisConnector redis_tls_connector(const StoreUrl& url, const StoreLimits& limits, const StoreTrust& trust) {
  auto shared = std::make_shared<const Trusted>(trusted(trust));
  return [url, limits, shared]() -> std::unique_ptr<RedisConnection> {
    if (!shared->context) throw StoreFault(shared->problem);
    return std::make_unique<TlsConnection>(url, limits, shared->context);
  };
}

}  // namespace corvanta::pack
