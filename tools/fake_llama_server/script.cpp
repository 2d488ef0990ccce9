#include "script.hpp"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fake_llama {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScriptError(where + ": " + what);
}

void require_object(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "expected an object");
}

void reject_unknown_keys(const json& object, const std::string& where,
                         std::initializer_list<const char*> known) {
    for (const auto& [key, unused] : object.items()) {
        (void)unused;
        bool found = false;
        for (const char* name : known) {
            if (key == name) {
                found = true;
                break;
            }
        }
        if (!found) fail(where, "unknown key \"" + key + "\"");
    }
}

std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

long long non_negative(const json& value, const std::string& where) {
    if (!value.is_number_integer()) fail(where, "expected a non-negative integer");
    if (value.is_number_unsigned()) {
        const auto v = value.get<unsigned long long>();
        if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            fail(where, "value too large");
        }
        return static_cast<long long>(v);
    }
    const auto v = value.get<long long>();
    if (v < 0) fail(where, "expected a non-negative integer");
    return v;
}

bool boolean(const json& value, const std::string& where) {
    if (!value.is_boolean()) fail(where, "expected true or false");
    return value.get<bool>();
}

std::string string(const json& value, const std::string& where) {
    if (!value.is_string()) fail(where, "expected a string");
    return value.get<std::string>();
}

// A chunk is either a string (its UTF-8 bytes) or an array of byte values,
// which lets a script cut inside a multi-byte UTF-8 sequence.
std::string chunk_bytes(const json& value, const std::string& where) {
    std::string bytes;
    if (value.is_string()) {
        bytes = value.get<std::string>();
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string at = where + "[" + std::to_string(i) + "]";
            const long long b = non_negative(value[i], at);
            if (b > 255) fail(at, "expected a byte value 0..255");
            bytes.push_back(static_cast<char>(static_cast<unsigned char>(b)));
        }
    } else {
        fail(where, "expected a string or an array of byte values");
    }
    if (bytes.empty()) fail(where, "chunks must not be empty");
    return bytes;
}

HealthPlan parse_health(const json& value, const std::string& where) {
    HealthPlan plan;
    if (value.is_string()) {
        const auto mode = value.get<std::string>();
        if (mode == "ok") {
            plan.mode = HealthPlan::Mode::Ok;
        } else if (mode == "never") {
            plan.mode = HealthPlan::Mode::Never;
        } else {
            fail(where, "expected \"ok\", \"never\" or {\"ok_after\": N}");
        }
        return plan;
    }
    if (!value.is_object()) fail(where, "expected \"ok\", \"never\" or {\"ok_after\": N}");
    reject_unknown_keys(value, where, {"ok_after"});
    if (!value.contains("ok_after")) fail(where, "missing \"ok_after\"");
    plan.mode = HealthPlan::Mode::OkAfterProbes;
    plan.probes = non_negative(value["ok_after"], join(where, "ok_after"));
    return plan;
}

ReplyMatch parse_match(const json& value, const std::string& where) {
    require_object(value, where);
    reject_unknown_keys(value, where, {"stream", "contains"});
    ReplyMatch match;
    if (value.contains("stream")) match.stream = boolean(value["stream"], join(where, "stream"));
    if (value.contains("contains")) {
        match.contains = string(value["contains"], join(where, "contains"));
    }
    return match;
}

