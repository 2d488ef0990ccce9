// Script model for fake-llama-server: what a test wants the fake to do.
// The JSON format is documented in README.md next to this file.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_llama {

// Raised for an unreadable or malformed script; the message names the
// offending field (e.g. "replies[2].delay_ms: expected ...").
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HealthPlan {
    enum class Mode { Ok, OkAfterProbes, Never };
    Mode mode = Mode::Ok;
    // For OkAfterProbes: this many probes answer 503 before the first 200.
    long long probes = 0;
};

// Optional filter that makes a queued reply apply only to some requests.
struct ReplyMatch {
    std::optional<bool> stream;
    // Substring that must occur in the content of at least one message.
    std::optional<std::string> contains;
};

struct Reply {
    // Whole answer; the non-streamed reply carries it as message.content.
    std::string text;
    // Delta contents, one SSE event each; they concatenate to `text`.
    std::vector<std::string> pieces;
    bool role_event = true;
    bool finish_event = false;

    // Streamed transport: exact bytes per write (replaces the generated
    // SSE body entirely) or a fixed chunk size over the generated body.
    // Neither: one write per SSE event.
    std::optional<std::vector<std::string>> chunks;
    std::size_t chunk_size = 0;

    // Delay before each chunk; entries past the end of the list are 0.
    std::vector<long long> delay_ms;
    bool delay_applies_to_all = false;  // "delay_ms" was a single number
    long long delay_all_ms = 0;

    // Streamed writes on a beat: write i goes out i * pace_ms after the first one, by a
    // steady clock, so a write sent late does not hold back the ones after it. 0: no beat.
    long long pace_ms = 0;

    long long initial_delay_ms = 0;
    std::optional<std::size_t> disconnect_after_chunks;

    // HTTP status; anything but 200 sends `body` (or a generated error
    // object) instead of a completion.
    int status = 200;
    // Verbatim response body. With status 200 it replaces the generated
    // completion JSON (non-streamed) or the generated SSE body (streamed).
    std::optional<std::string> body;
    std::optional<std::string> content_type;

    // Terminate the whole process with this code (simulated crash).
    std::optional<int> exit_process;

    ReplyMatch match;

    long long delay_before_chunk(std::size_t index) const {
        if (delay_applies_to_all) return delay_all_ms;
        return index < delay_ms.size() ? delay_ms[index] : 0;
    }
};

struct StartupPlan {
    std::optional<int> exit_code;
    std::string stderr_text;
    std::size_t stderr_bytes = 0;
    long long listen_delay_ms = 0;
};

struct Script {
    HealthPlan health;
    bool loading_blocks_chat = true;
    std::vector<Reply> replies;
    Reply default_reply;
    StartupPlan startup;
};

// The script used when FAKE_LLAMA_SCRIPT is not set.
Script default_script();

// Parses the JSON text of a script. Throws ScriptError.
Script parse_script(const std::string& json_text);

// Reads and parses a script file. Throws ScriptError.
Script load_script_file(const std::string& path);

// Splits text into word-sized pieces ("Hello ", "world"), each keeping its
// trailing whitespace, so pieces never cut a UTF-8 sequence.
std::vector<std::string> split_into_words(const std::string& text);

}  // namespace fake_llama
