// Reserving address space and committing pages in it: the platform half of
// OutputBuffer and BlockPool. Failures to reserve or commit are fatal (out of
// memory).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanta {

inline constexpr std::size_t PAGE_SIZE = 4096;

// `n` rounded up to a multiple of `to`: a size in whole pages or steps.
inline constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::uint8_t* reserve_address_space(std::size_t bytes);
void commit_pages(std::uint8_t* at, std::size_t bytes);
// Makes committed pages resident now: the system backs them in one call
// instead of one fault per page when each is first written. False where that
// is refused (a quota, a memory-lock limit): they then fault in as they are
// written. Callers ask for at most RESIDENT_PIECE at a time, which stays
// within a common memory-lock limit (8 MiB).
bool make_resident(std::uint8_t* at, std::size_t bytes);
inline constexpr std::size_t RESIDENT_PIECE = std::size_t{1} << 20;
// Gives committed pages back to the system; the range stays reserved. A
// failure only keeps the pages until the reservation is released.
void decommit_pages(std::uint8_t* at, std::size_t bytes);
void release_address_space(std::uint8_t* base, std::size_t reserved_bytes);

}  // namespace corvanta
