// The Redis store through hiredis: GET, EXISTS and SET of "corvanta:NAME".
// Each request takes a connection from a pool; one that failed is closed.
// Debian 12's hiredis (0.14) has no TLS, so rediss:// is refused.
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <set>

#include "remote_store.hpp"
#include "sigpipe_blocked.hpp"

namespace corvanta::pack {

namespace {

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval timeval_of(std::chrono::milliseconds limit) {
  return {static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
}

class RedisStore final : public RemoteStore {
 public:
  RedisStore(const StoreUrl& url, const StoreLimits& limits) : url_(url), limits_(limits) {
    if (url.path.size() > 1) database_ = url.path.substr(1);
  }

  ~RedisStore() override {
    for (redisContext* context : idle_) redisFree(context);
  }

  std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t max_bytes) override {
    const std::string key = "corvanta:" + name;
    Reply reply = command("GET", [&](redisContext* c) {
      return redisCommand(c, "GET %b", key.data(), key.size());
    });
    if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
    if (reply->type != REDIS_REPLY_STRING) throw StoreFault("GET answered no string");
    if (reply->len > max_bytes) return std::nullopt;
    return std::vector<std::uint8_t>(reply->str, reply->str + reply->len);
  }

  bool has(const std::string& name) override {
    const std::string key = "corvanta:" + name;
    Reply reply = command("EXISTS", [&](redisContext* c) {
      return redisCommand(c, "EXISTS %b", key.data(), key.size());
    });
    if (reply->type != REDIS_REPLY_INTEGER) throw StoreFault("EXISTS answered no number");
    return reply->integer != 0;
  }

  void put(const std::string& name, std::span<const std::uint8_t> bytes) override {
    const std::string key = "corvanta:" + name;
    Reply reply = command("SET", [&](redisContext* c) {
      return redisCommand(c, "SET %b %b", key.data(), key.size(), bytes.data(), bytes.size());
    });
    if (reply->type != REDIS_REPLY_STATUS) throw StoreFault("SET answered no status");
  }

  // A request under way is blocked in a read of its socket: shutting the
  // socket down ends it at once.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (redisContext* context : busy_) ::shutdown(context->fd, SHUT_RDWR);
  }

 private:
  template <typename Send>
  Reply command(const char* what, Send send) {
    SigpipeBlocked blocked;
    redisContext* context = take();
    Reply reply(static_cast<redisReply*>(send(context)));
    if (!reply) {
      const std::string detail = io_fault(context);
      drop(context);
      throw StoreFault(std::string(what) + ": " + detail);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string detail(reply->str, reply->len);
      give_back(context);
      throw StoreFault(std::string(what) + " answered " + detail);
    }
    give_back(context);
    return reply;
  }

  redisContext* take() {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) throw StoreFault("cancelled");
      if (!idle_.empty()) {
        redisContext* context = idle_.back();
        idle_.pop_back();
        busy_.insert(context);
        return context;
      }
    }
    const timeval connect_limit = timeval_of(limits_.connect);
    redisContext* context = redisConnectWithTimeout(url_.host.c_str(), url_.port, connect_limit);
    if (!context) throw StoreFault("cannot make a connection");
    if (context->err) {
      const std::string detail = context->errstr;
      redisFree(context);
      throw StoreFault("connecting: " + detail);
    }
    redisSetTimeout(context, timeval_of(limits_.request));
    {
      std::lock_guard lock(mutex_);
      busy_.insert(context);
    }
    try {
      if (url_.has_credentials()) {
        Reply reply(static_cast<redisReply*>(
            url_.user.empty() ? redisCommand(context, "AUTH %b", url_.password.data(), url_.password.size())
                              : redisCommand(context, "AUTH %b %b", url_.user.data(), url_.user.size(),
                                             url_.password.data(), url_.password.size())));
        check_setup(context, reply, "AUTH");
      }
      if (!database_.empty()) {
        Reply reply(static_cast<redisReply*>(redisCommand(context, "SELECT %s", database_.c_str())));
        check_setup(context, reply, "SELECT");
      }
    } catch (const StoreFault&) {
      drop(context);
      throw;
    }
    return context;
  }

  // What went wrong with a request that got no reply: a read that timed
  // out shows as EAGAIN.
  static std::string io_fault(const redisContext* context) {
    if (context->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
      return "no answer within the time limit";
    return context->errstr;
  }

  static void check_setup(redisContext* context, const Reply& reply, const char* what) {
    if (!reply) throw StoreFault(std::string(what) + ": " + io_fault(context));
    if (reply->type == REDIS_REPLY_ERROR)
      throw StoreFault(std::string(what) + " answered " + std::string(reply->str, reply->len));
  }

  void give_back(redisContext* context) {
    std::lock_guard lock(mutex_);
    busy_.erase(context);
    idle_.push_back(context);
  }

  void drop(redisContext* context) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(context);
    }
    redisFree(context);
  }

  StoreUrl url_;
  StoreLimits limits_;
  std::string database_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<redisContext*> idle_;
  std::set<redisContext*> busy_;
};

}  // namespace

std::unique_ptr<RemoteStore> open_redis_store(const StoreUrl& url, const StoreLimits& limits) {
  return std::make_unique<RedisStore>(url, limits);
}

}  // namespace corvanta::pack
