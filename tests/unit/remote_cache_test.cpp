// The remote cache's pure parts: HMAC-SHA256 against RFC 4231 and FIPS
// 180-4's vectors, the store URL's parsing against hostile URLs, and the
// entries' tags.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hmac_sha256.hpp"
#include "remote_cache.hpp"
#include "remote_store.hpp"

namespace corvanta::pack {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string hex(const Sha256Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {HEX[b >> 4], HEX[b & 15]};
  return out;
}

std::string sha256_hex(std::string_view text) {
  Sha256 sha;
  sha.update(bytes(text));
  return hex(sha.finish());
}

TEST(Sha256, FipsVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million 'a's, given in pieces that straddle the 64-byte blocks.
  Sha256 sha;
  const std::vector<std::uint8_t> piece(997, 'a');
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t take = std::min(left, piece.size());
    sha.update({piece.data(), take});
    left -= take;
  }
  EXPECT_EQ(hex(sha.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than a block is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    HmacSha256 mac(c.key);
    mac.update(c.data);
    EXPECT_EQ(hex(mac.finish()), c.mac);
  }
}

TEST(StoreUrl, TakesTheFormsAStoreIsNamedBy) {
  struct Case {
    std::string text, scheme, user, password, host;
    int port;
    std::string path, shown;
  };
  const std::vector<Case> cases = {
      {"http://cache.example:8080/corvanta", "http", "", "", "cache.example", 8080, "/corvanta",
       "http://cache.example:8080/corvanta"},
      {"HTTPS://cache.example", "https", "", "", "cache.example", 443, "", "https://cache.example:443"},
      {"https://ci:p%40ss%3Aword@cache.example/x/", "https", "ci", "p@ss:word", "cache.example", 443, "/x/",
       "https://cache.example:443/x/"},
      {"http://[::1]:9000/c", "http", "", "", "::1", 9000, "/c", "http://[::1]:9000/c"},
      {"http://[fe80::1]/", "http", "", "", "fe80::1", 80, "/", "http://[fe80::1]:80/"},
      {"redis://:secret@10.0.0.5/3", "redis", "", "secret", "10.0.0.5", 6379, "/3", "redis://10.0.0.5:6379/3"},
      {"redis://user:pw@h:1", "redis", "user", "pw", "h", 1, "", "redis://h:1"},
      {"http://h:65535", "http", "", "", "h", 65535, "", "http://h:65535"},
      // The last '@' ends the credentials: a password may hold one.
      {"http://u:a@b@h/", "http", "u", "a@b", "h", 80, "/", "http://h:80/"},
  };
  for (const Case& c : cases) {
    StoreUrlParse parsed = parse_store_url(c.text);
    ASSERT_TRUE(parsed.url) << c.text << ": " << parsed.problem;
    EXPECT_EQ(parsed.url->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed.url->user, c.user) << c.text;
    EXPECT_EQ(parsed.url->password, c.password) << c.text;
    EXPECT_EQ(parsed.url->host, c.host) << c.text;
    EXPECT_EQ(parsed.url->port, c.port) << c.text;
    EXPECT_EQ(parsed.url->path, c.path) << c.text;
    EXPECT_EQ(parsed.url->shown(), c.shown) << c.text;
  }
}

TEST(StoreUrl, RefusesHostileUrlsWithoutRepeatingCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "is no URL"},
      {"cache.example/x", "is no URL"},
      {"ftp://h/x", "scheme \"ftp\""},
      {"file:///etc/passwd", "scheme \"file\""},
      {"http://", "names no host"},
      {"http:///path", "names no host"},
      {"http://user:hunter2@/x", "names no host"},
      {"http://:80", "names no host"},
      {"http://h:0", "port \"0\""},
      {"http://h:65536", "port \"65536\""},
      {"http://h:4294967377", "port \"4294967377\""},
      {"http://h:-1", "port \"-1\""},
      {"http://h:8o", "port \"8o\""},
      {"http://h:", "empty port"},
      {"http://[::1]:", "empty port"},
      {"http://[::1", "without its ']'"},
      {"http://[]/", "bad IPv6"},
      {"http://[::1]x/", "after its IPv6"},
      {"http://[::g]/", "bad IPv6"},
      {"http://ho st/", "space"},
      {"http://h/a b", "space"},
      {"http://h/a\tb", "control"},
      {std::string("http://h/a\0b", 12), "control"},
      {"http://h/\r\nX-Injected: 1", "control"},
      {"http://h/\x7f", "control"},
      {"http://h/?q=1", "query"},
      {"http://h/#f", "fragment"},
      {"http://h\xc3\xa9/", "host name"},
      {"http://h%2e/", "host name"},
      {"http://user:hunter2%zz@h/", "%-escape"},
      {"http://user:hunter2@h:99999/", "port \"99999\""},
      {"redis://h/zero", "database number"},
      {"redis://h/12345", "database number"},
  };
  for (const auto& [text, says] : cases) {
    StoreUrlParse parsed = parse_store_url(text);
    EXPECT_FALSE(parsed.url) << text;
    EXPECT_NE(parsed.problem.find(says), std::string::npos) << text << ": " << parsed.problem;
    EXPECT_EQ(parsed.problem.find("hunter2"), std::string::npos) << parsed.problem;
  }
}

