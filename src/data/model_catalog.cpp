/*
 * Turns a compile-time table of models into records with full download addresses. The table holds
 * only the parts of an address, and the host is joined to them on each call, so one table serves
 * any host. The result keeps the table's order and owns its strings, so it does not depend on the
 * host argument after the call.
 */
#include "data/model_catalog.hpp"

#include "base/base_address.hpp"

namespace zentaro {

namespace {

// The views point at string literals, which live as long as the program. Entries are filled by
// position and all fields have one type, so two swapped values would still compile. The id is also
// the key by which the record store carries a model's download state over to a new catalog:
// changing an id drops that state.
struct Entry {
  std::string_view id, name, description, size, owner, repository, file;
};

// Every name and description dash is an em dash.
constexpr Entry kCatalog[] = {
    {"llama-3.2-1b", "ZentaroGPT \u2014 Llama 3.2 Ultra-Lite",
     "Why to use: Works on any machine. Meta's 1B model loads in seconds and runs on hardware with minimal "
     "resources \u2014 perfect for older laptops or when you need instant responses.",
     "0.8 GB", "unsloth", "Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q4_K_M.gguf"},
    {"zentarogpt", "ZentaroGPT \u2014 Qwen 2.5 1.5B",
     "Why to use: The perfect everyday model. Lightning-fast responses, tiny download, and surprisingly smart for "
     "Q&A, writing, and general chat. Best starting point for any new user.",
     "1.0 GB", "Qwen", "Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf"},
    {"llama-3.2-3b", "ZentaroGPT \u2014 Llama 3.2 Balanced",
     "Why to use: Smart and portable. Meta's 3B model punches above its weight for creative writing, reading "
     "comprehension, and summarization while staying fast and lightweight.",
     "2.0 GB", "unsloth", "Llama-3.2-3B-Instruct-GGUF", "Llama-3.2-3B-Instruct-Q4_K_M.gguf"},
    {"llama-3.1-8b", "ZentaroGPT \u2014 Llama 3.1 Powerhouse",
     "Why to use: Rich knowledge, natural conversations. Meta's flagship 8B model has broad world knowledge and "
     "excels at storytelling, roleplay, and detailed explanations. Best for mid-to-high tier GPUs.",
     "4.9 GB", "unsloth", "Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"},
    {"gemma-2-2b", "ZentaroGPT \u2014 Gemma 2 Smart Compact",
     "Why to use: Google's secret weapon. At just 2B parameters, Gemma 2 delivers reasoning quality close to 7B "
     "models \u2014 the best intelligence-per-GB ratio in the lineup.",
     "1.6 GB", "unsloth", "gemma-2-2b-it-GGUF", "gemma-2-2b-it-Q4_K_M.gguf"},
    {"phi-3.5-mini", "ZentaroGPT \u2014 Phi 3.5 Logic Master",
     "Why to use: Built for brains over brawn. Microsoft's Phi 3.5 Mini (3.8B) dominates reasoning benchmarks for "
     "its size \u2014 ideal for coding questions, scientific topics, and logical analysis.",
     "2.4 GB", "bartowski", "Phi-3.5-mini-instruct-GGUF", "Phi-3.5-mini-instruct-Q4_K_M.gguf"},
    {"qwen2.5-coder-1.5b", "ZentaroGPT \u2014 Coder Lite",
     "Why to use: Your fast offline coding buddy. Writes, explains, and debugs code across dozens of languages in "
     "seconds. Tiny size means instant load \u2014 perfect for quick code questions.",
     "1.0 GB", "Qwen", "Qwen2.5-Coder-1.5B-Instruct-GGUF", "qwen2.5-coder-1.5b-instruct-q4_k_m.gguf"},
    {"qwen2.5-coder-7b", "ZentaroGPT \u2014 Coder Pro",
     "Why to use: Senior developer in your pocket. The 7B Coder model handles full project refactoring, complex "
     "multi-file logic, and in-depth code review \u2014 all offline. Requires 6GB+ VRAM.",
     "4.3 GB", "Qwen", "Qwen2.5-Coder-7B-Instruct-GGUF", "qwen2.5-coder-7b-instruct-q4_k_m.gguf"},
    {"tinyllama-1.1b", "ZentaroGPT \u2014 TinyLlama Speed Demon",
     "Why to use: The fastest model in the fleet. TinyLlama 1.1B fits on virtually any device, loads instantly, and "
     "generates replies with near-zero latency \u2014 perfect for rapid-fire chatting.",
     "0.7 GB", "TinyLlama", "TinyLlama-1.1B-Chat-v1.0", "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf"},
};

}  // namespace

// Builds a fresh vector each time; a change to the returned records does not reach the table or
// later calls.
std::vector<ModelInfo> model_catalog(std::string_view model_host) {
  std::vector<ModelInfo> out;
  out.reserve(std::size(kCatalog));
  for (const auto& e : kCatalog) {
    // Normalised anew for each entry because the appends below extend this same string.
    std::string url = base_address(model_host);
    // Owner "o", repository "r" and file "f.gguf" give the path "/o/r/resolve/main/f.gguf" after
    // the host. The parts are joined as they stand, without escaping, so table entries must
    // already be valid in an address.
    url.append("/").append(e.owner).append("/").append(e.repository);
    url.append("/resolve/main/").append(e.file);
    // The views are copied into strings here, in the field order of ModelInfo.
    out.push_back({std::string(e.id), std::string(e.name), std::string(e.description), std::string(e.size),
                   std::move(url)});
  }
  return out;
}

}  // namespace zentaro
