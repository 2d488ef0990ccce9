// Where the remote server's API key is kept. The keyring case runs against a
// real Secret Service: gnome-keyring on a session bus of the test's own (see
// CMakeLists); without one the key goes to a file only its user may read.

#include "host/api_key_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

namespace fs = std::filesystem;

class ApiKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zentaro-keys-" + std::to_string(getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / "remote-server-key"; }
  fs::path dir;
};

TEST_F(ApiKeyStoreTest, WithoutAKeyringTheKeyIsAFileOnlyItsUserMayRead) {
  ApiKeyStore store(file(), /*use_keyring=*/false);
  EXPECT_FALSE(store.read_blocking().value().has_value());
  auto placed = store.write_blocking("sk-first");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, KeyPlace::file);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.write_blocking("sk-second").ok());  // replaced whole, still private
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = store.read_blocking();
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->key, "sk-second");
  EXPECT_EQ((*read)->place, KeyPlace::file);
  ASSERT_TRUE(store.clear_blocking().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(store.read_blocking().value().has_value());
  EXPECT_TRUE(store.clear_blocking().ok()) << "clearing nothing is fine";
}

TEST_F(ApiKeyStoreTest, AnsweringKeyringHoldsTheKeyAndNoFileIsLeft) {
  if (!std::getenv("ZENTARO_TEST_KEYRING")) GTEST_SKIP() << "no keyring of the test's own on this bus";
  ApiKeyStore store(file());
  std::ofstream(file()) << "sk-from-before";  // a key kept in the file before a keyring answered
  auto placed = store.write_blocking("sk-in-the-keyring");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, KeyPlace::keyring);
  EXPECT_FALSE(fs::exists(file())) << "the key is kept in one place";
  auto read = ApiKeyStore(file()).read_blocking();  // as the next start reads it
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->key, "sk-in-the-keyring");
  EXPECT_EQ((*read)->place, KeyPlace::keyring);
  ASSERT_TRUE(store.clear_blocking().ok());
  EXPECT_FALSE(store.read_blocking().value().has_value());
}

}  // namespace
}  // namespace zentaro
