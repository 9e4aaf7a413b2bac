// What the Redis store (remote_store_redis.cpp) and its connections share:
// a connection sends one command and hands back its reply, in plain text
// through hiredis or over TLS (remote_store_redis_tls.cpp); the store does
// the rest (the pool, AUTH and SELECT, reading the replies) for both.
#pragma once

#include <hiredis/hiredis.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "remote_store.hpp"

namespace corvanta::pack {

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

class RedisConnection {
 public:
  virtual ~RedisConnection() = default;
  // The reply to the command `words` (an error reply among them); throws
  // StoreFault, saying why, when none came within the request's limit.
  virtual RedisReply command(const std::vector<std::string_view>& words) = 0;
  // Its socket, which cancelling shuts down to end a request under way.
  virtual int socket() const = 0;
};

// Makes a connection to the store (throws StoreFault); called from several
// threads at once.
using RedisConnector = std::function<std::unique_ptr<RedisConnection>()>;

// The connector of a rediss:// store: the server's certificate checked
// against the trust's CA file or the system's trust store, and its name
// against the URL's host; never plain text.
RedisConnector redis_tls_connector(const StoreUrl& url, const StoreLimits& limits, const StoreTrust& trust);

}  // namespace corvanta::pack
