// WinHTTP for the Windows build's HTTP requests (remote stores, time-stamp
// servers): loaded from System32 at the first request, never by name from
// the packer's folder, and so not imported (the packer imports only
// KnownDLLs).
#pragma once

#include "win32.hpp"

#include <winhttp.h>

#include <memory>
#include <stdexcept>

namespace corvanta::pack::platform {

// The calls of winhttp the packer makes.
struct WinHttp {
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpCrackUrl) crack_url;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpOpenRequest) open_request;
  decltype(&WinHttpSetTimeouts) set_timeouts;
  decltype(&WinHttpSetOption) set_option;
  decltype(&WinHttpAddRequestHeaders) add_headers;
  decltype(&WinHttpSendRequest) send_request;
  decltype(&WinHttpReceiveResponse) receive_response;
  decltype(&WinHttpQueryHeaders) query_headers;
  decltype(&WinHttpReadData) read_data;
  decltype(&WinHttpCloseHandle) close;
};

// Throws std::runtime_error ("winhttp.dll ...") when it cannot be loaded.
const WinHttp& winhttp();

struct CloseInternet {
  void operator()(HINTERNET handle) const { winhttp().close(handle); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

// Wine 8 reports a receive limit that ran out as WSAETIMEDOUT (10060), not
// as ERROR_WINHTTP_TIMEOUT: both are a time limit.
inline bool is_time_out(DWORD error) { return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT; }

// Sets the limit of the wait for the answer's head of `request` (WinHTTP on
// Windows takes it from WinHttpSetTimeouts' receive limit; Wine 8 waits
// without a limit unless it is set), and turns redirects off.
void limit_request(HINTERNET request, DWORD answer_milliseconds);

}  // namespace corvanta::pack::platform
