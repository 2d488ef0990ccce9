#include "base/paths.hpp"

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace zentaro
