#include "md5.hpp"

#include <cstring>

#include "byte_order.hpp"

namespace corvanta {

namespace {

// `s` must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps
// below use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int s) { return x << s | x >> (32 - s); }

// The four round functions. F and G are written so the compiler can start the
// part that does not depend on `b` (the previous step's result) early: in G
// the two terms share no bits, so '+' may replace '|' and fold into the sum.
#define CORVANTA_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Each bit of `d` selects the bit of `b` where it is 1 and that of `c` where it is 0.
#define CORVANTA_MD5_G(b, c, d) (((d) & (b)) + (~(d) & (c)))
#define CORVANTA_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define CORVANTA_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Expands to two statements and reads `block` from the surrounding scope, so it cannot be the
// unbraced body of an `if` or a loop. Only the variable passed as `a` changes; the calls rotate
// the argument order instead of moving values between variables.
#define CORVANTA_MD5_STEP(f, a, b, c, d, k, s, t)                  \
  a += f(b, c, d) + load_le32(block + 4 * (k)) + std::uint32_t{t}; \
  a = rotl(a, s) + b

}  // namespace

// The starting state fixed by RFC 1321. `pending_` can stay uninitialised because only its first
// `pending_size_` bytes are ever used.
Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// Reads exactly 64 * `count` bytes from `block`, at any alignment; a count of 0 leaves the state
// as it was.
void Md5::process_blocks(const std::uint8_t* block, std::size_t count) {
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (; count != 0; --count, block += 64) {
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Round one takes the message words in order, 0 to 15.
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, c, d, a, b, 2, 17, 0x242070db);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, c, d, a, b, 6, 17, 0xa8304613);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, b, c, d, a, 7, 22, 0xfd469501);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, a, b, c, d, 8, 7, 0x698098d8);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, a, b, c, d, 12, 7, 0x6b901122);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, d, a, b, c, 13, 12, 0xfd987193);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, c, d, a, b, 14, 17, 0xa679438e);
    CORVANTA_MD5_STEP(CORVANTA_MD5_F, b, c, d, a, 15, 22, 0x49b40821);

    // Round two takes word (5i + 1) mod 16 at step i: 1, 6, 11, 0 and so on.
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, d, a, b, c, 6, 9, 0xc040b340);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, d, a, b, c, 10, 9, 0x02441453);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
    CORVANTA_MD5_STEP(CORVANTA_MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

    // Round three takes word (3i + 5) mod 16: 5, 8, 11, 14 and so on.
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, d, a, b, c, 8, 11, 0x8771f681);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, b, c, d, a, 6, 23, 0x04881d05);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
    CORVANTA_MD5_STEP(CORVANTA_MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

    // Round four takes word 7i mod 16: 0, 7, 14, 5 and so on.
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, a, b, c, d, 0, 6, 0xf4292244);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, d, a, b, c, 7, 10, 0x432aff97);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, c, d, a, b, 6, 15, 0xa3014314);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
    CORVANTA_MD5_STEP(CORVANTA_MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

    // Adding the values from before the block chains it to its predecessors; the sums wrap modulo
    // 2^32, as MD5 requires.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state_[0] = a;
  state_[1] = b;
  state_[2] = c;
  state_[3] = d;
}

#undef CORVANTA_MD5_STEP
#undef CORVANTA_MD5_F
#undef CORVANTA_MD5_G
#undef CORVANTA_MD5_H
#undef CORVANTA_MD5_I

void Md5::update(std::span<const std::uint8_t> bytes) {
  // An empty span may have no data pointer at all, which memcpy must not see.
  if (bytes.empty()) return;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  length_ += n;
  if (pending_size_ != 0) {
    // Tops up the pending block first, to keep the bytes in order: with 60 pending and 10 new, 4
    // complete the block and 6 go on to the code below.
    std::size_t take = n < 64 - pending_size_ ? n : 64 - pending_size_;
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // The block is still short, so all input has been stored and nothing may be hashed yet.
    if (pending_size_ < 64) return;
    process_blocks(pending_, 1);
    pending_size_ = 0;
  }
  // Whole blocks are hashed straight from the caller's bytes.
  process_blocks(p, n / 64);
  // For 150 remaining bytes, two blocks (128 bytes) are hashed and 22 are kept as pending.
  p += n / 64 * 64;
  n %= 64;
  if (n != 0) std::memcpy(pending_, p, n);
  pending_size_ = n;
}

// Consumes the object: the padding becomes part of the state, so a later update or second finish
// would not give the digest of the message alone.
std::array<std::uint8_t, 16> Md5::finish() {
  // Padding: one 0x80 byte, zeros up to 56 mod 64, then the bit length (LE).
  std::uint64_t bit_length = length_ * 8;
  std::uint8_t tail[128] = {0x80};
  // The tail needs at least 9 bytes, for the 0x80 and the length. With 55 pending it is exactly 9
  // and fills the block; with 56 it is 72 and spills into another.
  std::size_t tail_size = pending_size_ < 56 ? 64 - pending_size_ : 128 - pending_size_;
  for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  // This also raises `length_`, which is why the bit length was taken beforehand. The tail ends on
  // a block boundary, so nothing stays pending.
  update({tail, tail_size});

  std::array<std::uint8_t, 16> digest;
  // Each word goes out low byte first: 0x67452301 would give 01 23 45 67.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
  return digest;
}

Md5Text md5_hex(std::span<const std::uint8_t> bytes) {
  Md5 md5;
  md5.update(bytes);
  return to_hex(md5.finish());
}

// Fills all 32 characters and adds no terminating NUL, so readers must use the array's size.
Md5Text to_hex(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  Md5Text text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = HEX[digest[i] >> 4];
    text[2 * i + 1] = HEX[digest[i] & 15];
  }
  return text;
}

}  // namespace corvanta
