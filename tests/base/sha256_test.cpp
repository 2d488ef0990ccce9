// SHA-256 as the downloads use it: the hash of bytes handed over in pieces of
// any size, on a thread of its own, equals the hash of the whole.

#include "base/sha256.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// Hashes everything in one update on the calling thread, which gives the pieced and file-fed tests
// below their reference value.
std::string whole_hash(const std::string& bytes) {
  Sha256 sum;
  sum.update(bytes);
  return sum.hex();
}

TEST(Sha256, KnownValues) {
  EXPECT_EQ(whole_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(whole_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesOfAnySizeOnTheHashingThreadGiveTheWholeFilesHash) {
  std::mt19937 random(7);
  // The odd 123 bytes keep the data from ending on a MiB boundary, and the fixed seed makes each
  // run hash the same bytes.
  std::string data(5 * 1024 * 1024 + 123, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  // Sizes in the third case straddle MiB marks: 1048575 + 2 ends one byte past the first, and
  // adding 1048573 and 7 goes from 2097150 to 2097157, across the second. The last case allows a
  // single waiting byte, less than nearly all its pieces.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until the data ends
    std::size_t max_waiting;
  } cases[] = {
      {"transfer chunks", {16384}, 8u << 20},
      {"one byte, then large", {1, 3u << 20}, 8u << 20},
      {"across piece ends", {1048575, 2, 1048573, 7}, 8u << 20},
      {"mixed, little room", {300, 70000, 1, 1 << 20, 5000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundSha256 sum(c.max_waiting);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      // Sizes are taken in rotation, and the last piece is cut to what remains.
      const std::size_t n = std::min(c.sizes[i % c.sizes.size()], data.size() - at);
      sum.update(std::string_view(data).substr(at, n));
      at += n;
    }
    EXPECT_EQ(sum.hex(), whole_hash(data));
    EXPECT_EQ(sum.hex(), whole_hash(data)) << "asked twice";
  }
}

TEST(Sha256, AContinuedFileHashesItsFirstBytesFromTheFile) {
  const auto file = std::filesystem::temp_directory_path() / ("zentaro-sha-" + std::to_string(getpid()));
  const std::string head(3 * 1024 * 1024 + 5, 'h'), tail = "and the rest";
  // The extra word after the head would change the hash if more than head.size() bytes were read.
  std::ofstream(file, std::ios::binary) << head << "ignored";
  BackgroundSha256 sum;
  ASSERT_TRUE(sum.update_from_file(file, head.size()).ok());
  sum.update(tail);
  EXPECT_EQ(sum.hex(), whole_hash(head + tail));
  EXPECT_FALSE(BackgroundSha256().update_from_file(file.string() + ".gone", 1).ok());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zentaro
