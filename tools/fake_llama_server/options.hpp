// Command-line options of fake-llama-server; the same options the real
// llama-server gets from our supervisor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

struct Options {
    std::string model;
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    long long ctx_size = 4096;
    long long batch_size = 512;
    std::optional<std::string> chat_template;
    bool no_jinja = false;
    bool jinja = false;  // the model file's own chat template
    long long threads = 4;
    long long n_gpu_layers = 0;
};

// Parses argv[1..]. Returns false and sets `problem` for an unknown option,
// a missing or invalid value, a stray argument or a missing --model.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& problem);

}  // namespace fake_llama
