/*
 * SetUp makes a directory under the system temp path, named by the process id and a random number,
 * and changes into it. TearDown switches back to the earlier working directory, then deletes the
 * scratch one. The static helpers write and read whole files byte for byte.
 */
#pragma once

// A fresh working directory for a test, so relative paths such as config/printers.json land in it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::test {

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("vantrel-transport-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        // A test may strip the owner's rights from config; adding them back lets remove_all enter
        // it. Through ec, a missing config or a failed removal is ignored.
        std::filesystem::permissions(dir_ / "config", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    static void write_text(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // An unopenable file reads as an empty string.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;

private:
    std::filesystem::path previous_;
};

}  // namespace vantrel::test
