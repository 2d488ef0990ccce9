#include "embeddings/embedding_model.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <numeric>
#include <string>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include "base/cores.hpp"
#include "onnxruntime_c_api.h"

namespace zentaro {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("cannot read " + file.string());
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one file in `dir` whose name ends with `suffix`, if exactly one does.
std::optional<fs::path> only_file_ending(const fs::path& dir, std::string_view suffix) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

// The runtime, opened once per process and kept: its environment is shared by
// every session.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
};

Result<const Runtime*> open_runtime(const fs::path& library) {
  static std::mutex mutex;
  static Runtime runtime;
  std::lock_guard lock(mutex);
  if (runtime.env) return &runtime;

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return make_error(std::string("cannot open the ONNX Runtime library: ") + dlerror());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    dlclose(handle);
    return make_error("the ONNX Runtime library has no OrtGetApiBase");
  }
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (!api) {
    const std::string have = base->GetVersionString();
    dlclose(handle);
    return make_error("ONNX Runtime " + have + " is older than the API version " + std::to_string(ORT_API_VERSION) +
                      " this program needs");
  }
  OrtEnv* env = nullptr;
  if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "zentarogpt", &env)) {
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return make_error("cannot create the ONNX Runtime environment: " + message);
  }
  runtime = Runtime{api, env, base->GetVersionString()};
  return &runtime;  // the library stays open for the rest of the run
}

}  // namespace

Result<EmbeddingModelFiles> find_embedding_model_files(const fs::path& dir) {
  std::error_code ec;
  EmbeddingModelFiles files;
  if (fs::is_regular_file(dir / "onnx" / "model_quantized.onnx", ec)) {
    files.model = dir / "onnx" / "model_quantized.onnx";
  } else if (auto only = only_file_ending(dir, ".onnx")) {
    files.model = *only;
  } else {
    return make_error("no ONNX model file in " + dir.string());
  }
  if (fs::is_regular_file(dir / "tokenizer.json", ec)) {
    files.tokenizer = dir / "tokenizer.json";
  } else if (auto only = only_file_ending(dir, "tokenizer.json")) {
    files.tokenizer = *only;
  } else {
    return make_error("no tokenizer.json in " + dir.string());
  }
  if (fs::is_regular_file(dir / "tokenizer_config.json", ec)) files.tokenizer_config = dir / "tokenizer_config.json";
  return files;
}

std::size_t embedding_max_length(const std::optional<fs::path>& tokenizer_config) {
  if (!tokenizer_config) return kEmbeddingMaxTokens;
  auto text = read_file(*tokenizer_config);
  if (!text) return kEmbeddingMaxTokens;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("model_max_length") || !doc["model_max_length"].is_number()) {
    return kEmbeddingMaxTokens;
  }
  const double value = doc["model_max_length"].get<double>();
  if (!(value >= 2) || value >= static_cast<double>(kEmbeddingMaxTokens)) return kEmbeddingMaxTokens;
  return static_cast<std::size_t>(value);
}

struct EmbeddingModel::Session {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  std::vector<std::string> input_names;
  std::string output_name;

  ~Session() {
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
  }

  // The status's message, releasing it; empty for success.
  std::string take(OrtStatus* status) const {
    if (!status) return {};
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return message.empty() ? "ONNX Runtime error" : message;
  }
};

struct EmbeddingModel::Workers {
  explicit Workers(std::size_t count) : pool(count) {}
  ~Workers() { pool.join(); }
  asio::thread_pool pool;
};

Result<std::shared_ptr<EmbeddingModel>> EmbeddingModel::load(const EmbeddingModelFiles& files,
                                                             const fs::path& runtime_library, std::size_t threads) {
  auto tokenizer_text = read_file(files.tokenizer);
  if (!tokenizer_text) return make_error(tokenizer_text.error());
  auto tokenizer = WordPieceTokenizer::from_json(*tokenizer_text, embedding_max_length(files.tokenizer_config));
  if (!tokenizer) return make_error(tokenizer.error());

  auto runtime = open_runtime(runtime_library);
  if (!runtime) return make_error(runtime.error());
  const OrtApi* api = (*runtime)->api;

  auto session = std::make_unique<Session>();
  session->api = api;
  OrtSessionOptions* options = nullptr;
  if (auto e = session->take(api->CreateSessionOptions(&options)); !e.empty()) return make_error(e);
  std::string error = session->take(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  // One thread per run: a run of one text uses several threads poorly (a
  // chunk's matrices are small), so texts run side by side instead. The
  // runtime then keeps no threads of its own spinning between runs.
  if (error.empty()) error = session->take(api->SetIntraOpNumThreads(options, 1));
  if (error.empty()) error = session->take(api->SetInterOpNumThreads(options, 1));
  if (error.empty()) {
    error = session->take(api->CreateSession((*runtime)->env, files.model.c_str(), options, &session->session));
  }
  api->ReleaseSessionOptions(options);
  if (!error.empty()) return make_error("cannot load " + files.model.filename().string() + ": " + error);
  if (auto e = session->take(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &session->memory));
      !e.empty()) {
    return make_error(e);
  }

  OrtAllocator* allocator = nullptr;
  if (auto e = session->take(api->GetAllocatorWithDefaultOptions(&allocator)); !e.empty()) return make_error(e);
  std::size_t inputs = 0;
  if (auto e = session->take(api->SessionGetInputCount(session->session, &inputs)); !e.empty()) return make_error(e);
  for (std::size_t i = 0; i < inputs; ++i) {
    char* name = nullptr;
    if (auto e = session->take(api->SessionGetInputName(session->session, i, allocator, &name)); !e.empty()) {
      return make_error(e);
    }
    session->input_names.emplace_back(name);
    session->take(api->AllocatorFree(allocator, name));
  }
  for (const auto& name : session->input_names) {
    if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids") {
      return make_error("the embedding model asks for an unknown input " + name);
    }
  }
  char* output = nullptr;
  if (auto e = session->take(api->SessionGetOutputName(session->session, 0, allocator, &output)); !e.empty()) {
    return make_error(e);
  }
  session->output_name = output;
  session->take(api->AllocatorFree(allocator, output));

  if (threads == 0) threads = std::min<std::size_t>(physical_core_count().value_or(2), kMaxEmbeddingThreads);
  return std::shared_ptr<EmbeddingModel>(
      new EmbeddingModel(std::move(tokenizer).value(), std::move(session), std::max<std::size_t>(threads, 1)));
}

