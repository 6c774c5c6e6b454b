// The parts of wexa-dbus-host that need no bus: the configuration file, the
// namespaces of callers and the checks on callers' texts.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sdbus-c++/Error.h>

#include <fstream>
#include <set>

#include "broker.h"
#include "host_config.h"
#include "plugin_host.h"
#include "support/temp_dir.h"

namespace wexa_dbus {
namespace {

TEST(HostConfigTest, ReadsKeysAndRefusesWhatItDoesNotKnow) {
  const struct {
    const char* text;
    const char* error;  // a part of the reason, or null when it reads
  } kCases[] = {
      {"", nullptr},
      {"# only a comment\n\n   \n", nullptr},
      {"request-timeout-ms = 250\nserver-url = https://example.test/n\nNEPersistLimit=7\n", nullptr},
      {"request-timeout-ms = 99\n", "request-timeout-ms"},
      {"request-timeout-ms = 20001\n", "request-timeout-ms"},
      {"request-timeout-ms = 5s\n", "request-timeout-ms"},
      {"no equals sign\n", "expected key = value"},
      {"AccessToken = secret\n", "unknown key AccessToken"},
      {"NEPersistLimit = a\x01z\n", "control character"},
  };
  wexa_test::TempDir dir;
  for (const auto& k : kCases) {
    std::ofstream(dir.file("c.conf"), std::ios::trunc) << k.text;
    std::string error;
    const auto config = loadHostConfig(dir.file("c.conf"), false, error);
    if (k.error == nullptr) {
      EXPECT_TRUE(config) << k.text << ": " << error;
    } else {
      EXPECT_FALSE(config) << k.text;
      EXPECT_NE(error.find(k.error), std::string::npos) << k.text << ": " << error;
    }
  }
  std::string error;
  EXPECT_TRUE(loadHostConfig(dir.file("missing.conf"), true, error));
  EXPECT_FALSE(loadHostConfig(dir.file("missing.conf"), false, error));
}

TEST(HostConfigTest, AnswersAreDocumentsWithTheValuesAsText) {
  HostConfig config;
  config.serverUrl = "https://example.test/?a=1&b=<2>";
  config.configVersion = "3";
  config.configParams = {{"NEPersistLimit", "7"}, {"NEPageSize", "</value>"}};
  pugi::xml_document url;
  ASSERT_TRUE(url.load_string(config.serverUrlAnswer().c_str()));
  EXPECT_STREQ(url.select_node("//response/value").node().child_value(), config.serverUrl.c_str());

  pugi::xml_document answer;
  ASSERT_TRUE(answer.load_string(config.serverConfigAnswer().c_str()));
  pugi::xml_document inner;
  ASSERT_TRUE(inner.load_string(answer.select_node("//response/value").node().child_value()));
  EXPECT_STREQ(inner.child("notification-configuration").attribute("version").value(), "3");
  EXPECT_STREQ(inner.select_node("//config-param[@key='NEPersistLimit']").node().child_value(), "7");
  EXPECT_STREQ(inner.select_node("//config-param[@key='NEPageSize']").node().child_value(), "</value>");
}

TEST(BrokerTest, EveryUniqueNameHasANamespaceOfItsOwn) {
  PluginHost host(HostConfig{}, {"1000", "ada"});
  Broker broker(host, std::chrono::milliseconds(100), "0123abcd");
  EXPECT_EQ(broker.namespaceOf(":1.42"), "org.wexaclient.caller.b0123abcd._3a1_2e42");
  // Only unique names: a well-known name, an empty or bare ':' never acts.
  for (const char* refused : {"", ":", "org.example.Mail", "1.42"}) EXPECT_EQ(broker.namespaceOf(refused), "") << refused;
  EXPECT_EQ(broker.namespaceOf(":" + std::string(300, '1')), "");

  // Names that differ only in the characters the escape touches stay apart.
  const char* kNames[] = {":1.42", ":1_42", ":1-42", ":14.2", ":1.4_2", ":1._2e42", ":1_2e42"};
  std::set<std::string> namespaces;
  for (const char* n : kNames) {
    const std::string ns = broker.namespaceOf(n);
    EXPECT_EQ(ns.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._"),
              std::string::npos)
        << ns;
    namespaces.insert(ns);
  }
  EXPECT_EQ(namespaces.size(), std::size(kNames));
}

TEST(BrokerTest, TextsThatCannotStandInARequestAreRefused) {
  const struct {
    std::string text;
    const char* error;  // null: accepted
  } kCases[] = {
      {"plain", nullptr},
      {"tab\tnewline\ncr\r", nullptr},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x94", nullptr},
      {"<notification>&amp;</notification>", nullptr},  // markup is text: the builder escapes it
      {std::string("nul\0in", 6), kErrorInvalidArgs},
      {"bell\x07", kErrorInvalidArgs},
      {"\xef\xbf\xbf", kErrorInvalidArgs},  // U+FFFF
      {std::string(256, 'x'), kErrorLimitsExceeded},
  };
  for (const auto& k : kCases) {
    const auto error = Broker::checkText(k.text, kMaxNameBytes, "text");
    if (k.error == nullptr) {
      EXPECT_FALSE(error) << k.text;
    } else {
      ASSERT_TRUE(error) << k.text;
      EXPECT_EQ(error->getName(), k.error) << k.text;
    }
  }
}

}  // namespace
}  // namespace wexa_dbus
