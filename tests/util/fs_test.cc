#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/fs.h"

namespace quorvane::util {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("qv_fs_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(fs->create_dirs(dir.string()));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::shared_ptr<FileSystem> fs = default_file_system();
  std::filesystem::path dir;
};

TEST_F(FsTest, WriteAppendReadBack) {
  {
    auto f = fs->new_writable_file(path("a"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("hello "));
    ASSERT_TRUE((*f)->append(std::string(100000, 'x')));
    EXPECT_EQ((*f)->size(), 100006u);
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->close());
  }
  {
    auto f = fs->new_appendable_file(path("a"));
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->size(), 100006u);
    ASSERT_TRUE((*f)->append("!"));
    ASSERT_TRUE((*f)->close());
  }
  auto content = read_file(*fs, path("a"));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 100007u);
  EXPECT_EQ(content->substr(0, 6), "hello ");
  EXPECT_EQ(content->back(), '!');

  auto r = fs->new_random_access_file(path("a"));
  ASSERT_TRUE(r);
  char scratch[16];
  auto tail = (*r)->read_at(100003, 16, scratch);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "xxx!") << "a read past the end is short, not an error";
}

TEST_F(FsTest, MissingFilesAreNotFound) {
  auto r = fs->new_random_access_file(path("missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_not_found(r.error()));
  auto e = fs->exists(path("missing"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
}

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  ASSERT_TRUE(atomic_write_file(*fs, path("CURRENT"), "one"));
  ASSERT_TRUE(atomic_write_file(*fs, path("CURRENT"), "two"));
  EXPECT_EQ(read_file(*fs, path("CURRENT")).value(), "two");
  auto names = fs->list_dir(dir.string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"CURRENT"});
}

TEST_F(FsTest, LockIsExclusive) {
  auto first = fs->lock_file(path("LOCK"));
  ASSERT_TRUE(first);
  auto second = fs->lock_file(path("LOCK"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::operation_would_block);
  first->reset();
  EXPECT_TRUE(fs->lock_file(path("LOCK")));
}

TEST(FsPaths, ParentDir) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("c"), ".");
  EXPECT_EQ(parent_dir("/c"), "/");
}

}  // namespace
}  // namespace quorvane::util