EmbeddingModel::EmbeddingModel(WordPieceTokenizer tokenizer, std::unique_ptr<Session> session, std::size_t threads)
    : tokenizer_(std::move(tokenizer)),
      session_(std::move(session)),
      threads_(threads),
      workers_(std::make_unique<Workers>(threads)) {}

EmbeddingModel::~EmbeddingModel() = default;

Result<std::vector<float>> EmbeddingModel::embed(std::string_view text) const {
  return embed_ids(tokenizer_.encode(text));
}

std::vector<Result<std::vector<float>>> EmbeddingModel::embed_many(const std::vector<std::string>& texts) const {
  const std::size_t n = texts.size();
  std::vector<std::vector<std::int64_t>> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = tokenizer_.encode(texts[i]);
  // The longest first, so that no thread is left with a long one at the end.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a].size() > ids[b].size(); });

  // Each thread of the model takes the next text until none is left; calls
  // made while others run share the threads, the earlier call's texts first.
  std::vector<Result<std::vector<float>>> out(n, Result<std::vector<float>>(make_error("not embedded")));
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(threads_, n);
  std::latch done(static_cast<std::ptrdiff_t>(workers));
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(workers_->pool, [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) {
        const std::size_t i = order[k];
        try {
          out[i] = embed_ids(ids[i]);
        } catch (const std::exception& e) {
          out[i] = make_error(e.what());
        }
      }
      done.count_down();
    });
  }
  done.wait();
  return out;
}

Result<std::vector<float>> EmbeddingModel::embed_ids(const std::vector<std::int64_t>& ids) const {
  const OrtApi* api = session_->api;
  const std::size_t count = ids.size();
  std::vector<std::int64_t> input_ids = ids;
  std::vector<std::int64_t> mask(count, 1);
  std::vector<std::int64_t> types(count, 0);
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(count)};

  std::vector<OrtValue*> values;
  std::vector<const char*> names;
  auto release = [&] {
    for (OrtValue* v : values) api->ReleaseValue(v);
  };
  for (const auto& name : session_->input_names) {
    std::vector<std::int64_t>& data = name == "input_ids" ? input_ids : name == "attention_mask" ? mask : types;
    OrtValue* value = nullptr;
    auto e = session_->take(api->CreateTensorWithDataAsOrtValue(session_->memory, data.data(),
                                                                data.size() * sizeof(std::int64_t), shape, 2,
                                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    if (!e.empty()) {
      release();
      return make_error(e);
    }
    values.push_back(value);
    names.push_back(name.c_str());
  }

  OrtValue* output = nullptr;
  const char* output_name = session_->output_name.c_str();
  auto e = session_->take(api->Run(session_->session, nullptr, names.data(), values.data(), values.size(),
                                   &output_name, 1, &output));
  release();
  if (!e.empty()) return make_error(e);

  std::vector<float> result;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  std::size_t dims_count = 0;
  std::int64_t dims[3] = {0, 0, 0};
  float* data = nullptr;
  e = session_->take(api->GetTensorTypeAndShape(output, &info));
  if (e.empty()) e = session_->take(api->GetDimensionsCount(info, &dims_count));
  if (e.empty() && dims_count == 3) e = session_->take(api->GetDimensions(info, dims, 3));
  if (info) api->ReleaseTensorTypeAndShapeInfo(info);
  if (e.empty() && (dims_count != 3 || dims[0] != 1 || dims[1] != static_cast<std::int64_t>(count) ||
                    dims[2] != static_cast<std::int64_t>(kEmbeddingDimensions))) {
    e = "the embedding model gave token vectors of an unexpected shape";
  }
  if (e.empty()) e = session_->take(api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
  if (e.empty()) result = mean_pool_normalised(data, count, kEmbeddingDimensions, mask);
  api->ReleaseValue(output);
  if (!e.empty()) return make_error(e);
  return result;
}

std::vector<float> mean_pool_normalised(const float* tokens, std::size_t count, std::size_t dims,
                                        const std::vector<std::int64_t>& mask) {
  std::vector<double> sum(dims, 0.0);
  double weight = 0;
  for (std::size_t t = 0; t < count; ++t) {
    if (!mask[t]) continue;
    weight += 1;
    for (std::size_t d = 0; d < dims; ++d) sum[d] += tokens[t * dims + d];
  }
  weight = std::max(weight, 1e-9);
  double norm = 0;
  for (double& v : sum) {
    v /= weight;
    norm += v * v;
  }
  norm = std::max(std::sqrt(norm), 1e-12);
  std::vector<float> out(dims);
  for (std::size_t d = 0; d < dims; ++d) out[d] = static_cast<float>(sum[d] / norm);
  return out;
}

}  // namespace zentaro
