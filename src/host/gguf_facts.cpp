#include "host/gguf_facts.hpp"

#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/text.hpp"

namespace zentaro {

namespace fs = std::filesystem;

namespace {

// ggml reports why a file was not read through its log; the first error line
// of one read (the cause; later ones follow from it) is kept, under a lock,
// as ggml's log hook is global.
std::mutex read_mutex;
std::string last_error;

void keep_error(enum ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !text) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // "gguf_init_from_file_impl: reason" -> "reason"
  if (auto colon = line.find(": "); colon != std::string::npos && line.substr(0, colon).find(' ') == std::string::npos)
    line.erase(0, colon + 2);
  if (!line.empty() && last_error.empty()) last_error = line;
}

struct GgufFile {
  gguf_context* ctx = nullptr;
  ~GgufFile() {
    if (ctx) gguf_free(ctx);
  }
};

std::string text_of(const gguf_context* ctx, const char* key) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return {};
  return gguf_get_val_str(ctx, id);
}

std::optional<std::uint64_t> number_of(const gguf_context* ctx, const std::string& key) {
  const int64_t id = gguf_find_key(ctx, key.c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_UINT64: return gguf_get_val_u64(ctx, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(ctx, id) < 0 ? std::nullopt : std::optional<std::uint64_t>(gguf_get_val_i8(ctx, id));
    case GGUF_TYPE_INT16: return gguf_get_val_i16(ctx, id) < 0 ? std::nullopt : std::optional<std::uint64_t>(gguf_get_val_i16(ctx, id));
    case GGUF_TYPE_INT32: return gguf_get_val_i32(ctx, id) < 0 ? std::nullopt : std::optional<std::uint64_t>(gguf_get_val_i32(ctx, id));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(ctx, id) < 0 ? std::nullopt : std::optional<std::uint64_t>(gguf_get_val_i64(ctx, id));
    default: return std::nullopt;
  }
}

}  // namespace

std::string parameter_label(std::uint64_t parameters) {
  struct Unit {
    double size;
    const char* suffix;
  } units[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
  for (const auto& u : units) {
    const double n = static_cast<double>(parameters) / u.size;
    if (n < 1) continue;
    char text[32];
    // Three figures at most: 135M, 1.7B, 7B, 70B.
    if (n >= 10 || std::fabs(n - std::round(n)) < 0.05) std::snprintf(text, sizeof text, "%.0f%s", n, u.suffix);
    else std::snprintf(text, sizeof text, "%.1f%s", n, u.suffix);
    return text;
  }
  return std::to_string(parameters);
}

std::string_view file_type_name(std::uint32_t file_type) {
  switch (file_type) {
    case 0: return "F32";
    case 1: return "F16";
    case 2: return "Q4_0";
    case 3: return "Q4_1";
    case 7: return "Q8_0";
    case 8: return "Q5_0";
    case 9: return "Q5_1";
    case 10: return "Q2_K";
    case 11: return "Q3_K_S";
    case 12: return "Q3_K_M";
    case 13: return "Q3_K_L";
    case 14: return "Q4_K_S";
    case 15: return "Q4_K_M";
    case 16: return "Q5_K_S";
    case 17: return "Q5_K_M";
    case 18: return "Q6_K";
    case 19: return "IQ2_XXS";
    case 20: return "IQ2_XS";
    case 21: return "Q2_K_S";
    case 22: return "IQ3_XS";
    case 23: return "IQ3_XXS";
    case 24: return "IQ1_S";
    case 25: return "IQ4_NL";
    case 26: return "IQ3_S";
    case 27: return "IQ3_M";
    case 28: return "IQ2_S";
    case 29: return "IQ2_M";
    case 30: return "IQ4_XS";
    case 31: return "IQ1_M";
    case 32: return "BF16";
    case 36: return "TQ1_0";
    case 37: return "TQ2_0";
    case 38: return "MXFP4_MOE";
    case 39: return "NVFP4";
    case 40: return "Q1_0";
    case 41: return "Q2_0";
    default: return {};
  }
}

Result<GgufFacts> read_gguf_facts(const fs::path& file, const std::set<std::string>& known_architectures) {
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(file, ec);
  if (ec) return make_error("it cannot be read: " + ec.message());

  GgufFile gguf;
  std::string reason;
  {
    std::lock_guard lock(read_mutex);
    last_error.clear();
    ggml_log_set(keep_error, nullptr);
    gguf.ctx = gguf_init_from_file(file.c_str(), {.no_alloc = true, .ctx = nullptr});
    ggml_log_set(nullptr, nullptr);
    reason = last_error;
  }
  if (!gguf.ctx) {
    if (reason.empty()) reason = "the GGUF reader could not read it";
    return make_error("it is not a GGUF model file the inference server can read (" + reason + ")");
  }
  const gguf_context* ctx = gguf.ctx;

  GgufFacts facts;
  facts.file_size = file_size;
  // Every tensor's data must lie inside the file.
  std::uint64_t data_end = 0;
  for (int64_t t = 0; t < gguf_get_n_tensors(ctx); ++t) {
    data_end = std::max<std::uint64_t>(data_end, gguf_get_tensor_offset(ctx, t) + gguf_get_tensor_size(ctx, t));
    const int64_t* ne = gguf_get_tensor_ne(ctx, t);
    std::uint64_t elements = 1;
    for (int d = 0; d < GGML_MAX_DIMS; ++d) elements *= static_cast<std::uint64_t>(ne[d]);
    facts.parameters += elements;
  }
  if (gguf_get_n_tensors(ctx) == 0) return make_error("it holds no tensors");
  data_end += gguf_get_data_offset(ctx);
  if (data_end > file_size)
    return make_error("it is cut short: its tensor data runs to byte " + std::to_string(data_end) + ", past its end at " +
                      std::to_string(file_size));

  facts.architecture = text_of(ctx, "general.architecture");
  if (facts.architecture.empty()) return make_error("it names no architecture");
  if (!known_architectures.contains(facts.architecture))
    return make_error("its architecture \"" + facts.architecture + "\" is not one this inference server knows");
  facts.name = text_of(ctx, "general.name");
  if (facts.name.empty()) {
    facts.name = to_valid_utf8(file.filename().native());
    if (facts.name.size() > 5 && facts.name.ends_with(".gguf")) facts.name.resize(facts.name.size() - 5);
  }
  facts.size_label = text_of(ctx, "general.size_label");
  if (facts.size_label.empty()) facts.size_label = parameter_label(facts.parameters);
  if (auto type = number_of(ctx, "general.file_type")) facts.quantization = file_type_name(static_cast<std::uint32_t>(*type));
  facts.context_length = number_of(ctx, facts.architecture + ".context_length").value_or(0);
  facts.has_chat_template = gguf_find_key(ctx, "tokenizer.chat_template") >= 0;
  return facts;
}

}  // namespace zentaro
