// A throwaway registry for handler tests: applications recorded in the index
// with directories under a temporary data root. Records use runtime mode 2
// with no host-native hook, so a Start fails at once without touching the
// machine and the error replies can be checked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/message.h"
#include "registry/nbpkg_manager.h"

namespace nb::testing {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nb-registry-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    auto m = NewNbpkgManager(root_ + "/apps", root_ + "/rootfs", nullptr, nullptr);
    ASSERT_TRUE(m);
    mgr_ = std::move(*m);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  InstalledApp& addApp(const std::string& id, const std::string& state = "stopped") {
    auto app = std::make_shared<InstalledApp>();
    app->id = id;
    app->name = id;
    app->version = "1.0";
    app->state = state;
    app->port = 80;
    app->uid = 1234;
    app->runtimeMode = 2;
    std::filesystem::create_directories(appDir(id) + "/v1.0/app");
    mgr_->index[id] = app;
    return *app;
  }
  std::string appDir(const std::string& id) const { return root_ + "/apps/" + id; }

  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  using HandlerFn = void (*)(NbpkgManager&, const Request&, Reply&);
  Reply call(HandlerFn h, const std::string& method, const std::string& query, std::string body = "") {
    Request q;
    q.method = method;
    q.path = "/api/x";
    q.rawQuery = query;
    auto data = std::make_shared<std::string>(std::move(body));
    q.readBody = [data, off = size_t{0}](char* buf, size_t len) mutable -> Result<size_t> {
      size_t n = std::min(len, data->size() - off);
      std::copy_n(data->data() + off, n, buf);
      off += n;
      return n;
    };
    Reply r;
    h(*mgr_, q, r);
    return r;
  }

  std::string root_;
  std::unique_ptr<NbpkgManager> mgr_;
};

}  // namespace nb::testing
