/*
 * Looks each argument up in two tables: flags, which only set a bool, and setters, which validate
 * the following argument as text. Both tables refer straight to the caller's Options, so values
 * land there while the loop runs, and a failure part way leaves the earlier ones changed.
 */
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace fake_llama {
namespace {

bool to_integer(const std::string& text, long long& value) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a leading minus but no plus sign or white space, and stops at the first
    // character that does not fit. Comparing end with last refuses "80x"; a number too big for
    // long long comes back as an error.
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& options, std::string& problem) {
    using Setter = std::function<bool(const std::string&)>;
    auto integer_into = [](long long& target, long long min) -> Setter {
        return [&target, min](const std::string& text) {
            long long value = 0;
            if (!to_integer(text, value) || value < min) return false;
            target = value;
            return true;
        };
    };
    // The port is an int in Options, so its setter writes to this wider local, which is copied
    // back only once the whole parse has succeeded.
    long long port = options.port;
    const std::map<std::string, Setter> setters = {
        {"--model",
         [&](const std::string& text) {
             options.model = text;
             return !text.empty();
         }},
        {"--host",
         [&](const std::string& text) {
             options.host = text;
             return !text.empty();
         }},
        {"--port",
         [&](const std::string& text) {
             long long value = 0;
             if (!to_integer(text, value) || value < 0 || value > 65535) return false;
             port = value;
             return true;
         }},
        {"--ctx-size", integer_into(options.ctx_size, 0)},
        {"--batch-size", integer_into(options.batch_size, 1)},
        {"--chat-template",
         [&](const std::string& text) {
             if (text != "chatml" && text != "gemma" && text != "phi3") return false;
             options.chat_template = text;
             return true;
         }},
        {"--threads", integer_into(options.threads, 1)},
        {"--n-gpu-layers", integer_into(options.n_gpu_layers, -1)},
    };

    // Options without a value.
    const std::map<std::string, bool*> flags = {{"--no-jinja", &options.no_jinja}, {"--jinja", &options.jinja}};

    bool have_model = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (const auto flag = flags.find(arg); flag != flags.end()) {
            *flag->second = true;
            continue;
        }
        const auto setter = setters.find(arg);
        if (setter == setters.end()) {
            problem = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
            return false;
        }
        // A known option name is not accepted as a value, so "--model --port" reports a missing
        // value. Other text with a dash still reaches the setter, which lets "--n-gpu-layers -1"
        // through.
        if (i + 1 >= args.size() || setters.count(args[i + 1]) != 0 || flags.count(args[i + 1]) != 0) {
            problem = "missing value for " + arg;
            return false;
        }
        const std::string& value = args[++i];
        if (!setter->second(value)) {
            problem = "invalid value for " + arg + ": \"" + value + "\"";
            return false;
        }
        // Set only after the setter accepted the value; a model already present in options on
        // entry does not count.
        if (arg == "--model") have_model = true;
    }
    if (!have_model) {
        problem = "missing required option --model";
        return false;
    }
    options.port = static_cast<int>(port);
    return true;
}

}  // namespace fake_llama
