// The Redis store: GET, EXISTS and SET of "corvanta:NAME". Each request
// takes a connection from a pool; one that failed is closed. redis:// goes
// through hiredis's own connection; rediss:// through one over TLS
// (remote_store_redis_tls.cpp), since Debian 12's hiredis (0.14) has none.
#include "remote_store_redis.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "sigpipe_blocked.hpp"

namespace corvanta::pack {

namespace {

timeval timeval_of(std::chrono::milliseconds limit) {
  return {static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
}

// A plain-text connection: hiredis's own, with a time limit on each read.
class PlainConnection final : public RedisConnection {
 public:
  PlainConnection(const StoreUrl& url, const StoreLimits& limits) {
    context_ = redisConnectWithTimeout(url.host.c_str(), url.port, timeval_of(limits.connect));
    if (!context_) throw StoreFault("cannot make a connection");
    if (context_->err) {
      const std::string detail = context_->errstr;
      redisFree(context_);
      throw StoreFault("connecting: " + detail);
    }
    redisSetTimeout(context_, timeval_of(limits.request));
  }
  ~PlainConnection() override { redisFree(context_); }

  RedisReply command(const std::vector<std::string_view>& words) override {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    RedisReply reply(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    // A read that timed out shows as EAGAIN.
    if (!reply && context_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
      throw StoreFault("no answer within the time limit");
    if (!reply) throw StoreFault(context_->errstr);
    return reply;
  }

  int socket() const override { return context_->fd; }

 private:
  redisContext* context_;
};

class RedisStore final : public RemoteStore {
 public:
  RedisStore(const StoreUrl& url, RedisConnector connect) : url_(url), connect_(std::move(connect)) {
    if (url.path.size() > 1) database_ = url.path.substr(1);
  }

  std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t max_bytes) override {
    const std::string key = "corvanta:" + name;
    RedisReply reply = command("GET", {"GET", key});
    if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
    if (reply->type != REDIS_REPLY_STRING) throw StoreFault("GET answered no string");
    if (reply->len > max_bytes) return std::nullopt;
    return std::vector<std::uint8_t>(reply->str, reply->str + reply->len);
  }

  bool has(const std::string& name) override {
    const std::string key = "corvanta:" + name;
    RedisReply reply = command("EXISTS", {"EXISTS", key});
    if (reply->type != REDIS_REPLY_INTEGER) throw StoreFault("EXISTS answered no number");
    return reply->integer != 0;
  }

  void put(const std::string& name, std::span<const std::uint8_t> bytes) override {
    const std::string key = "corvanta:" + name;
    const std::string_view value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    RedisReply reply = command("SET", {"SET", key, value});
    if (reply->type != REDIS_REPLY_STATUS) throw StoreFault("SET answered no status");
  }

  // A request under way is blocked on its socket: shutting the socket down
  // ends it at once.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (RedisConnection* connection : busy_) ::shutdown(connection->socket(), SHUT_RDWR);
  }

 private:
  using Connection = std::unique_ptr<RedisConnection>;

  RedisReply command(const char* what, const std::vector<std::string_view>& words) {
    SigpipeBlocked blocked;
    Connection connection = take();
    RedisReply reply;
    try {
      reply = checked(*connection, what, words);
    } catch (const StoreFault&) {
      forget(connection.get());  // and close it: what it holds is unknown
      throw;
    }
    give_back(std::move(connection));
    return reply;
  }

  // The reply, or a StoreFault for none or an error reply.
  static RedisReply checked(RedisConnection& connection, const char* what, const std::vector<std::string_view>& words) {
    RedisReply reply;
    try {
      reply = connection.command(words);
    } catch (const StoreFault& fault) {
      throw StoreFault(std::string(what) + ": " + fault.what());
    }
    if (reply->type == REDIS_REPLY_ERROR)
      throw StoreFault(std::string(what) + " answered " + std::string(reply->str, reply->len));
    return reply;
  }

  // A connection from the pool, or a new one that has logged in and chosen
  // its database; marked busy either way.
  Connection take() {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) throw StoreFault("cancelled");
      if (!idle_.empty()) {
        Connection connection = std::move(idle_.back());
        idle_.pop_back();
        busy_.insert(connection.get());
        return connection;
      }
    }
    Connection connection = connect_();
    {
      std::lock_guard lock(mutex_);
      busy_.insert(connection.get());
    }
    try {
      if (url_.has_credentials())
        checked(*connection, "AUTH",
                url_.user.empty() ? std::vector<std::string_view>{"AUTH", url_.password}
                                  : std::vector<std::string_view>{"AUTH", url_.user, url_.password});
      if (!database_.empty()) checked(*connection, "SELECT", {"SELECT", database_});
    } catch (const StoreFault&) {
      forget(connection.get());
      throw;
    }
    return connection;
  }

  void give_back(Connection connection) {
    std::lock_guard lock(mutex_);
    busy_.erase(connection.get());
    idle_.push_back(std::move(connection));
  }

  // A connection that failed: no longer busy, closed by its owner.
  void forget(RedisConnection* connection) {
    std::lock_guard lock(mutex_);
    busy_.erase(connection);
  }

  StoreUrl url_;
  RedisConnector connect_;
  std::string database_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<Connection> idle_;
  std::set<RedisConnection*> busy_;
};

}  // namespace

std::unique_ptr<RemoteStore> open_redis_store(const StoreUrl& url, const StoreLimits& limits,
                                              const StoreTrust& trust) {
  RedisConnector connect = url.tls() ? redis_tls_connector(url, limits, trust) : [url, limits] {
    return std::unique_ptr<RedisConnection>(std::make_unique<PlainConnection>(url, limits));
  };
  return std::make_unique<RedisStore>(url, std::move(connect));
}

}  // namespace corvanta::pack
