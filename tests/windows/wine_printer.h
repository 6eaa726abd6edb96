// A result printer for the Windows tests in place of GoogleTest's own, which
// copies every failure to OutputDebugStringA. That call raises an exception
// to reach a debugger, and exceptions bring a 32-bit program down under Wine
// on qemu: the first failing check would end the run without a report.
// Install it from main, after InitGoogleTest: install_wine_printer().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace xptest {

class WinePrinter : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest& u) override
    {
        std::printf("[==========] Running %d tests from %d test suites.\n", u.test_to_run_count(),
                    u.test_suite_to_run_count());
        std::fflush(stdout);
    }
    void OnTestStart(const ::testing::TestInfo& t) override
    {
        std::printf("[ RUN      ] %s.%s\n", t.test_suite_name(), t.name());
        std::fflush(stdout);
    }
    void OnTestPartResult(const ::testing::TestPartResult& r) override
    {
        if (r.type() == ::testing::TestPartResult::kSuccess)
            return;
        if (r.type() == ::testing::TestPartResult::kSkip)
            std::printf("%s:%d: Skipped\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        else
            std::printf("%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        std::fflush(stdout);
    }
    void OnTestEnd(const ::testing::TestInfo& t) override
    {
        const auto* r = t.result();
        const char* tag = r->Failed() ? "[  FAILED  ]" : r->Skipped() ? "[  SKIPPED ]" : "[       OK ]";
        std::printf("%s %s.%s (%lld ms)\n", tag, t.test_suite_name(), t.name(),
                    static_cast<long long>(r->elapsed_time()));
        std::fflush(stdout);
        if (r->Failed())
            failed_.push_back(std::string(t.test_suite_name()) + "." + t.name());
    }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override
    {
        std::printf("[==========] %d tests ran. (%lld ms total)\n", u.test_to_run_count(),
                    static_cast<long long>(u.elapsed_time()));
        std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
        if (u.skipped_test_count())
            std::printf("[  SKIPPED ] %d tests.\n", u.skipped_test_count());
        for (const auto& name : failed_)
            std::printf("[  FAILED  ] %s\n", name.c_str());
        if (!failed_.empty())
            std::printf("%zu FAILED TESTS\n", failed_.size());
        std::fflush(stdout);
    }

private:
    std::vector<std::string> failed_;
};

inline void install_wine_printer()
{
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new WinePrinter);
}

}  // namespace xptest
