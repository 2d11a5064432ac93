/* A fresh temporary directory, current for the duration of a test. */
#ifndef HX_WIN32_TEST_DIR_H
#define HX_WIN32_TEST_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <unistd.h>

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hx_win32_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir(old_cwd_) != 0)
            ADD_FAILURE() << "cannot return to " << old_cwd_;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string get(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir_;
    char old_cwd_[4096];
};

#endif
