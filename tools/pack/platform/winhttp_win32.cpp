#include "winhttp_win32.hpp"

#include <string>

namespace corvanta::pack::platform {

namespace {

template <typename Function>
void load(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!function) throw std::runtime_error(std::string("winhttp.dll has no ") + name);
}

}  // namespace

const WinHttp& winhttp() {
  static const WinHttp api = [] {
    HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) throw std::runtime_error("winhttp.dll cannot be loaded from System32");
    WinHttp loaded;
    load(module, "WinHttpOpen", loaded.open);
    load(module, "WinHttpCrackUrl", loaded.crack_url);
    load(module, "WinHttpConnect", loaded.connect);
    load(module, "WinHttpOpenRequest", loaded.open_request);
    load(module, "WinHttpSetTimeouts", loaded.set_timeouts);
    load(module, "WinHttpSetOption", loaded.set_option);
    load(module, "WinHttpAddRequestHeaders", loaded.add_headers);
    load(module, "WinHttpSendRequest", loaded.send_request);
    load(module, "WinHttpReceiveResponse", loaded.receive_response);
    load(module, "WinHttpQueryHeaders", loaded.query_headers);
    load(module, "WinHttpReadData", loaded.read_data);
    load(module, "WinHttpCloseHandle", loaded.close);
    return loaded;
  }();
  return api;
}

void limit_request(HINTERNET request, DWORD answer_milliseconds) {
  winhttp().set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_milliseconds,
                       sizeof answer_milliseconds);
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  winhttp().set_option(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
}

}  // namespace corvanta::pack::platform
