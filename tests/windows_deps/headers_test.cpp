// The header-only libraries taken from Debian's installed headers: toml++
// reads a configuration and reports an error with its line, nlohmann-json
// writes what was read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <string>

namespace {

TEST(HeaderOnlyTest, TomlReadIntoJson) {
  const toml::table config = toml::parse(
      "[modbus]\nport = 502\nbind = \"127.0.0.1\"\n[[units]]\nname = \"Pumpe 1\"\n");
  nlohmann::json out;
  out["port"] = config["modbus"]["port"].value_or(0);
  out["bind"] = config["modbus"]["bind"].value_or(std::string());
  out["unit"] = config["units"][0]["name"].value_or(std::string());
  EXPECT_EQ(out.dump(), R"({"bind":"127.0.0.1","port":502,"unit":"Pumpe 1"})");

  try {
    (void)toml::parse("[modbus]\nport = 502\nport = 503\n");
    ADD_FAILURE() << "a key given twice was accepted";
  } catch (const toml::parse_error& e) {
    EXPECT_EQ(e.source().begin.line, 3u) << e.description();
  }
}

}  // namespace
