/*
 * Checks the JSON lines a logger writes: the order of keys, how kinds of value are rendered, the
 * form of the time, and how long values are cut. The sinks are lambdas that collect lines into
 * vectors, so a test logs first and then parses what was captured. Where the exact time matters,
 * Format is called directly with a fixed time and no sink takes part.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

using namespace std::chrono_literals;

TEST(Logger, FieldOrderAndValueForms) {
  std::vector<std::string> file, out;
  base::Logger log("0.1.2", {[&](std::string_view s) {
                               file.emplace_back(s);
                               return true;
                             },
                             base::BestEffort([&](std::string_view s) {
                               out.emplace_back(s);
                               return false;
                             })});
  auto t = base::ParseRFC3339("2026-12-15T08:00:00.120+02:00");
  log.Warn("mpv exited, restarting", {{"output", "audio-main"},
                                      {"err", base::Error("exit status 1")},
                                      {"after", 2500ms},
                                      {"at", *t},
                                      {"n", 3},
                                      {"map", base::RawJSON{R"({"a":1})"}}});
  // No level was set, and this line must reach neither sink: both sizes below stay at 1.
  log.Debug("manifest unchanged");
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  std::string line = file[0];
  ASSERT_EQ(line.back(), '\n');
  // ordered_json keeps the keys as written; plain json would sort them and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time", "level", "msg", "version", "output", "err", "after", "at", "n", "map"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["version"], "0.1.2");
  EXPECT_EQ(j["err"], "exit status 1");
  // 2500 ms becomes a count of nanoseconds. The time below keeps its own offset and loses the
  // trailing zero of ".120".
  EXPECT_EQ(j["after"], 2500000000LL);
  EXPECT_EQ(j["at"], "2026-12-15T08:00:00.12+02:00");
  EXPECT_EQ(j["map"]["a"], 1);
}

TEST(Logger, TimeHasOffsetAndAtMostNineFractionDigits) {
  base::Logger log("v", {});
  auto t = base::ParseRFC3339("2026-12-15T08:00:00.000000001Z");
  auto line = log.Format(*t, base::Level::Info, "x", nullptr, 0);
  EXPECT_EQ(line, R"({"time":"2026-12-15T08:00:00.000000001Z","level":"INFO","msg":"x","version":"v"})");
}

TEST(Logger, ValuesFromOutsideAreBounded) {
  std::vector<std::string> lines;
  base::Logger log("0.1.2", {[&](std::string_view s) {
                     lines.emplace_back(s);
                     return true;
                   }});
  // Two-byte characters, so that the cut would fall inside one unless it backs off.
  std::string name = "x" + std::string(50000, ' ');
  // Two spaces give way to one two-byte letter, so the size stays 50001. Letters start at offsets
  // 1, 3, 5 and so on; a cut after an even number of bytes would split one.
  for (size_t i = 1; i < name.size(); i += 2) name.replace(i, 2, "й");
  log.Warn("unknown command", {{"name", name}, {"err", base::Error(std::string(100000, 'e'))}, {"short", "ok"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 4500u);
  auto j = nlohmann::json::parse(lines[0]);  // still valid JSON and UTF-8
  auto shown = j["name"].get<std::string>();
  EXPECT_TRUE(shown.starts_with("xйй"));
  EXPECT_TRUE(shown.ends_with("й… (" + std::to_string(name.size()) + " bytes)")) << shown.substr(shown.size() - 40);
  EXPECT_TRUE(j["err"].get<std::string>().ends_with("… (100000 bytes)"));
  EXPECT_EQ(j["short"], "ok");
}
