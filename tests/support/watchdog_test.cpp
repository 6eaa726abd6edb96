// The tests' shared watchdog: the name it gives a hang and the lines it
// leaves in XP_WATCHDOG_LOG, which a run under load is checked by.
#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/aborted.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string running_test()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// One line of the log: "<name> <elapsed ms> <limit ms>"; the name may hold
// blanks, the two numbers are the last fields.
struct LogLine {
    std::string name;
    long long spent = -1;
    long long limit = -1;
};

// XP_WATCHDOG_LOG pointed at a fresh file for one scope; a log the run
// itself keeps is put back after it, untouched.
class ScopedLog {
public:
    ScopedLog() : path_(::testing::TempDir() + "xp_watchdog_log_" + std::to_string(getpid()))
    {
        std::remove(path_.c_str());
        if (const char* old = std::getenv("XP_WATCHDOG_LOG")) {
            had_ = true;
            saved_ = old;
        }
        setenv("XP_WATCHDOG_LOG", path_.c_str(), 1);
    }
    ~ScopedLog()
    {
        if (had_)
            setenv("XP_WATCHDOG_LOG", saved_.c_str(), 1);
        else
            unsetenv("XP_WATCHDOG_LOG");
        std::remove(path_.c_str());
    }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

    std::vector<LogLine> lines() const
    {
        std::vector<LogLine> out;
        std::ifstream in(path_);
        for (std::string text; std::getline(in, text);) {
            LogLine l;
            const auto last = text.rfind(' ');
            const auto before = last == std::string::npos || last == 0 ? std::string::npos : text.rfind(' ', last - 1);
            if (before != std::string::npos) {
                l.name = text.substr(0, before);
                l.spent = std::atoll(text.c_str() + before + 1);
                l.limit = std::atoll(text.c_str() + last + 1);
            } else {
                l.name = text;  // no numbers: shown by the name check
            }
            out.push_back(l);
        }
        return out;
    }

private:
    std::string path_;
    std::string saved_;
    bool had_ = false;
};

// Every watchdog that ends appends one line, named after the test it guards,
// also when the caller names a part of it: a part's name alone leaves the
// reader searching the suite.
TEST(Watchdog, EachOneLogsTheTestsNameItsTimeAndItsLimit)
{
    const ScopedLog log;
    const std::string test = running_test();
    struct Case {
        const char* part;  // null: the constructor without a name
        std::chrono::milliseconds limit;
        std::string logged;
    } cases[] = {
        {nullptr, xptest::kHangLimit, test},
        {nullptr, xptest::kLongLimit, test},
        {"the reader", xptest::kHangLimit, test + " (the reader)"},
        {"", 1500ms, test},
    };
    std::vector<long long> bounds;
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        {
            if (c.part) {
                xptest::Watchdog dog(c.part, c.limit);
            } else {
                xptest::Watchdog dog(c.limit);
            }
        }
        bounds.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(cases[i].logged);
        EXPECT_EQ(lines[i].name, cases[i].logged);
        EXPECT_EQ(lines[i].limit, cases[i].limit.count());
        EXPECT_GE(lines[i].spent, 0);
        EXPECT_LE(lines[i].spent, bounds[i]);
    }
}

// Blocks for good: nothing ever sets the promise.
void hang_guarded_for(std::chrono::milliseconds limit)
{
    xptest::Watchdog dog("the blocked part", limit);
    std::promise<void> never;
    never.get_future().wait();
}

// A hang ends in an abort whose message names the test, and the log shows
// the limit that was reached: that line is the one a run under load is read
// for. The short limit is what this test is about.
TEST(WatchdogDeathTest, AHangAbortsNamingTheTestAndLogsTheLimitReached)
{
    const ScopedLog log;
    const std::string name = running_test() + " (the blocked part)";
    std::string pattern = "watchdog: ";
    for (char ch : name) {
        if (ch == '(' || ch == ')' || ch == '.')
            pattern += '\\';
        pattern += ch;
    }
    pattern += " still running after 50 ms, aborting";
    EXPECT_EXIT(hang_guarded_for(50ms), xptest::aborted(), pattern);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, name);
    EXPECT_EQ(lines[0].limit, 50);
    EXPECT_GE(lines[0].spent, 50);
}

}  // namespace
