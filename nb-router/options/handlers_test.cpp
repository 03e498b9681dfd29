/*
 * Drives handleAppOptions through the RegistryTest harness with one application, demo, whose
 * option.json declares PORT (required integer, default 8080), NAME (default "n") and COUNT
 * (integer, no default). GET checks the listed options and effective values. POST refusals must
 * leave no environment file, and a good save writes every declared option in declaration order,
 * with mode 0644 and the record's uid. Entries planted at the file's path are replaced rather than
 * written through. The records cannot start, so a successful save answers code 5.
 */
#include "options/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options/test_registry.h"

namespace nb {
namespace {

constexpr char kOptions[] =
    R"([{"attrname":"PORT","default":8080,"type":"integer","required":true},)"
    R"({"attrname":"NAME","default":"n"},{"attrname":"COUNT","type":"integer"}])";

class OptionsHandlerTest : public testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    addApp("demo");
    write(appDir("demo") + "/v1.0/app/option.json", kOptions);
  }
  std::string envFile() const { return appDir("demo") + "/native-state/app-config/environment"; }
};

TEST_F(OptionsHandlerTest, Get) {
  Reply r = call(handleAppOptions, "GET", "app=demo");
  // COUNT has neither a default nor a saved value, so it gets no "value" key. NAME declares no
  // type and is listed with type "". The numeric default 8080 shows as the string value "8080".
  EXPECT_EQ(r.body,
            R"({"code":0,"data":{"options":[{"attrname":"PORT","default":8080,"type":"integer","required":true,"value":"8080"},)"
            R"({"attrname":"NAME","default":"n","type":"","value":"n"},{"attrname":"COUNT","default":null,"type":"integer"}]},"msg":"ok"})");
  write(appDir("demo") + "/v1.0/app/option.json", "[]");
  // An empty declaration list is reported as null rather than as an empty array.
  EXPECT_EQ(call(handleAppOptions, "GET", "app=demo").body, R"({"code":0,"data":{"options":null},"msg":"ok"})");
}

TEST_F(OptionsHandlerTest, Refusals) {
  // The x's alone reach kMaxBody (65536), so with the JSON around them readLimitedBody returns
  // nullopt and the reply matches that for unparsable JSON.
  const std::string tooLong = R"({"NAME":")" + std::string(65536, 'x') + R"("})";
  struct Case {
    std::string method, query, body, reply;
  };
  // Lookup is case-sensitive (DEMO misses), and every value must be a string. checkValues stops at
  // the first declared option that fails, so these bodies supply COUNT to reach the check under
  // test on PORT or NAME.
  const std::vector<Case> cases = {
      {"GET", "app=ghost", "", R"({"code":3,"msg":"app not found"})"},
      {"POST", "app=DEMO", "", R"({"code":3,"msg":"app not found"})"},
      {"POST", "app=demo", R"({"PORT":8080})", R"({"code":3,"msg":"invalid json"})"},
      {"POST", "app=demo", R"(["PORT"])", R"({"code":3,"msg":"invalid json"})"},
      {"POST", "app=demo", "", R"({"code":3,"msg":"invalid json"})"},
      {"POST", "app=demo", R"({"NAME":null})", R"({"code":3,"msg":"invalid json"})"},
      {"POST", "app=demo", tooLong, R"({"code":3,"msg":"invalid json"})"},
      {"POST", "app=demo", R"({"NAME":"a\nb","COUNT":"1"})", R"({"code":3,"msg":"invalid option: NAME"})"},
      {"POST", "app=demo", R"({"NAME":"a\rb","COUNT":"1"})", R"({"code":3,"msg":"invalid option: NAME"})"},
      {"POST", "app=demo", R"({"PORT":"","COUNT":"1"})", R"({"code":3,"msg":"required: PORT"})"},
      {"POST", "app=demo", R"({"PORT":"80a","COUNT":"1"})", R"({"code":3,"msg":"not integer: PORT"})"},
      // COUNT is not required, but an empty integer cannot be saved.
      {"POST", "app=demo", R"({"PORT":"80"})", R"({"code":3,"msg":"not integer: COUNT"})"},
      {"POST", "app=demo", R"({"PORT":"80","COUNT":"99999999999999999999"})", R"({"code":3,"msg":"not integer: COUNT"})"},
  };
  for (const auto& c : cases) {
    Reply r = call(handleAppOptions, c.method, c.query, c.body);
    // Refusals still answer HTTP 200; the failure is carried in the JSON code.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(envFile())) << c.body.substr(0, 80);
  }
  Reply r = call(handleAppOptions, "PUT", "app=demo");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  std::filesystem::remove(appDir("demo") + "/v1.0/app/option.json");
  r = call(handleAppOptions, "GET", "app=demo");
  // Code 4 carries the loader's error text, including the full path of the missing option.json.
  EXPECT_EQ(r.body, R"({"code":4,"msg":"option.json not found or invalid: open )" + appDir("demo") +
                        R"(/v1.0/app/option.json: No such file or directory"})");
  write(appDir("demo") + "/v1.0/app/option.json", "{");
  r = call(handleAppOptions, "GET", "app=demo");
  EXPECT_EQ(r.body, R"({"code":4,"msg":"option.json not found or invalid: parse option.json: not valid JSON"})");
}

