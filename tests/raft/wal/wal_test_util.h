// Shared helpers of the Raft WAL tests: a private temporary directory per
// test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/fault_fs.h"
#include "util/fs.h"

namespace quorvane::raft::wal::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::temp_directory_path() /
           ("qv_raft_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string path(const std::string& name) const { return (root / name).string(); }
  std::string read(const std::string& name) const {
    auto c = util::read_file(*util::default_file_system(), path(name));
    return c ? *c : std::string("<missing>");
  }
  void write(const std::string& name, const std::string& data) const {
    auto f = util::default_file_system()->new_writable_file(path(name));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append(data));
    ASSERT_TRUE((*f)->close());
  }

  std::filesystem::path root;
  std::shared_ptr<util::FaultFileSystem> fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
};

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace quorvane::raft::wal::testing
