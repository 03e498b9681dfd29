// What the audit readers pay for a log: tailFile, which reads from the end up
// to the pieces it returns, against reading the whole file and splitting it
// (the baseline) in the same run, on a full 1 MiB log (the size at which the
// shim rotates) and on a 64 MiB log that an application grew itself.
// Goal: the ratio stays at or below 1.0 and shrinks as the file grows.
//
// Usage: bench-audit-tail [work-dir]   (default: a new directory in /tmp)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "core/files.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> wholeFileTail(const std::string& path, int64_t n) {
  auto text = nb::readFile(path);
  if (!text) return {};
  std::vector<std::string> pieces;
  size_t b = 0;
  for (size_t lf; (lf = text->find('\n', b)) != std::string::npos; b = lf + 1) pieces.push_back(text->substr(b, lf - b));
  pieces.push_back(text->substr(b));
  if (pieces.size() > static_cast<size_t>(n)) pieces.erase(pieces.begin(), pieces.end() - n);
  return pieces;
}

template <typename Fn>
double bestMs(int rounds, Fn&& fn) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/bench-audit-tail-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  const std::string line =
      R"j({"ts":"2026-07-20T22:19:17.0042+02:00","cmd":"iptables","args":["-t","nat","-A","POSTROUTING"],"result":"faked","reason":"references host resource (POSTROUTING)"})j"
      "\n";
  std::printf("%-10s %6s %12s %12s %8s\n", "log", "n", "tail ms", "whole ms", "ratio");
  for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
    std::string path = dir + "/nb-audit-" + std::to_string(size >> 20) + "M.log";
    {
      std::ofstream out(path, std::ios::binary);
      for (size_t written = 0; written < size; written += line.size()) out << line;
    }
    for (int64_t n : {100, 5000}) {
      size_t a = 0, b = 0;
      double tail = bestMs(5, [&] { a = nb::tailFile(path, n).size(); });
      double whole = bestMs(5, [&] { b = wholeFileTail(path, n).size(); });
      if (a != b) {
        std::fprintf(stderr, "piece counts differ: %zu vs %zu\n", a, b);
        return 1;
      }
      std::printf("%-10s %6lld %12.3f %12.3f %8.3f\n", (std::to_string(size >> 20) + " MiB").c_str(),
                  static_cast<long long>(n), tail, whole, tail / whole);
    }
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
