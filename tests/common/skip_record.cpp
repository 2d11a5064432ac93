/* Linked into every test program: each skip's test and reason, one line each, appended to a file
 * of the build tree that ctest prints after its run (tests/skip-reasons), since ctest itself
 * shows skipped tests without their output. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

class SkipRecorder : public testing::EmptyTestEventListener {
    /* Kept from the start: the results are reported with the framework's lock held. */
    std::string test_ = "(outside a test)";
    void OnTestStart(const testing::TestInfo &test) override
    {
        test_ = std::string(test.test_suite_name()) + "." + test.name();
    }
    void OnTestEnd(const testing::TestInfo &) override { test_ = "(outside a test)"; }
    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (!result.skipped())
            return;
        std::string line = test_;
        line += ": ";
        std::string reason = result.message();
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        for (char &c : reason)
            if (c == '\n')
                c = ' ';
        line += (reason.empty() ? "(no reason given)" : reason) + "\n";
        int fd = open(HALVEX_BUILD_DIR "/Testing/Temporary/SkipReasons.log",
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
    return true;
}();

} // namespace
