// MD5 against RFC 1321's test suite and against OpenSSL on random contents
// of every size around the 64-byte block boundaries and a few MB.
#include "md5.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace corvanta {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The one-call path through md5_hex. The string is copied within the same expression, so no view
// of the result is kept.
std::string hex(std::span<const std::uint8_t> bytes) { return std::string(as_string_view(md5_hex(bytes))); }

// The digest through update() in pieces of the given sizes, cycled.
std::string hex_in_pieces(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& pieces) {
  // Formats the digest itself instead of using md5_hex, so the two paths check each other. Empty
  // input never reaches update(), which tests finish() on a fresh object.
  Md5 md5;
  std::size_t at = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    // The last piece is cut to what is left: 100 bytes in pieces of 1, 7, 63 and 64 end with one
    // of 29. The list needs a non-zero size, or the loop would not advance.
    std::size_t n = std::min(pieces[k % pieces.size()], bytes.size() - at);
    md5.update(bytes.subspan(at, n));
    at += n;
  }
  std::array<std::uint8_t, 16> digest = md5.finish();
  std::string text;
  for (std::uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string_view input, digest;
  };
  // The 62-byte input leaves no room for the 8-byte length in its first block, so the padding runs
  // into a second; the 80-byte one fills a block before finish().
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(bytes_of(c.input)), c.digest) << '"' << c.input << '"';
    EXPECT_EQ(hex_in_pieces(bytes_of(c.input), {1}), c.digest) << "byte by byte: \"" << c.input << '"';
  }
}

class Md5AgainstOpenSsl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_FAIL() << "the openssl program is needed";
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("md5_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // OpenSSL's digests of the given contents, from one `openssl md5 -r` run.
  std::vector<std::string> openssl_digests(const std::vector<std::vector<std::uint8_t>>& contents) {
    std::string command = "openssl md5 -r";
    for (std::size_t i = 0; i < contents.size(); ++i) {
      std::filesystem::path file = dir_ / std::to_string(i);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // openssl reads it.
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(contents[i].data()),
                 static_cast<std::streamsize>(contents[i].size()));
      command += ' ';
      command += file.string();
    }
    std::map<std::string, std::string> by_file;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char line[4096];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      // The digest takes 32 characters, and a space and an asterisk follow, so the path starts at
      // 34. Taking 35 off the length drops that prefix and the newline.
      std::string text(line);
      // "<digest> *<file>\n"
      by_file[text.substr(34, text.size() - 35)] = text.substr(0, 32);
    }
    EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << command;
    std::vector<std::string> digests;
    // Restores the order of the contents. A file openssl did not report yields an empty string,
    // which the caller's length check catches.
    for (std::size_t i = 0; i < contents.size(); ++i)
      digests.push_back(by_file[(dir_ / std::to_string(i)).string()]);
    return digests;
  }

  std::filesystem::path dir_;
};

TEST_F(Md5AgainstOpenSsl, RandomContentsAroundBlockBoundariesAndLarge) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  // Padding adds one byte and an 8-byte length, so 55 bytes just fill a block and 56 need another.
  // The other deltas straddle the block's end and repeat both edges one block on. With block 4,
  // sizes run from 247 to 321.
  for (std::size_t block : {4, 8, 16, 1024, 16384})
    for (std::size_t delta : {55, 56, 63, 64, 65, 119, 120, 127, 128, 129})
      sizes.push_back(block * 64 - 64 + delta);
  sizes.push_back(3 * 1024 * 1024 + 17);
  sizes.push_back(5 * 1024 * 1024);

  // A fixed seed, so a failing size fails again with the same contents.
  std::mt19937_64 random(1321);
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t n : sizes) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    contents.push_back(std::move(bytes));
  }
  std::vector<std::string> expected = openssl_digests(contents);
  // The piece sizes below add up to 403, which is 6 blocks and 19 bytes. Each round thus starts 19
  // bytes further into a block, and since 19 is odd, 64 rounds reach every offset.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    ASSERT_EQ(expected[i].size(), 32u) << "no digest from openssl for size " << sizes[i];
    EXPECT_EQ(hex(contents[i]), expected[i]) << "size " << sizes[i];
    // Odd pieces cross the block boundaries at every offset of the buffer.
    EXPECT_EQ(hex_in_pieces(contents[i], {1, 7, 63, 64, 65, 3, 200}), expected[i])
        << "in pieces, size " << sizes[i];
  }
}

}  // namespace
}  // namespace corvanta
