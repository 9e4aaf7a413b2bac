// The RFC 3161 time-stamp servers of --timestamp-url, asked before anything
// is packed: a time stamp of a digest of our own, with a nonce of our own,
// must come back granted, for that digest and that nonce. Several servers
// are tried in order, each twice, as signing tools do.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvanta::pack {

// How long a server may take: to accept the connection, and to answer.
inline constexpr long TIMESTAMP_CONNECT_SECONDS = 5;
inline constexpr long TIMESTAMP_ANSWER_SECONDS = 10;
// How often each server is asked before the next one is.
inline constexpr int TIMESTAMP_TRIES = 2;

// Refuses a URL that is no http:// or https:// address, naming it.
void check_timestamp_urls(const std::vector<std::string>& urls);

// Linux build (the Windows build hands the server to signtool):
// why the server at `url` gave no valid time stamp of a digest of our own,
// or nothing when it did.
std::optional<std::string> timestamp_server_fault(const std::string& url);

// The servers from the first that answers on: it signs, and those after it
// are the fallbacks. Throws PackError naming every URL and why, when none
// answers.
std::vector<std::string> answering_timestamp_servers(const std::vector<std::string>& urls);

// The line that says none of `urls` gave a time stamp, each for its reason.
std::string no_time_stamp(const std::vector<std::string>& urls, const std::vector<std::string>& reasons);

}  // namespace corvanta::pack
