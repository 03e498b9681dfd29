// The process-wide logger: one line per entry on standard error, prefixed by
// the local date and time and, once setLogPrefix() ran, the source file's base
// name and line.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

#define NB_LOG(...)                                                                     \
  ::spdlog::default_logger_raw()->log(::spdlog::source_loc{__FILE__, __LINE__, nullptr}, \
                                      ::spdlog::level::info, __VA_ARGS__)

namespace nb {

// Installs the logger, writing to sink (standard error when null), with the
// date-and-time prefix used before start-up fixes the full one.
void initEarlyLogger(spdlog::sink_ptr sink = nullptr);

// The full prefix: "2006/01/02 15:04:05 file.cpp:57: ".
void setLogPrefix();

// Logs each chunk written to it as one entry "[<tag>] <chunk without
// surrounding white space>". Never fails.
class LogWriter {
 public:
  explicit LogWriter(std::string tag) : tag_(std::move(tag)) {}
  size_t write(std::string_view chunk) const;
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

}  // namespace nb
