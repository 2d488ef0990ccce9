#pragma once
// What a model file says about itself, read with ggml's own GGUF reader: its
// name, architecture, size, quantisation and trained context. A file the
// inference server could not run is refused with the reason.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zentaro {

struct GgufFacts {
  std::string name;          // general.name, else the file name without ".gguf"
  std::string architecture;  // general.architecture
  std::string size_label;    // general.size_label, else from the parameter count ("135M", "7.2B")
  std::uint64_t parameters = 0;      // the tensors' elements
  std::string quantization;          // from general.file_type ("Q4_1"); empty when absent
  std::uint64_t context_length = 0;  // <architecture>.context_length; 0 when absent
  std::uint64_t file_size = 0;
  bool has_chat_template = false;    // tokenizer.chat_template
  bool operator==(const GgufFacts&) const = default;
};

// The facts of `file`, or why it is refused: not a GGUF file, a version the
// reader refuses, tensor data running past the end, no architecture, or one
// outside `known_architectures`.
Result<GgufFacts> read_gguf_facts(const std::filesystem::path& file, const std::set<std::string>& known_architectures);

// "135M", "1.7B", "7B": a parameter count as a size label.
std::string parameter_label(std::uint64_t parameters);

// The quantisation llama.cpp's file type number names ("Q4_K_M"); empty when unknown.
std::string_view file_type_name(std::uint32_t file_type);

// The architectures the inference server placed beside the programs knows.
const std::set<std::string>& server_architectures();

}  // namespace zentaro