Reply parse_reply(const json& value, const std::string& where) {
    require_object(value, where);
    reject_unknown_keys(value, where,
                        {"text", "pieces", "role_event", "finish_event", "chunks", "chunk_size",
                         "delay_ms", "pace_ms", "initial_delay_ms", "disconnect_after_chunks", "status",
                         "body", "content_type", "exit_process", "match"});
    Reply reply;

    const bool has_text = value.contains("text");
    if (has_text) reply.text = string(value["text"], join(where, "text"));
    if (value.contains("pieces")) {
        const auto at = join(where, "pieces");
        const json& pieces = value["pieces"];
        if (!pieces.is_array()) fail(at, "expected an array of strings");
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto piece_at = at + "[" + std::to_string(i) + "]";
            auto piece = string(pieces[i], piece_at);
            if (piece.empty()) fail(piece_at, "pieces must not be empty");
            joined += piece;
            reply.pieces.push_back(std::move(piece));
        }
        if (has_text && joined != reply.text) {
            fail(at, "the pieces do not concatenate to \"text\"");
        }
        reply.text = joined;
    } else {
        reply.pieces = split_into_words(reply.text);
    }

    if (value.contains("role_event")) {
        reply.role_event = boolean(value["role_event"], join(where, "role_event"));
    }
    if (value.contains("finish_event")) {
        reply.finish_event = boolean(value["finish_event"], join(where, "finish_event"));
    }

    if (value.contains("chunks") && value.contains("chunk_size")) {
        fail(where, "use either \"chunks\" or \"chunk_size\", not both");
    }
    if (value.contains("chunks")) {
        const auto at = join(where, "chunks");
        const json& chunks = value["chunks"];
        if (!chunks.is_array() || chunks.empty()) fail(at, "expected a non-empty array");
        std::vector<std::string> list;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            list.push_back(chunk_bytes(chunks[i], at + "[" + std::to_string(i) + "]"));
        }
        reply.chunks = std::move(list);
    }
    if (value.contains("chunk_size")) {
        const auto at = join(where, "chunk_size");
        const long long size = non_negative(value["chunk_size"], at);
        if (size == 0) fail(at, "expected a positive byte count");
        reply.chunk_size = static_cast<std::size_t>(size);
    }

    if (value.contains("delay_ms")) {
        const auto at = join(where, "delay_ms");
        const json& delay = value["delay_ms"];
        if (delay.is_array()) {
            for (std::size_t i = 0; i < delay.size(); ++i) {
                reply.delay_ms.push_back(non_negative(delay[i], at + "[" + std::to_string(i) + "]"));
            }
        } else if (delay.is_number_integer()) {
            reply.delay_applies_to_all = true;
            reply.delay_all_ms = non_negative(delay, at);
        } else {
            fail(at, "expected a non-negative integer or an array of them");
        }
    }
    if (value.contains("pace_ms")) {
        const auto at = join(where, "pace_ms");
        if (value.contains("delay_ms")) fail(where, "use either \"delay_ms\" or \"pace_ms\", not both");
        reply.pace_ms = non_negative(value["pace_ms"], at);
        if (reply.pace_ms == 0) fail(at, "expected a positive number of milliseconds");
    }
    if (value.contains("initial_delay_ms")) {
        reply.initial_delay_ms =
            non_negative(value["initial_delay_ms"], join(where, "initial_delay_ms"));
    }
    if (value.contains("disconnect_after_chunks")) {
        reply.disconnect_after_chunks = static_cast<std::size_t>(
            non_negative(value["disconnect_after_chunks"], join(where, "disconnect_after_chunks")));
    }

    if (value.contains("status")) {
        const auto at = join(where, "status");
        const long long status = non_negative(value["status"], at);
        if (status < 100 || status > 599) fail(at, "expected an HTTP status 100..599");
        reply.status = static_cast<int>(status);
    }
    if (value.contains("body")) {
        const json& body = value["body"];
        reply.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    if (value.contains("content_type")) {
        reply.content_type = string(value["content_type"], join(where, "content_type"));
    }
    if (value.contains("exit_process")) {
        const auto at = join(where, "exit_process");
        const long long code = non_negative(value["exit_process"], at);
        if (code > 255) fail(at, "expected an exit code 0..255");
        reply.exit_process = static_cast<int>(code);
    }
    if (value.contains("match")) reply.match = parse_match(value["match"], join(where, "match"));
    return reply;
}

StartupPlan parse_startup(const json& value, const std::string& where) {
    require_object(value, where);
    reject_unknown_keys(value, where, {"exit_code", "stderr", "stderr_bytes", "listen_delay_ms"});
    StartupPlan plan;
    if (value.contains("exit_code")) {
        const auto at = join(where, "exit_code");
        const long long code = non_negative(value["exit_code"], at);
        if (code > 255) fail(at, "expected an exit code 0..255");
        plan.exit_code = static_cast<int>(code);
    }
    if (value.contains("stderr")) plan.stderr_text = string(value["stderr"], join(where, "stderr"));
    if (value.contains("stderr_bytes")) {
        plan.stderr_bytes = static_cast<std::size_t>(
            non_negative(value["stderr_bytes"], join(where, "stderr_bytes")));
    }
    if (value.contains("listen_delay_ms")) {
        plan.listen_delay_ms =
            non_negative(value["listen_delay_ms"], join(where, "listen_delay_ms"));
    }
    return plan;
}

}  // namespace

std::vector<std::string> split_into_words(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        current.push_back(c);
        const bool is_space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        const bool next_is_space = i + 1 < text.size() &&
                                   (text[i + 1] == ' ' || text[i + 1] == '\n' ||
                                    text[i + 1] == '\t' || text[i + 1] == '\r');
        if (is_space && !next_is_space) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

Script default_script() {
    Script script;
    script.default_reply.text = "Hello from the fake llama server.";
    script.default_reply.pieces = split_into_words(script.default_reply.text);
    return script;
}

Script parse_script(const std::string& json_text) {
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::parse_error& e) {
        throw ScriptError(std::string("not valid JSON: ") + e.what());
    }
    require_object(root, "script");
    reject_unknown_keys(root, "script",
                        {"health", "loading_blocks_chat", "replies", "default_reply", "startup"});

    Script script = default_script();
    if (root.contains("health")) script.health = parse_health(root["health"], "health");
    if (root.contains("loading_blocks_chat")) {
        script.loading_blocks_chat = boolean(root["loading_blocks_chat"], "loading_blocks_chat");
    }
    if (root.contains("replies")) {
        const json& replies = root["replies"];
        if (!replies.is_array()) fail("replies", "expected an array of reply objects");
        for (std::size_t i = 0; i < replies.size(); ++i) {
            script.replies.push_back(parse_reply(replies[i], "replies[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("default_reply")) {
        script.default_reply = parse_reply(root["default_reply"], "default_reply");
        if (script.default_reply.match.stream || script.default_reply.match.contains) {
            fail("default_reply.match", "the default reply cannot have a match filter");
        }
    }
    if (root.contains("startup")) script.startup = parse_startup(root["startup"], "startup");
    return script;
}

Script load_script_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError("cannot read script file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScriptError("cannot read script file " + path);
    try {
        return parse_script(text.str());
    } catch (const ScriptError& e) {
        throw ScriptError(path + ": " + e.what());
    }
}

}  // namespace fake_llama
