// Model files read with ggml's GGUF reader: a real small instruct model, the
// tiny test model, and copies of it spoiled in the ways files are.

#include "host/gguf_facts.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/isolated_core.hpp"

namespace zentaro {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  // Binary mode keeps the bytes as they are; the empty braces below stand for the end-of-stream
  // iterator.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(GgufFacts, ARealModelSaysWhatItIs) {
  auto facts = read_gguf_facts(SMALL_TEST_MODEL, server_architectures());
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->name, "Smollm2 135M 8k Lc100K Mix1 Ep2");
  EXPECT_EQ(facts->architecture, "llama");
  EXPECT_EQ(facts->size_label, "135M");
  EXPECT_EQ(facts->parameters, 134515008u);
  EXPECT_EQ(facts->quantization, "Q4_1");
  EXPECT_EQ(facts->context_length, 8192u);
  EXPECT_EQ(facts->file_size, fs::file_size(SMALL_TEST_MODEL));
  EXPECT_TRUE(facts->has_chat_template);
}

TEST(GgufFacts, SpoiledFilesAreRefusedWithTheirReason) {
  const fs::path dir = testing::fresh_temp_dir("gguf");
  const std::string tiny = read_all(TINY_TEST_MODEL);
  // Large enough for the two edits below: overwriting byte 4, and cutting 100 bytes from the end,
  // which leaves the header whole and the tensor data short.
  ASSERT_GT(tiny.size(), 4096u);
  std::string newer = tiny;
  newer[4] = 99;  // the version, little-endian, after the magic
  struct Case {
    // A reason that ends in "(" is checked up to where the reader's own detail begins; the version
    // case goes on into it.
    std::string name, bytes, reason;
  } cases[] = {
      {"notes.gguf", "These are my notes, not a model.", "it is not a GGUF model file the inference server can read ("},
      {"empty.gguf", "", "it is not a GGUF model file the inference server can read ("},
      {"newer.gguf", newer, "it is not a GGUF model file the inference server can read (this GGUF file is version 99"},
      {"cut.gguf", tiny.substr(0, tiny.size() - 100), "it is cut short: its tensor data runs to byte "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / c.name, c.bytes);
    auto facts = read_gguf_facts(dir / c.name, server_architectures());
    ASSERT_FALSE(facts.ok());
    EXPECT_TRUE(facts.error().starts_with(c.reason)) << facts.error();
  }
  // A file this server's build could not run.
  auto unknown = read_gguf_facts(TINY_TEST_MODEL, {"gemma", "qwen2"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "its architecture \"llama\" is not one this inference server knows");
  fs::remove_all(dir);
}

TEST(GgufFacts, ParameterCountsAsSizeLabels) {
  // Below ten one decimal is kept and a zero dropped, from ten up the number is rounded to a whole
  // one: 7241732096 is "7.2B", 8030261248 is "8B", 70553706496 is "71B". Under a thousand the
  // count stands as it is.
  struct Case {
    std::uint64_t parameters;
    std::string label;
  } cases[] = {{134515008, "135M"}, {1711376384, "1.7B"}, {7241732096, "7.2B"}, {8030261248, "8B"},
               {70553706496, "71B"}, {999, "999"}, {4000, "4K"}};
  for (const auto& c : cases) EXPECT_EQ(parameter_label(c.parameters), c.label) << c.parameters;
  EXPECT_EQ(file_type_name(15), "Q4_K_M");
  EXPECT_EQ(file_type_name(3), "Q4_1");
  // A number without a known name gives the empty text, not a failure.
  EXPECT_EQ(file_type_name(4), "");
}

}  // namespace
}  // namespace zentaro
