/*
 * Installs the default spdlog logger on a given sink at info level, flushing on each info entry.
 * It can switch the pattern between a date-and-time prefix and one that adds the source file and
 * line. A custom 'N' flag ends each entry, and LogWriter turns each written chunk into one tagged
 * entry.
 */
#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/utf8.h"

namespace nb {

namespace {

// The logger ends an entry with a newline only when the message lacks one.
class NewlineUnlessPresent : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto& p = msg.payload;
    // An empty payload still gets a newline, so every entry ends with exactly one.
    if (p.size() == 0 || p.data()[p.size() - 1] != '\n') dest.push_back('\n');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<NewlineUnlessPresent>();
  }
};

void usePattern(const std::string& pattern) {
  // The empty end-of-line string leaves the decision about the final newline to %N alone.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "");
  f->add_flag<NewlineUnlessPresent>('N').set_pattern(pattern);
  spdlog::default_logger_raw()->set_formatter(std::move(f));
}

}  // namespace

void initEarlyLogger(spdlog::sink_ptr sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("nb", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  // A new logger starts with the shorter prefix, so any earlier setLogPrefix pattern is dropped.
  usePattern("%Y/%m/%d %H:%M:%S %v%N");
}

void setLogPrefix() { usePattern("%Y/%m/%d %H:%M:%S %s:%#: %v%N"); }

size_t LogWriter::write(std::string_view chunk) const {
  // The chunk is an argument, not the format string, so braces in it print literally. The full
  // length is returned even when only blanks were logged.
  NB_LOG("[{}] {}", tag_, trimUnicodeSpace(chunk));
  return chunk.size();
}

}  // namespace nb
