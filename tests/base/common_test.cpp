#include "base/common.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/stderr_capture.h"

namespace {

// The hook installed at load; the globals are constant-initialized, so this
// copy is taken before any test can replace it.
const xp_logproc_t default_hook = xp_logfn;

// Puts the default hook back after each test, whatever the test installed.
class LogHook : public ::testing::Test {
protected:
    void SetUp() override { xp_set_logproc(default_hook, nullptr); }
    void TearDown() override { xp_set_logproc(default_hook, nullptr); }
};

TEST_F(LogHook, InitialState)
{
    EXPECT_NE(default_hook, nullptr);
    EXPECT_EQ(xp_logparam, nullptr);
}

TEST_F(LogHook, TagsAreTheSixCharacterCodes)
{
    struct Case {
        const char* tag;
        const char* text;
    };
    const Case cases[] = {
        {XP_LOGCATE_ABORT, "|ABRT|"}, {XP_LOGCATE_RWLK, "|RWLK|"}, {XP_LOGCATE_RPUTL, "|RUTL|"},
        {XP_LOGCATE_MMAP, "|MMAP|"},  {XP_LOGCATE_DBI, "|EDBI|"},  {XP_LOGCATE_OCI, "|EOCI|"},
        {XP_LOGCATE_MYSQL, "|MSQL|"}, {XP_LOGCATE_ODBC, "|ODBC|"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.tag, c.text);
}

TEST_F(LogHook, DefaultHookWritesOneLineToStandardError)
{
    struct Case {
        const char* tag;
        const char* file;
        int line;
        const char* msg;
        const char* expected;
    };
    const Case cases[] = {
        {"|RWLK|", "a/b", 77, "hello", "|RWLK| (a/b:77) hello\n"},
        {"ab", "f.c", 1, "x", "    ab (f.c:1) x\n"},        // short tag: right-aligned
        {"|LONGTAG|", "f.c", -3, "x", "|LONGT (f.c:-3) x\n"},  // long tag: cut after six
        {"", "", 0, "", "       (:0) \n"},
        {"|CQUE|", "q.cpp", 12, "ends in newline\n", "|CQUE| (q.cpp:12) ends in newline\n\n"},
    };
    for (const auto& c : cases) {
        xptest::StderrCapture capture;
        xp_logfn(xp_logparam, c.tag, c.file, c.line, "%s", c.msg);
        EXPECT_EQ(capture.text(), c.expected) << c.tag;
    }
}

TEST_F(LogHook, DefaultHookFormatsWithTheCLibrary)
{
    // Directives that only the C library's printf knows (floating point, %n's
    // neighbours, "%5.2f") must work: the default hook is not our engine.
    xptest::StderrCapture capture;
    XP_LOG(XP_LOGCATE_DBI, "%d|%5.2f|%-3s|%c", -42, 3.14159, "ab", 'z');
    const std::string out = capture.text();
    const std::string prefix = std::string("|EDBI| (") + __FILE__ + ":";
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    const size_t close = out.find(") ", prefix.size());
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(out.substr(close), ") -42| 3.14|ab |z\n");
}

TEST_F(LogHook, NullHookSilencesThenARealHookGetsItsParam)
{
    int silent_param = 0;
    {
        xptest::StderrCapture capture;
        xp_set_logproc(nullptr, &silent_param);
        EXPECT_NE(xp_logfn, nullptr);
        EXPECT_EQ(xp_logparam, &silent_param);
        XP_LOG(XP_LOGCATE_RWLK, "must not appear %d", 1);
        xp_logfn(xp_logparam, "|RWLK|", "a/b", 77, "nor %s", "this");
        EXPECT_EQ(capture.text(), "");
    }

    int hook_param = 0;
    xptest::LogCapture log(&hook_param);
    EXPECT_EQ(xp_logparam, &hook_param);
    XP_LOG(XP_LOGCATE_ODBC, "value %d", 5);
    ASSERT_EQ(log.records().size(), 1u);
    const auto& r = log.records()[0];
    EXPECT_EQ(r.param, &hook_param);
    EXPECT_EQ(r.category, "|ODBC|");
    EXPECT_EQ(r.file, __FILE__);
    EXPECT_EQ(r.message, "value 5");
}

TEST_F(LogHook, RestoringTheDefaultHookRestoresOutput)
{
    xp_set_logproc(nullptr, nullptr);
    xp_set_logproc(default_hook, reinterpret_cast<void*>(0x1234));  // the default hook ignores param
    xptest::StderrCapture capture;
    xp_logfn(xp_logparam, "|MMAP|", "m.c", 9, "back");
    EXPECT_EQ(capture.text(), "|MMAP| (m.c:9) back\n");
}

}  // namespace
