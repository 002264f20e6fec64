/*
 * Checks which log lines reach a callback or standard error. The fixture puts a collecting
 * callback in place of the output, and its tests set a level, log, and compare what was collected.
 * Callback and level are shared by the whole process, so each test has to put them back. The
 * environment setting is tested in a separate process instead, through its printed output.
 */
#include "platform/log/Log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Processes.h"

namespace {

struct Taken {
  std::vector<std::pair<int, std::string>> lines;
};

void Take(void* context, int level, const char* text) {
  static_cast<Taken*>(context)->lines.emplace_back(level, text);
}

class Log : public testing::Test {
 protected:
  // The level is read before a test can change it. The destructor removes the callback first,
  // while taken_ still exists.
  Log() : level_(KpGetLogLevel()) { KpSetLogCallback(&Take, &taken_); }
  ~Log() override {
    KpSetLogCallback(nullptr, nullptr);
    KpSetLogLevel(level_);
  }
  Taken taken_;
  int level_;
};

TEST_F(Log, TellsTheLinesAtTheLevelInForceAndAbove) {
  struct Case {
    int level;
    std::vector<int> told;
  } cases[] = {
      {KP_LOG_OFF, {}},
      {KP_LOG_ERROR, {KP_LOG_ERROR}},
      {KP_LOG_WARNING, {KP_LOG_ERROR, KP_LOG_WARNING}},
      {KP_LOG_DEBUG, {KP_LOG_ERROR, KP_LOG_WARNING, KP_LOG_INFO, KP_LOG_DEBUG}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    taken_.lines.clear();
    KpSetLogLevel(c.level);
    for (int level : {KP_LOG_ERROR, KP_LOG_WARNING, KP_LOG_INFO, KP_LOG_DEBUG})
      kp::Log(level, "line %d", level);
    std::vector<int> told;
    for (const auto& [level, text] : taken_.lines) {
      told.push_back(level);
      EXPECT_EQ(text, "line " + std::to_string(level));
    }
    EXPECT_EQ(told, c.told);
  }
}

TEST_F(Log, ALongLineIsCutAndAHandlerMayLogAgain) {
  KpSetLogLevel(KP_LOG_INFO);
  kp::Log(KP_LOG_ERROR, "%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(taken_.lines.size(), 1u);
  EXPECT_EQ(taken_.lines[0].second, std::string(2047, 'x'));
  // A callback that logs from inside itself: no lock is held while it runs.
  static Taken* outer = nullptr;
  // The callback is a plain function pointer, so its lambda cannot capture and reaches the lines
  // through a static.
  outer = &taken_;
  KpSetLogCallback(
      [](void*, int level, const char* text) {
        outer->lines.emplace_back(level, text);
        // Only an error logs again; answering every line would recurse without end.
        if (level == KP_LOG_ERROR) KpLogText(KP_LOG_INFO, "again");
      },
      nullptr);
  taken_.lines.clear();
  KpLogText(KP_LOG_ERROR, "first");
  ASSERT_EQ(taken_.lines.size(), 2u);
  EXPECT_EQ(taken_.lines[1].second, "again");
}

TEST(LogEnvironment, ChoosesTheLevelAndWritesToStandardError) {
  // A fresh process reads KESTROVA_LOG; the log's own helper prints one
  // line at each level.
  const std::string tool = KP_LOG_PRINTER;
  struct Case {
    const char* setting;
    const char* printed;
  } cases[] = {
      {"", "kestrova: error: e\nkestrova: warning: w\n"},
      {"KESTROVA_LOG=debug",
       "kestrova: error: e\nkestrova: warning: w\nkestrova: info: i\n"
       "kestrova: debug: d\n"},
      {"KESTROVA_LOG=ERROR", "kestrova: error: e\n"},
      {"KESTROVA_LOG=off", ""},
      {"KESTROVA_LOG=loud", "kestrova: error: e\nkestrova: warning: w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is dropped. Clearing KESTROVA_LOG keeps the caller's own setting out.
    EXPECT_EQ(kestrova::test::RunCommand("env -u KESTROVA_LOG " + std::string(c.setting) + " " +
                                         tool + " 2>&1 >/dev/null"),
              c.printed);
  }
}

}  // namespace
