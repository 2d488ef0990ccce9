// The programs' settings: defaults, and overrides from the environment given
// as base addresses.

#include "app/settings.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

constexpr const char* kVariables[] = {
    "ZENTAROGPT_SERVER_PORT",  "ZENTAROGPT_MODEL_HOST",  "ZENTAROGPT_SEARCH_HOST", "ZENTAROGPT_ANSWERS_HOST",
    "ZENTAROGPT_IMAGES_HOST",  "ZENTAROGPT_SEARCH_HOME", "ZENTAROGPT_PROXY1_HOST", "ZENTAROGPT_PROXY2_HOST",
    "ZENTAROGPT_ICONS_HOST",
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
};

TEST_F(SettingsTest, WithNothingSetTheDefaultsHold) {
  const CoreOptions options = core_options_from_environment();
  EXPECT_EQ(options.server_port, 8080);
  EXPECT_EQ(options.model_host, "https://huggingface.co");
  const WebAddresses defaults;
  EXPECT_EQ(options.web_addresses.search_host, defaults.search_host);
  EXPECT_EQ(options.web_addresses.proxy2_host, "https://corsproxy.io");
}

TEST_F(SettingsTest, EachAddressIsOverriddenByItsVariable) {
  struct Case {
    const char* variable;
    const char* value;
    std::string WebAddresses::*setting;
    const char* expected;
  };
  const Case cases[] = {
      {"ZENTAROGPT_SEARCH_HOST", "http://127.0.0.1:9000", &WebAddresses::search_host, "http://127.0.0.1:9000"},
      {"ZENTAROGPT_ANSWERS_HOST", "http://127.0.0.1:9001/", &WebAddresses::answers_host, "http://127.0.0.1:9001"},
      {"ZENTAROGPT_IMAGES_HOST", "images.example", &WebAddresses::images_host, "https://images.example"},
      {"ZENTAROGPT_SEARCH_HOME", "http://[::1]:9002", &WebAddresses::search_home, "http://[::1]:9002"},
      {"ZENTAROGPT_PROXY1_HOST", "http://127.0.0.1:9003", &WebAddresses::proxy1_host, "http://127.0.0.1:9003"},
      {"ZENTAROGPT_PROXY2_HOST", "http://127.0.0.1:9004", &WebAddresses::proxy2_host, "http://127.0.0.1:9004"},
      {"ZENTAROGPT_ICONS_HOST", "http://127.0.0.1:9005", &WebAddresses::icons_host, "http://127.0.0.1:9005"},
  };
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value, 1);
    const CoreOptions options = core_options_from_environment();
    EXPECT_EQ(options.web_addresses.*c.setting, c.expected) << c.variable;
    ::unsetenv(c.variable);
  }
  ::setenv("ZENTAROGPT_MODEL_HOST", "http://127.0.0.1:9006", 1);
  EXPECT_EQ(model_catalog(core_options_from_environment().model_host)[0].url.rfind("http://127.0.0.1:9006/", 0), 0u);
}

}  // namespace
}  // namespace zentaro
