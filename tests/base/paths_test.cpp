#include "base/paths.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/isolated_core.hpp"

namespace zentaro {
namespace {

TEST(SafeFileName, KeepsOrdinaryNamesAndDefusesTheRest) {
  const std::string long_stem(300, 'a');
  const std::string long_accents = std::string(195, 'x') + "é.png";  // 201 bytes; é straddles the cut
  const struct {
    std::string wanted, want;
  } cases[] = {
      {"Manual_Diagram.png", "Manual_Diagram.png"},
      {"Grüße 2026.png", "Grüße 2026.png"},
      {"../../.bashrc.png", ".._.._.bashrc.png"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\nb\tc\x7f.png", "a_b_c_.png"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {long_stem + ".png", std::string(196, 'a') + ".png"},
      {long_accents, std::string(195, 'x') + ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.wanted), c.want) << c.wanted;
}

TEST(FreeFilePath, NeverNamesAFileThatExists) {
  const auto folder = testing::fresh_temp_dir("free-path");
  const auto take = [&](std::string_view wanted) {
    const auto path = free_file_path(folder, wanted);
    std::ofstream(path) << "x";
    return path.filename().string();
  };
  EXPECT_EQ(take("Manual_Diagram.png"), "Manual_Diagram.png");
  EXPECT_EQ(take("Manual_Diagram.png"), "Manual_Diagram (1).png");
  EXPECT_EQ(take("Manual_Diagram.png"), "Manual_Diagram (2).png");
  EXPECT_EQ(take("notes"), "notes");
  EXPECT_EQ(take("notes"), "notes (1)");
  EXPECT_EQ(take(".hidden"), ".hidden");
  EXPECT_EQ(take(".hidden"), ".hidden (1)");
  // A dangling link counts as taken: writing through it would land elsewhere.
  std::filesystem::create_symlink(folder / "gone", folder / "link.png");
  EXPECT_EQ(take("link.png"), "link (1).png");
}

// An installed program (PREFIX/bin) finds its own files in PREFIX/libexec/zentarogpt
// or PREFIX/lib/zentarogpt; a program in the build folder finds them beside itself.
TEST(PrivateFilesDir, PrefersTheInstalledPlaceThenBesideTheExecutable) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::vector<std::string> files;  // made under the prefix
    std::string want;                // relative to the prefix
  } cases[] = {
      {"installed", {"libexec/zentarogpt/llama-server"}, "libexec/zentarogpt"},
      {"build folder", {"bin/llama-server"}, "bin"},
      {"an unrelated server beside an installed one", {"bin/llama-server", "libexec/zentarogpt/llama-server"},
       "libexec/zentarogpt"},
      {"neither: beside, where the failure names it", {}, "bin"},
      {"the folder alone is not enough", {"libexec/zentarogpt/other"}, "bin"},
      {"another program's folder", {"libexec/other/llama-server"}, "bin"},
  };
  for (const auto& c : cases) {
    const auto prefix = testing::fresh_temp_dir("private-files");
    fs::create_directories(prefix / "bin");
    for (const auto& file : c.files) {
      fs::create_directories((prefix / file).parent_path());
      std::ofstream(prefix / file) << "x";
    }
    EXPECT_EQ(private_files_dir(prefix / "bin", "libexec", "llama-server"), prefix / c.want) << c.what;
  }
  const auto prefix = testing::fresh_temp_dir("private-files");
  fs::create_directories(prefix / "lib/zentarogpt");
  std::ofstream(prefix / "lib/zentarogpt/libonnxruntime.so") << "x";
  EXPECT_EQ(private_files_dir(prefix / "bin", "lib", "libonnxruntime.so"), prefix / "lib/zentarogpt");
}

}  // namespace
}  // namespace zentaro
