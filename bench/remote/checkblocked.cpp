// How much of a package the install-time blocklist check reads: a 64 MiB
// package whose manifest comes first, checked with checkAppBlocked, against a
// full streaming pass over the same archive in the same run (the baseline).
// Goal: only the first few KB are read.
//
// Usage: bench-checkblocked [work-dir]   (default: a new directory in /tmp)
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "remote/blocklist.h"
#include "remote/testing/tar_gz.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The baseline: what any reader that does not stop early goes through.
bool fullPass(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool ok = archive_read_open_filename(a, path.c_str(), 64 << 10) == ARCHIVE_OK;
  archive_entry* e;
  while (ok && archive_read_next_header(a, &e) == ARCHIVE_OK) ok = archive_read_data_skip(a) == ARCHIVE_OK;
  archive_read_free(a);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/nb-bench-checkblocked-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const std::string pkg = dir + "/bench.npkg";
  std::vector<nb::testing::TarEntry> entries = {
      {"bench-app", "", 0, true},
      {"bench-app/manifest.json", R"({"id":"bench-app","name":"Bench","version":"1.0.0"})"},
  };
  for (int i = 0; i < 4; ++i) entries.push_back({"bench-app/app/blob" + std::to_string(i), "", 16u << 20});
  if (auto r = nb::testing::writeTarGz(pkg, entries); !r) {
    std::fprintf(stderr, "make package: %s\n", r.error().msg.c_str());
    return 1;
  }
  const auto size = std::filesystem::file_size(pkg);

  nb::Blocklist list;
  list.replace({"bench-app"});
  uint64_t bytesRead = 0;
  double checkMs = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto got = nb::checkAppBlocked(pkg, list, &bytesRead);
    checkMs = std::min(checkMs, msSince(t));
    if (got.id != "bench-app") {
      std::fprintf(stderr, "the check missed the manifest\n");
      return 1;
    }
  }
  double fullMs = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    if (!fullPass(pkg)) {
      std::fprintf(stderr, "full pass failed\n");
      return 1;
    }
    fullMs = std::min(fullMs, msSince(t));
  }

  std::printf("package:              %llu bytes (manifest first, then 4 x 16 MiB of random data)\n",
              static_cast<unsigned long long>(size));
  std::printf("checkAppBlocked read: %llu bytes in %.3f ms (best of 20)\n", static_cast<unsigned long long>(bytesRead),
              checkMs);
  std::printf("baseline full pass:   %llu bytes in %.3f ms (best of 3)\n", static_cast<unsigned long long>(size),
              fullMs);
  std::printf("bytes read / package size: %.6f   (goal: a few KB, i.e. about 0.0001)\n",
              static_cast<double>(bytesRead) / static_cast<double>(size));
  std::printf("time check / full pass:    %.6f\n", checkMs / fullMs);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
