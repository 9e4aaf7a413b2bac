// The RFC 3161 time-stamp servers of --timestamp-url, asked before anything
// is packed: a time stamp of a digest of our own, with a nonce of our own,
// must come back granted, for that digest and that nonce. Several servers
// are tried in order, each twice, as signing tools do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bin_reader.hpp"

namespace corvanta::pack {

// How long a server may take: to accept the connection, and to answer.
inline constexpr long TIMESTAMP_CONNECT_SECONDS = 5;
inline constexpr long TIMESTAMP_ANSWER_SECONDS = 10;
// How often each server is asked before the next one is.
inline constexpr int TIMESTAMP_TRIES = 2;

// Refuses a URL that is no http:// or https:// address, naming it.
void check_timestamp_urls(const std::vector<std::string>& urls);

// Why the server at `url` gave no valid time stamp of a digest of our own,
// or nothing when it did (libcrypto and libcurl on Linux, the packer's own
// DER with WinHTTP and CNG on Windows).
std::optional<std::string> timestamp_server_fault(const std::string& url);

// Why a server gave no time stamp, in the same words on both builds.
inline constexpr const char* TIMESTAMP_TOO_LARGE = "its answer is larger than any RFC 3161 reply";
inline constexpr const char* TIMESTAMP_NO_REPLY = "its answer is no RFC 3161 reply";
inline constexpr const char* TIMESTAMP_NO_TOKEN = "its reply holds no time-stamp token";
inline constexpr const char* TIMESTAMP_OTHER_DIGEST = "its time stamp is of another digest than the one asked";
inline constexpr const char* TIMESTAMP_OTHER_NONCE = "its time stamp does not carry the nonce asked";
// A reply is a few KiB: a larger answer is no reply.
inline constexpr std::size_t TIMESTAMP_MAX_REPLY = 1 << 20;
std::string timestamp_no_answer();
std::string timestamp_http_status(long status);
std::string timestamp_refused(long status);

// The DER TimeStampReq (version 1, certReq TRUE) for the SHA-256 digest
// `digest` (32 bytes) and the nonce `nonce`, an INTEGER's content bytes
// (big-endian, positive, with no leading zero byte but the one a high bit
// needs).
std::vector<std::uint8_t> timestamp_query(ByteView digest, ByteView nonce);

// Why `reply` is no granted time stamp of the query of `digest` and
// `nonce`, or nothing.
std::optional<std::string> timestamp_reply_fault(ByteView reply, ByteView digest, ByteView nonce);

// The servers from the first that answers on: it signs, and those after it
// are the fallbacks. Throws PackError naming every URL and why, when none
// answers.
std::vector<std::string> answering_timestamp_servers(const std::vector<std::string>& urls);

// The line that says none of `urls` gave a time stamp, each for its reason.
std::string no_time_stamp(const std::vector<std::string>& urls, const std::vector<std::string>& reasons);

}  // namespace corvanta::pack
