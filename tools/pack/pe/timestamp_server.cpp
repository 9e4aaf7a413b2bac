#include "timestamp_server.hpp"

#include "pack_error.hpp"

namespace corvanta::pack {

void check_timestamp_urls(const std::vector<std::string>& urls) {
  for (const std::string& url : urls)
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      throw PackError("--timestamp-url " + url + ": give the http:// or https:// address of an RFC 3161 time-stamp server");
}

std::string no_time_stamp(const std::vector<std::string>& urls, const std::vector<std::string>& reasons) {
  const std::string advice = "; try again later, or give another server";
  if (urls.size() == 1)
    return "--timestamp-url " + urls[0] + ": the time-stamp server gave no time stamp (" + reasons[0] + ")" + advice;
  std::string named, why;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    named += (i ? ", " : "") + urls[i];
    why += (i ? "; " : "") + urls[i] + ": " + reasons[i];
  }
  return "--timestamp-url " + named + ": none of the time-stamp servers gave a time stamp (" + why + ")" + advice;
}

}  // namespace corvanta::pack
