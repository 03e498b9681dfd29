/*
 * Tests the option parser, writer and default rendering directly. It then tests loadAppOptions and
 * appWebConfig against files written under the RegistryTest fixture's directory for an app named
 * demo at version 1.0.
 */
#include "options/app_options.h"

#include <gtest/gtest.h>

#include "options/test_registry.h"

namespace nb {
namespace {

TEST(AppOptionsTest, RendersDefaults) {
  // Each pair is JSON input and the expected text; the cases sit on both sides of the 1e-4 and 1e6
  // bounds where renderDefault switches form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "text"},  {"true", "true"},       {"false", "false"},     {"8080", "8080"},
      {"0.5", "0.5"},         {"1000000", "1e+06"},   {"0.00001", "1e-05"},   {"123456", "123456"},
      {"1234567", "1.234567e+06"}, {"0.0001", "0.0001"}, {"-3", "-3"},       {"1.5e300", "1.5e+300"},
      {R"([1,"<a>"])", R"([1,"\u003ca\u003e"])"}, {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(renderDefault(*parseJson(json)), want) << json;
}

TEST(AppOptionsTest, DecimalIntegers) {
  for (const char* ok : {"0", "-1", "+7", "9223372036854775807", "-9223372036854775808", "007"})
    EXPECT_TRUE(isDecimalInt(ok)) << ok;
  // Rejects a bare sign, a decimal point, surrounding spaces, hex, an exponent, a full-width
  // digit, and the first values past each end of the 64-bit range.
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1 ", "0x10", "9223372036854775808",
                          "-9223372036854775809", "1e3", "１"})
    EXPECT_FALSE(isDecimalInt(bad)) << bad;
}

TEST(AppOptionsTest, ParsesAndWrites) {
  // The first element checks a differently cased key, an unknown member and label sorting; the
  // null third element gives an empty option.
  auto opts = parseOptions(R"([
    {"AttrName":"PORT","default":8080,"type":"integer","min":1,"max":65535,"label":{"zh":"端口","en":"Port"},"required":true,"unknown":1},
    {"attrname":"MODE","default":null,"scope":"s","value":"v"},
    null
  ])");
  ASSERT_TRUE(opts) << opts.error().msg;
  ASSERT_EQ(opts->size(), 3u);
  std::string out;
  for (const auto& o : *opts) {
    JsonWriter w;
    writeAppOption(w, o);
    out += w.take() + "\n";
  }
  EXPECT_EQ(out,
            R"({"attrname":"PORT","default":8080,"type":"integer","min":1,"max":65535,"label":{"en":"Port","zh":"端口"},"required":true})"
            "\n"
            R"({"attrname":"MODE","default":null,"type":"","scope":"s","value":"v"})"
            "\n"
            R"({"attrname":"","default":null,"type":""})"
            "\n");
  EXPECT_TRUE(parseOptions("null").has_value());
  // One failure each: no JSON, not an array, a non-object element, and a wrongly typed attrname,
  // required and label value.
  for (const char* bad : {"", "{}", "[1]", R"([{"attrname":5}])", R"([{"required":"yes"}])", R"([{"label":{"zh":1}}])"})
    EXPECT_FALSE(parseOptions(bad).has_value()) << bad;
}

class AppOptionsLoadTest : public testing::RegistryTest {};

TEST_F(AppOptionsLoadTest, EffectiveValuesFollowPrecedence) {
  InstalledApp& app = addApp("demo");
  write(appDir("demo") + "/v1.0/app/option.json",
        R"([{"attrname":"PORT","default":8080},{"attrname":"NAME","value":"given"},)"
        R"({"attrname":"FROMDEF","default":true},{"attrname":"EMPTY","default":"d"}])");
  auto load = [&] {
    auto l = loadAppOptions(*mgr_, app);
    EXPECT_TRUE(l) << (l ? "" : l.error().msg);
    std::vector<std::string> values;
    if (l)
      for (const auto& o : l->options) values.push_back(o.value);
    return values;
  };
  // With only option.json present, the values come from defaults and the given value; 8080 is
  // rendered from a number and true from a boolean.
  EXPECT_EQ(load(), (std::vector<std::string>{"8080", "given", "true", "d"}));
  write(appDir("demo") + "/v1.0/app/.env", "PORT=9000\nNAME=pkg\n");
  // A package .env overrides both a default and a given value.
  EXPECT_EQ(load(), (std::vector<std::string>{"9000", "pkg", "true", "d"}));
  write(appDir("demo") + "/native-state/app-config/environment", "PORT=9100\nEMPTY=\n");
  // The saved file beats the package .env, and its empty EMPTY entry replaces the default d with
  // "".
  EXPECT_EQ(load(), (std::vector<std::string>{"9100", "pkg", "true", ""}));

  auto paths = optionPaths(*mgr_, app);
  EXPECT_EQ(paths.optionFile, appDir("demo") + "/v1.0/app/option.json");
  EXPECT_EQ(paths.envFile, appDir("demo") + "/native-state/app-config/environment");
  EXPECT_EQ(loadAppOptions(*mgr_, app)->envFile, paths.envFile);
}

TEST_F(AppOptionsLoadTest, MissingOrBrokenOptionFileFails) {
  InstalledApp& app = addApp("demo");
  // Loading fails both when option.json is missing and when it is an object rather than an array.
  EXPECT_FALSE(loadAppOptions(*mgr_, app).has_value());
  write(appDir("demo") + "/v1.0/app/option.json", "{\"a\":1}");
  EXPECT_FALSE(loadAppOptions(*mgr_, app).has_value());
}

TEST_F(AppOptionsLoadTest, WebConfig) {
  InstalledApp& app = addApp("demo");
  struct Case {
    std::string options, env;
    int64_t port;
    std::string login;
  };
  // Without a readable option list the port stays 80, the app's own; in the last case a saved
  // empty login path overrides /a and so leaves /.
  const std::vector<Case> cases = {
      {"", "", 80, "/"},
      {"[]", "", 80, "/"},
      {R"([{"attrname":"PORT","default":8080}])", "", 8080, "/"},
      {R"([{"attrname":"PORT","default":8080},{"attrname":"APP_PORT_WEB","default":"9090"}])", "", 9090, "/"},
      {R"([{"attrname":"APP_PORT_WEB","default":"9090"},{"attrname":"PORT","default":"x"}])", "", 9090, "/"},
      {R"([{"attrname":"APP_WEB_LOGIN_URI","default":"/login"}])", "", 80, "/login"},
      {R"([{"attrname":"APP_WEB_LOGIN_URI","default":"login"}])", "", 80, "/"},
      {R"([{"attrname":"APP_WEB_LOGIN_URI","default":"/a"},{"attrname":"PORT"}])", "APP_WEB_LOGIN_URI=\nPORT=7000\n", 7000, "/"},
  };
  for (const auto& c : cases) {
    // Both files are removed before each case so that no case sees the previous one's files.
    std::filesystem::remove_all(appDir("demo") + "/v1.0/app/option.json");
    std::filesystem::remove_all(appDir("demo") + "/native-state");
    if (!c.options.empty()) write(appDir("demo") + "/v1.0/app/option.json", c.options);
    if (!c.env.empty()) write(appDir("demo") + "/native-state/app-config/environment", c.env);
    WebConfig wc = appWebConfig(*mgr_, app);
    EXPECT_EQ(wc.port, c.port) << c.options;
    EXPECT_EQ(wc.loginPath, c.login) << c.options;
  }
}

}  // namespace
}  // namespace nb