CacheKey key_of(char digit, std::uint64_t size) {
  CacheKey key;
  key.content_md5.fill(digit);
  key.size = size;
  key.quality = 11;
  key.window = 22;
  key.encoder_version = 0x1000009;
  return key;
}

TEST(RemoteEntry, IsTakenOnlyWholeUnderItsKeyAndTheTeamKey) {
  const std::vector<std::uint8_t> team = bytes("a team key of some length"), other = bytes("another team key ......");
  const std::vector<std::uint8_t> stream = bytes("the compressed stream's bytes");
  const CacheKey key = key_of('a', 100);
  const std::vector<std::uint8_t> entry = remote_entry(key, stream, team);

  ASSERT_TRUE(stream_of_entry(key, entry, team));
  EXPECT_EQ(*stream_of_entry(key, entry, team), stream);
  EXPECT_FALSE(stream_of_entry(key, entry, other)) << "a tag under another key";
  EXPECT_FALSE(stream_of_entry(key_of('b', 100), entry, team)) << "an entry for another file";
  EXPECT_FALSE(stream_of_entry(key_of('a', 101), entry, team)) << "an entry for another size";
  CacheKey parted = key;
  parted.part_size = 65536;
  EXPECT_FALSE(stream_of_entry(parted, entry, team)) << "an entry for another part size";
  for (std::size_t length : {std::size_t{0}, std::size_t{8}, entry.size() - stream.size() - 1, entry.size() - 1})
    EXPECT_FALSE(stream_of_entry(key, std::span(entry).first(length), team)) << "cut to " << length;
  for (std::size_t at = 0; at < entry.size(); ++at) {
    std::vector<std::uint8_t> changed = entry;
    changed[at] ^= 0x20;
    EXPECT_FALSE(stream_of_entry(key, changed, team)) << "byte " << at << " changed";
  }
  std::vector<std::uint8_t> longer = entry;
  longer.push_back(0);
  EXPECT_FALSE(stream_of_entry(key, longer, team)) << "a byte appended";
  // An empty stream is an entry too.
  EXPECT_EQ(stream_of_entry(key, remote_entry(key, {}, team), team), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace corvanta::pack

namespace corvanta::pack {
namespace {

// A store in memory that counts its calls, fails when told to, and whose
// writes can be made to wait until cancel().
class MemoryStore final : public RemoteStore {
 public:
  std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t) override {
    std::lock_guard lock(mutex_);
    ++gets;
    if (fail) throw StoreFault("refused");
    auto found = entries.find(name);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  bool has(const std::string& name) override {
    std::lock_guard lock(mutex_);
    ++heads;
    if (fail) throw StoreFault("refused");
    return entries.contains(name);
  }
  void put(const std::string& name, std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    ++puts;
    if (hang) {
      cancelled_.wait(lock, [&] { return cancelled; });
      throw StoreFault("cancelled");
    }
    if (fail) throw StoreFault("refused");
    entries[name].assign(bytes.begin(), bytes.end());
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled = true;
    cancelled_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cancelled_;
  std::map<std::string, std::vector<std::uint8_t>> entries;
  int gets = 0, heads = 0, puts = 0;
  bool fail = false, hang = false, cancelled = false;
};

struct Tier {
  MemoryStore* store;
  std::vector<std::string> warnings;
  std::unique_ptr<RemoteCache> cache;

  explicit Tier(bool read_only = false) {
    auto owned = std::make_unique<MemoryStore>();
    store = owned.get();
    RemoteCacheSettings settings{*parse_store_url("http://store.example/c").url, bytes("team key, 16 bytes+"),
                                 read_only, StoreLimits{std::chrono::seconds(1), std::chrono::seconds(1)}, {}};
    cache = std::make_unique<RemoteCache>(settings, std::move(owned),
                                          [this](const std::string& text) { warnings.push_back(text); });
  }
};

TEST(RemoteCache, StoresThenFindsAnEntryAndAsksBeforeWriting) {
  Tier tier;
  const std::vector<std::uint8_t> stream = bytes("a stream");
  EXPECT_FALSE(tier.cache->load(key_of('a', 8), 100));
  tier.cache->store(key_of('a', 8), stream);
  tier.cache->finish();
  EXPECT_EQ(tier.store->heads, 1);
  EXPECT_EQ(tier.store->puts, 1);
  Tier reader;
  reader.store->entries = tier.store->entries;
  EXPECT_EQ(reader.cache->load(key_of('a', 8), 100), stream);
  // Another packer stored it meanwhile: asked, not written again.
  reader.cache->store(key_of('a', 8), stream);
  reader.cache->finish();
  EXPECT_EQ(reader.store->heads, 1);
  EXPECT_EQ(reader.store->puts, 0);
  EXPECT_TRUE(tier.warnings.empty());
  EXPECT_TRUE(reader.warnings.empty());
}

TEST(RemoteCache, ABadEntryIsReplacedWithoutAsking) {
  Tier tier;
  tier.store->entries[cache_entry_name(key_of('a', 8))] = bytes("garbage");
  EXPECT_FALSE(tier.cache->load(key_of('a', 8), 100));
  tier.cache->store(key_of('a', 8), bytes("a stream"));
  tier.cache->finish();
  EXPECT_EQ(tier.store->heads, 0);
  EXPECT_EQ(tier.store->puts, 1);
}

TEST(RemoteCache, TheFirstFaultIsOneWarningAndTheStoreIsNotAskedAgain) {
  Tier tier;
  tier.store->fail = true;
  EXPECT_FALSE(tier.cache->load(key_of('a', 8), 100));
  EXPECT_FALSE(tier.cache->load(key_of('b', 8), 100));
  tier.cache->store(key_of('c', 8), bytes("a stream"));
  tier.cache->finish();
  EXPECT_EQ(tier.store->gets, 1);
  EXPECT_EQ(tier.store->heads + tier.store->puts, 0);
  ASSERT_EQ(tier.warnings.size(), 1u);
  EXPECT_EQ(tier.warnings[0],
            "remote cache http://store.example:80/c: reading: refused; packing goes on without it");
}

TEST(RemoteCache, TheReadOnlyModeNeverWrites) {
  Tier tier(true);
  tier.cache->store(key_of('a', 8), bytes("a stream"));
  tier.cache->finish();
  EXPECT_EQ(tier.store->heads + tier.store->puts, 0);
}

TEST(RemoteCache, FinishGivesUpAWriteThatDoesNotEndWithinTheLimit) {
  Tier tier;
  tier.store->hang = true;
  tier.cache->store(key_of('a', 8), bytes("a stream"));
  tier.cache->finish();  // returns: the write is ended through cancel()
  EXPECT_TRUE(tier.store->cancelled);
  ASSERT_EQ(tier.warnings.size(), 1u);
  EXPECT_NE(tier.warnings[0].find("writing: not done within the time limit of 1000 ms"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::pack
