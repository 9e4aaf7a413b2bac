// The HTTP(S) store through libcurl: GET, HEAD and PUT of BASE/NAME. Each
// request takes an easy handle from a pool (so connections are kept between
// requests), follows no redirect, speaks only HTTP(S) and gives the
// credentials as curl options, never inside a URL that a message could show.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "remote_store.hpp"
#include "sigpipe_blocked.hpp"

namespace corvanta::pack {

namespace {

struct Transfer {
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes = 0;
  bool too_long = false;
  std::span<const std::uint8_t> upload;
  std::size_t uploaded = 0;
  const std::atomic<bool>* cancelled = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.max_bytes) {
    transfer.too_long = true;
    return 0;  // ends the transfer
  }
  transfer.body.insert(transfer.body.end(), data, data + bytes);
  return bytes;
}

std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = std::min(size * count, transfer.upload.size() - transfer.uploaded);
  std::copy_n(transfer.upload.begin() + static_cast<std::ptrdiff_t>(transfer.uploaded), bytes, data);
  transfer.uploaded += bytes;
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// curl_global_init once, before the first handle.
void init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw StoreFault(std::string("libcurl: ") + curl_easy_strerror(code));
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

class HttpStore final : public RemoteStore {
 public:
  HttpStore(const StoreUrl& url, const StoreLimits& limits, const StoreTrust& trust)
      : url_(url), limits_(limits), trust_(trust) {
    init_curl_once();
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    std::string path = url.path;
    if (!path.ends_with("/")) path += "/";
    base_ = url.scheme + "://" + host + ":" + std::to_string(url.port) + path;
  }

  ~HttpStore() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  std::optional<std::vector<std::uint8_t>> get(const std::string& name, std::uint64_t max_bytes) override {
    Transfer transfer;
    transfer.max_bytes = max_bytes;
    const long status = request("GET", name, transfer);
    if (transfer.too_long || status == 404) return std::nullopt;
    if (status != 200) throw StoreFault("GET answered " + std::to_string(status));
    return std::move(transfer.body);
  }

  bool has(const std::string& name) override {
    Transfer transfer;
    const long status = request("HEAD", name, transfer);
    if (status == 404) return false;
    if (status != 200) throw StoreFault("HEAD answered " + std::to_string(status));
    return true;
  }

  void put(const std::string& name, std::span<const std::uint8_t> bytes) override {
    Transfer transfer;
    transfer.upload = bytes;
    const long status = request("PUT", name, transfer);
    if (status < 200 || status > 299) throw StoreFault("PUT answered " + std::to_string(status));
  }

  void cancel() override { cancelled_ = true; }

 private:
  // One request; its HTTP status, or a StoreFault.
  long request(const char* method, const std::string& name, Transfer& transfer) {
    if (cancelled_) throw StoreFault("cancelled");
    transfer.cancelled = &cancelled_;
    CURL* handle = take_handle();
    const std::string address = base_ + url_encoded(name);
    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.request.count()));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (!trust_.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, trust_.ca_file.c_str());
    if (url_.has_credentials()) {
      curl_easy_setopt(handle, CURLOPT_USERNAME, url_.user.c_str());
      curl_easy_setopt(handle, CURLOPT_PASSWORD, url_.password.c_str());
    }
    const std::string method_name = method;
    if (method_name == "PUT") {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.upload.size()));
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(handle, CURLOPT_NOBODY, method_name == "HEAD" ? 1L : 0L);
    }
    const CURLcode code = [&] {
      SigpipeBlocked blocked;
      return curl_easy_perform(handle);
    }();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.too_long)) {
      curl_easy_cleanup(handle);
      std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
      const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
      if (timed_out) detail = "no answer within the time limit (" + detail + ")";
      throw StoreFault(method_name + " " + name + ": " + detail);
    }
    give_back(handle);
    return status;
  }

  CURL* take_handle() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        curl_easy_reset(handle);  // keeps its connections
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (!handle) throw StoreFault("libcurl: cannot make a handle");
    return handle;
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(handle);
  }

  StoreUrl url_;
  StoreLimits limits_;
  StoreTrust trust_;
  std::string base_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<RemoteStore> open_http_store(const StoreUrl& url, const StoreLimits& limits,
                                             const StoreTrust& trust) {
  return std::make_unique<HttpStore>(url, limits, trust);
}

}  // namespace corvanta::pack
