/* A fresh temporary directory, current for the duration of a test. */
#ifndef HX_WIN32_TEST_DIR_H
#define HX_WIN32_TEST_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "test_support.h"

/* Runs each test inside its own temporary directory: SetUp saves the working directory and enters
   tmp_, so relative names given to put and get resolve there, and TearDown goes back before tmp_
   is destroyed. */
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        /* Saved before the chdir, because afterwards getcwd would give the temporary directory. */
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir(old_cwd_) != 0)
            ADD_FAILURE() << "cannot return to " << old_cwd_;
    }
    static void put(const std::string &name, const std::string &bytes)
    {
        hxtest::write_file(name, bytes);
    }
    static std::string get(const std::string &name) { return hxtest::read_text(name); }
    hxtest::TempDir tmp_;
    std::string dir_;
    char old_cwd_[4096];
};

#endif
