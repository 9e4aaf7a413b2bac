// The stores of the Windows build: HTTP(S) through WinHTTP
// (winhttp_win32.hpp). Redis is left out of this build: a Windows machine
// uses an http(s):// store.
#include "winhttp_win32.hpp"

#include <atomic>
#include <mutex>

#include "remote_store.hpp"
#include "text.hpp"

namespace corvanta::pack {

namespace {

using platform::Internet;
using platform::is_time_out;

// winhttp, or a StoreFault saying why it cannot be loaded.
const platform::WinHttp& winhttp() {
  try {
    return platform::winhttp();
  } catch (const std::runtime_error& error) {
    throw StoreFault(error.what());
  }
}

std::wstring wide(std::string_view text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string base64(std::string_view text) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) group |= static_cast<std::uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) group |= static_cast<std::uint8_t>(text[i + 2]);
    out += DIGITS[group >> 18 & 63];
    out += DIGITS[group >> 12 & 63];
    out += i + 1 < text.size() ? DIGITS[group >> 6 & 63] : '=';
    out += i + 2 < text.size() ? DIGITS[group & 63] : '=';
  }
  return out;
}

// Percent-encodes what a URL's path must not hold as it is.
std::string url_encoded(const std::string& name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += {'%', HEX[c >> 4], HEX[c & 15]};
  }
  return out;
}

std::string fault_text(DWORD error) {
  if (is_time_out(error)) return "no answer within the time limit";
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "an answer that is no HTTP";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the host name does not resolve";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the TLS handshake or the certificate failed";
    default: return "WinHTTP error " + std::to_string(error);
  }
}

class HttpStore final : public RemoteStore {
 public:
  HttpStore(const StoreUrl& url, const StoreLimits& limits) : url_(url), limits_(limits) {
    path_ = url.path;
    if (!path_.ends_with("/")) path_ += "/";
    if (url.has_credentials())
      authorization_ = wide("Authorization: Basic " + base64(url.user + ":" + url.password));
  }

  std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t max_bytes) override {
    std::vector<std::uint8_t> body;
    bool too_long = false;
    const DWORD status = request("GET", name, {}, &body, max_bytes, too_long);
    if (too_long || status == 404) return std::nullopt;
    if (status != 200) throw StoreFault("GET answered " + std::to_string(status));
    return body;
  }

  bool has(const std::string& name) override {
    bool too_long = false;
    const DWORD status = request("HEAD", name, {}, nullptr, 0, too_long);
    if (status == 404) return false;
    if (status != 200) throw StoreFault("HEAD answered " + std::to_string(status));
    return true;
  }

  void put(const std::string& name, std::span<const std::uint8_t> bytes) override {
    bool too_long = false;
    const DWORD status = request("PUT", name, bytes, nullptr, 0, too_long);
    if (status < 200 || status > 299) throw StoreFault("PUT answered " + std::to_string(status));
  }

  // Requests under way end at their time limits; none starts after this.
  void cancel() override { cancelled_ = true; }

 private:
  HINTERNET session() {
    std::lock_guard lock(mutex_);
    if (!session_) {
      session_.reset(winhttp().open(L"corvanta-pack", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session_) throw StoreFault("WinHttpOpen: " + fault_text(GetLastError()));
      const int connect = static_cast<int>(limits_.connect.count());
      const int request = static_cast<int>(limits_.request.count());
      winhttp().set_timeouts(session_.get(), connect, connect, request, request);
    }
    return session_.get();
  }

  [[noreturn]] void fail(const std::string& method, const std::string& name) {
    const DWORD error = GetLastError();  // before anything else may change it
    throw StoreFault(method + " " + name + ": " + fault_text(error));
  }

  DWORD request(const std::string& method_name, const std::string& name, std::span<const std::uint8_t> upload,
                std::vector<std::uint8_t>* body, std::uint64_t max_bytes, bool& too_long) {
    if (cancelled_) throw StoreFault("cancelled");
    const platform::WinHttp& api = winhttp();
    const std::wstring method = wide(method_name);
    Internet connection(api.connect(session(), wide(url_.host).c_str(),
                                    static_cast<INTERNET_PORT>(url_.port), 0));
    if (!connection) fail(method_name, name);
    const std::wstring object = wide(path_ + url_encoded(name));
    Internet request(api.open_request(connection.get(), method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, url_.tls() ? WINHTTP_FLAG_SECURE : 0));
    if (!request) fail(method_name, name);
    platform::limit_request(request.get(), static_cast<DWORD>(limits_.request.count()));
    if (!authorization_.empty() &&
        !api.add_headers(request.get(), authorization_.c_str(), static_cast<DWORD>(authorization_.size()),
                         WINHTTP_ADDREQ_FLAG_ADD))
      fail(method_name, name);
    if (!api.send_request(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          upload.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<std::uint8_t*>(upload.data()),
                          static_cast<DWORD>(upload.size()), static_cast<DWORD>(upload.size()), 0) ||
        !api.receive_response(request.get(), nullptr))
      fail(method_name, name);
    DWORD status = 0, size = sizeof status;
    if (!api.query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      fail(method_name, name);
    if (body && status == 200) {
      std::uint8_t buffer[1 << 16];
      for (;;) {
        if (cancelled_) throw StoreFault("cancelled");
        DWORD got = 0;
        if (!api.read_data(request.get(), buffer, sizeof buffer, &got)) fail(method_name, name);
        if (got == 0) break;
        if (body->size() + got > max_bytes) {
          too_long = true;
          break;
        }
        body->insert(body->end(), buffer, buffer + got);
      }
    }
    return status;
  }

  StoreUrl url_;
  StoreLimits limits_;
  std::string path_;
  std::wstring authorization_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  Internet session_;
};

}  // namespace

std::optional<std::string> store_unsupported(const StoreUrl& url, const StoreTrust& trust) {
  if (url.scheme == "redis" || url.scheme == "rediss")
    return "Redis stores are left out of the Windows build of the packer (use an http:// or https:// store)";
  if (!trust.ca_file.empty())
    return "the Windows build trusts the certificates Windows trusts, and takes no CA file";
  return std::nullopt;
}

std::unique_ptr<RemoteStore> open_store(const StoreUrl& url, const StoreLimits& limits, const StoreTrust&) {
  return std::make_unique<HttpStore>(url, limits);
}

}  // namespace corvanta::pack
