// The time-stamp servers' check on Windows: the query and the reply in the
// packer's own DER (timestamp_server.hpp), random bytes from CNG's
// BCryptGenRandom (bcrypt.dll loaded from System32 only, as for the
// digests), the request through WinHTTP.
#include "win32.hpp"

#include <bcrypt.h>

#include "authenticode.hpp"
#include "pack_error.hpp"
#include "text.hpp"
#include "timestamp_server.hpp"
#include "winhttp_win32.hpp"

namespace corvanta::pack {

namespace {

using platform::Internet;

// `size` random bytes, or nothing when CNG gives none.
std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t size) {
  using GenRandom = decltype(&BCryptGenRandom);
  static const GenRandom gen_random = [] {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<GenRandom>(reinterpret_cast<void*>(GetProcAddress(module, "BCryptGenRandom")))
                  : nullptr;
  }();
  std::vector<std::uint8_t> bytes(size);
  if (!gen_random ||
      gen_random(nullptr, bytes.data(), static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    return std::nullopt;
  return bytes;
}

std::wstring wide_of(const std::string& text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

// Why a request failed, in the words of the Linux build where it has them.
std::string fault_text(DWORD error) {
  if (platform::is_time_out(error)) return timestamp_no_answer();
  switch (error) {
    // WinHTTP says only that the connection failed; the server's port
    // refusing it is by far the most common cause, and the Linux build's
    // words for it.
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "an answer that is no HTTP";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the host name does not resolve";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the TLS handshake or the certificate failed";
    default: return "WinHTTP error " + std::to_string(error);
  }
}

// The reply to `query` from `url` in `body`, or why there is none.
std::optional<std::string> post(const std::string& url, const std::vector<std::uint8_t>& query,
                                std::vector<std::uint8_t>& body) {
  const platform::WinHttp* api = nullptr;
  try {
    api = &platform::winhttp();
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
  std::wstring address = wide_of(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!api->crack_url(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts))
    return "WinHTTP cannot read the address";
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";
  Internet session(api->open(L"corvanta-pack", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fault_text(GetLastError());
  const int connect = static_cast<int>(TIMESTAMP_CONNECT_SECONDS * 1000);
  const int answer = static_cast<int>(TIMESTAMP_ANSWER_SECONDS * 1000);
  api->set_timeouts(session.get(), connect, connect, answer, answer);
  Internet connection(api->connect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fault_text(GetLastError());
  Internet request(api->open_request(connection.get(), L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fault_text(GetLastError());
  platform::limit_request(request.get(), static_cast<DWORD>(answer));
  const wchar_t* type = L"Content-Type: application/timestamp-query";
  if (!api->send_request(request.get(), type, static_cast<DWORD>(-1L), const_cast<std::uint8_t*>(query.data()),
                         static_cast<DWORD>(query.size()), static_cast<DWORD>(query.size()), 0) ||
      !api->receive_response(request.get(), nullptr))
    return fault_text(GetLastError());
  DWORD status = 0, size = sizeof status;
  if (!api->query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fault_text(GetLastError());
  if (status != 200) return timestamp_http_status(static_cast<long>(status));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!api->read_data(request.get(), buffer, sizeof buffer, &got)) return fault_text(GetLastError());
    if (got == 0) return std::nullopt;
    if (body.size() + got > TIMESTAMP_MAX_REPLY) return std::string(TIMESTAMP_TOO_LARGE);
    body.insert(body.end(), buffer, buffer + got);
  }
}

}  // namespace

std::optional<std::string> timestamp_server_fault(const std::string& url) {
  // The SHA-256 digest of random bytes, and a random 63-bit nonce, as the
  // Linux build asks.
  const std::optional<std::vector<std::uint8_t>> message = random_bytes(32), random = random_bytes(8);
  if (!message || !random) return "Windows gave no random bytes for a time-stamp query";
  std::vector<std::uint8_t> digest;
  try {
    digest = digest_of(DigestAlgorithm::sha256, {ByteView(*message)});
  } catch (const PackError& error) {
    return std::string(error.what());
  }
  std::vector<std::uint8_t> nonce = *random;
  nonce[0] &= 0x7f;  // positive; no leading zero but one a high bit needs
  while (nonce.size() > 1 && nonce[0] == 0 && !(nonce[1] & 0x80)) nonce.erase(nonce.begin());
  std::vector<std::uint8_t> body;
  if (std::optional<std::string> fault = post(url, timestamp_query(digest, nonce), body)) return fault;
  return timestamp_reply_fault(body, digest, nonce);
}

}  // namespace corvanta::pack