TEST_F(OptionsHandlerTest, BadOptionNameIsRefused) {
  write(appDir("demo") + "/v1.0/app/option.json", R"([{"attrname":"BAD-NAME"}])");
  // Every declared option is checked even when the body sets none, so one bad declared name
  // refuses any POST.
  EXPECT_EQ(call(handleAppOptions, "POST", "app=demo", "{}").body, R"({"code":3,"msg":"invalid option: BAD-NAME"})");
}

// The values land on disk before the restart; the test record cannot start,
// so the reply is the restart failure.
TEST_F(OptionsHandlerTest, SaveWritesEveryDeclaredOptionAndRestarts) {
  // EXTRA is not declared and is ignored; NAME keeps its default "n", and the signed "-3" passes
  // the integer check. The save lands, then Start fails, which gives code 5.
  Reply r = call(handleAppOptions, "POST", "app=demo", R"({"PORT":"9100","COUNT":"-3","EXTRA":"x"})");
  EXPECT_EQ(r.body, R"({"code":5,"msg":"saved, restart failed: host-native mode not available"})");
  EXPECT_EQ(read(envFile()), "PORT=9100\nNAME=n\nCOUNT=-3\n");
  struct stat st {};
  ASSERT_EQ(::stat(envFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // 1234 is the uid addApp gives the record.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);
  EXPECT_EQ(mgr_->index["demo"]->state, "stopped");

  // The saved file now wins over the package's own defaults.
  write(appDir("demo") + "/v1.0/app/.env", "PORT=9000\n");
  EXPECT_NE(call(handleAppOptions, "GET", "app=demo").body.find(R"("value":"9100")"), std::string::npos);

  // A repeated key: the last one counts.
  call(handleAppOptions, "POST", "app=demo", R"({"COUNT":"x","COUNT":"2","PORT":"1"})");
  // The parsed JSON keeps only the last COUNT, so "x" never reaches the integer check. Lines
  // follow declaration order, not body order.
  EXPECT_EQ(read(envFile()), "PORT=1\nNAME=n\nCOUNT=2\n");

  write(appDir("demo") + "/v1.0/app/option.json", "[]");
  call(handleAppOptions, "POST", "app=demo", "{}");
  // With no declared options the file is still rewritten, holding the single newline that
  // encodeEnv produces for an empty list.
  EXPECT_EQ(read(envFile()), "\n");
}

// The application owns native-state: whatever it planted at the file's name
// is replaced, never written through.
TEST_F(OptionsHandlerTest, SaveNeverWritesThroughPlantedEntries) {
  const std::string canary = root_ + "/canary";
  const std::string dir = appDir("demo") + "/native-state/app-config";
  for (const char* kind : {"symlink", "hardlink", "fifo"}) {
    write(canary, "host file\n");
    std::filesystem::create_directories(dir);
    // Each round starts with nothing at the name, so the planted entry is the only thing there.
    std::filesystem::remove(envFile());
    if (std::string(kind) == "symlink") ASSERT_EQ(::symlink(canary.c_str(), envFile().c_str()), 0);
    if (std::string(kind) == "hardlink") ASSERT_EQ(::link(canary.c_str(), envFile().c_str()), 0);
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(envFile().c_str(), 0644), 0);
    // Read as absent: the effective values come from the defaults.
    EXPECT_NE(call(handleAppOptions, "GET", "app=demo").body.find(R"("value":"8080")"), std::string::npos) << kind;
    Reply r = call(handleAppOptions, "POST", "app=demo", R"({"COUNT":"1"})");
    EXPECT_EQ(r.body, R"({"code":5,"msg":"saved, restart failed: host-native mode not available"})") << kind;
    EXPECT_EQ(read(canary), "host file\n") << kind;
    struct stat st {};
    // lstat inspects the entry itself; a regular file with one link shows that the planted link or
    // FIFO was replaced, not followed.
    ASSERT_EQ(::lstat(envFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << kind;
    EXPECT_EQ(read(envFile()), "PORT=8080\nNAME=n\nCOUNT=1\n") << kind;
  }
  // A directory on the way swapped for a link out of the tree fails the save.
  std::filesystem::remove_all(appDir("demo") + "/native-state");
  std::filesystem::create_directories(root_ + "/outside");
  std::filesystem::create_directories(appDir("demo") + "/native-state");
  // app-config itself is now a link out of the tree, so the save must fail rather than create the
  // file in outside.
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), dir.c_str()), 0);
  Reply r = call(handleAppOptions, "POST", "app=demo", R"({"COUNT":"1"})");
  EXPECT_NE(r.body.find(R"({"code":5,"msg":")"), std::string::npos) << r.body;
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/outside"));
}

}  // namespace
}  // namespace nb
