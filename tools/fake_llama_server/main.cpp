// fake-llama-server: the test double for llama-server. It accepts the same
// command line, answers GET /health and POST /v1/chat/completions like the
// real server, and does what a JSON script (FAKE_LLAMA_SCRIPT) tells it to.
// Every request can be recorded to a JSON-lines file (FAKE_LLAMA_RECORD).
//
// Exit codes: 0 after SIGTERM/SIGINT, 1 when it cannot listen, 2 for a bad
// command line, 3 for an unusable script or record file; a script may also
// choose its own exit code.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "options.hpp"
#include "replies.hpp"
#include "script.hpp"

namespace {

using fake_llama::Reply;
using ordered = nlohmann::ordered_json;

constexpr const char* kName = "fake-llama-server";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr std::size_t kWorkerThreads = 32;

void log_line(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kName, text.c_str());
    std::fflush(stderr);
}

// Set once a termination signal arrives; every scripted delay watches it so
// that shutdown never waits for a long pause to run out.
class StopFlag {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    bool raised() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Waits for `ms` milliseconds; false if the wait was cut short by a stop.
    bool pause_for(long long ms) {
        std::unique_lock lock(mutex_);
        if (ms <= 0) return !stopping_;
        return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    // Waits until `when` (at once if it has passed); false if cut short by a stop.
    bool pause_until(std::chrono::steady_clock::time_point when) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_until(lock, when, [this] { return stopping_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
};

StopFlag g_stop;

// Appends one JSON document per line and flushes it at once, so a test can
// read the file while the server is still running.
class Recorder {
public:
    bool open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "a");
        return file_ != nullptr;
    }

    void write(const ordered& line) {
        if (file_ == nullptr) return;
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

Recorder g_recorder;

// Tells the signal thread that the accept loop is over (or never started).
std::atomic<bool> g_serving_done{false};

std::string lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void record_request(const httplib::Request& req) {
    ordered headers = ordered::object();
    for (const auto& [name, value] : req.headers) {
        // The library adds these for the handler; they were never sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        const std::string key = lowercase(name);
        if (headers.contains(key)) {
            headers[key] = headers[key].get<std::string>() + ", " + value;
        } else {
            headers[key] = value;
        }
    }
    ordered body = req.body;
    if (!req.body.empty()) {
        auto parsed = ordered::parse(req.body, nullptr, false);
        if (!parsed.is_discarded()) body = std::move(parsed);
    }
    ordered line;
    line["method"] = req.method;
    line["path"] = req.path;
    line["headers"] = std::move(headers);
    line["body"] = std::move(body);
    line["raw_body"] = req.body;
    g_recorder.write(line);
}

void record_start(int argc, char** argv) {
    ordered args = ordered::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char> cwd(4096);
    ordered line;
    line["argv"] = std::move(args);
    line["cwd"] = ::getcwd(cwd.data(), cwd.size()) != nullptr ? ordered(cwd.data()) : ordered();
    const char* path = std::getenv("PATH");
    line["env_path"] = path != nullptr ? ordered(path) : ordered();
    ordered env = ordered::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    line["env"] = std::move(env);
    g_recorder.write(line);
}

[[noreturn]] void exit_now(int code) {
    log_line("exiting with code " + std::to_string(code) + " as scripted");
    std::fflush(stdout);
    std::_Exit(code);
}

// Health as seen by probes: the script decides how many probes answer 503.
class Health {
public:
    explicit Health(fake_llama::HealthPlan plan) : plan_(plan) {}

    bool probe() {
        const long long seen = ++probes_;
        return healthy_after(seen);
    }

    bool loaded() const { return healthy_after(probes_.load()); }

private:
    bool healthy_after(long long probes_seen) const {
        switch (plan_.mode) {
            case fake_llama::HealthPlan::Mode::Ok:
                return true;
            case fake_llama::HealthPlan::Mode::Never:
                return false;
            case fake_llama::HealthPlan::Mode::OkAfterProbes:
                return probes_seen > plan_.probes;
        }
        return false;
    }

    fake_llama::HealthPlan plan_;
    std::atomic<long long> probes_{0};
};

const std::string& loading_body() {
    static const std::string body = fake_llama::error_json(503, "Loading model", "unavailable_error");
    return body;
}

struct StreamState {
    Reply reply;
    std::vector<std::string> chunks;
    std::size_t next = 0;
    // When the first write went out; the beat of `pace_ms` counts from here.
    std::chrono::steady_clock::time_point first_write;
};

// Waits as the script says before the next write: its delay, or its place on the beat.
bool wait_for_turn(StreamState& state) {
    const Reply& reply = state.reply;
    if (reply.pace_ms == 0) return g_stop.pause_for(reply.delay_before_chunk(state.next));
    if (state.next == 0) {
        state.first_write = std::chrono::steady_clock::now();
        return !g_stop.raised();
    }
    return g_stop.pause_until(state.first_write +
                              std::chrono::milliseconds(reply.pace_ms * static_cast<long long>(state.next)));
}

// Writes one scripted chunk per call, so each lands in its own HTTP chunk.
bool provide_stream(StreamState& state, httplib::DataSink& sink) {
    if (state.reply.disconnect_after_chunks && state.next >= *state.reply.disconnect_after_chunks) {
        if (state.reply.exit_process) exit_now(*state.reply.exit_process);
        log_line("dropping the stream after " + std::to_string(state.next) + " chunk(s) as scripted");
        return false;  // the library closes the socket without the final chunk
    }
    if (state.next >= state.chunks.size()) {
        sink.done();
        return true;
    }
    if (!wait_for_turn(state)) return false;
    const std::string& chunk = state.chunks[state.next++];
    return sink.write(chunk.data(), chunk.size());
}

void answer_chat(const httplib::Request& req, httplib::Response& res, Health& health,
                 fake_llama::ReplyQueue& queue, bool loading_blocks_chat, long long ctx_size) {
    record_request(req);
    fake_llama::ChatRequest chat;
    std::string problem;
    if (!fake_llama::read_chat_request(req.body, chat, problem)) {
        log_line("POST /v1/chat/completions refused: " + problem);
        res.status = 400;
        res.set_content(fake_llama::error_json(400, problem, "invalid_request_error"), kJson);
        return;
    }
    if (loading_blocks_chat && !health.loaded()) {
        log_line("POST /v1/chat/completions while loading -> 503");
        res.status = 503;
        res.set_content(loading_body(), kJson);
        return;
    }
    // A prompt the context cannot hold is refused, as the real server does.
    if (const auto tokens = fake_llama::prompt_tokens(chat);
        ctx_size > 0 && tokens >= static_cast<std::size_t>(ctx_size)) {
        const std::string message = "request (" + std::to_string(tokens) +
                                    " tokens) exceeds the available context size (" +
                                    std::to_string(ctx_size) + " tokens), try increasing it";
        log_line("POST /v1/chat/completions refused: " + message);
        res.status = 400;
        res.set_content(fake_llama::error_json(400, message, "exceed_context_size_error"), kJson);
        return;
    }

    Reply reply = queue.take(chat);
    log_line(std::string("POST /v1/chat/completions stream=") + (chat.stream ? "true" : "false") +
             " -> " + std::to_string(reply.status));
    if (!g_stop.pause_for(reply.initial_delay_ms)) {
        res.status = 503;
        res.set_content(fake_llama::error_json(503, "Shutting down", "unavailable_error"), kJson);
        return;
    }
    const bool streamed_ok = chat.stream && reply.status == 200;
    if (reply.exit_process && !(streamed_ok && reply.disconnect_after_chunks)) {
        exit_now(*reply.exit_process);
    }

    if (reply.status != 200) {
        res.status = reply.status;
        res.set_content(fake_llama::error_reply_body(reply), reply.content_type.value_or(kJson));
        return;
    }
    if (!chat.stream) {
        res.status = 200;
        res.set_content(reply.body ? *reply.body : fake_llama::completion_json(reply.text),
                        reply.content_type.value_or(kJson));
        return;
    }

    auto state = std::make_shared<StreamState>();
    state->chunks = fake_llama::stream_chunks(reply);
    const std::string content_type = reply.content_type.value_or("text/event-stream");
    state->reply = std::move(reply);
    res.status = 200;
    res.set_chunked_content_provider(content_type, [state](std::size_t, httplib::DataSink& sink) {
        return provide_stream(*state, sink);
    });
}

void answer_unknown(const httplib::Request& req, httplib::Response& res) {
    record_request(req);
    log_line(req.method + " " + req.path + " -> 404");
    res.status = 404;
    res.set_content(fake_llama::error_json(404, "File Not Found", "not_found_error"), kJson);
}

// Returns false if a termination signal arrived before the server listened.
bool run_startup(const fake_llama::StartupPlan& startup) {
    if (startup.stderr_bytes > 0) {
        // Plenty of log output, as the real server prints while loading; a
        // parent that never drains stderr will block us here.
        const std::string line =
            std::string(kName) + ": loading log line ........................................\n";
        std::size_t written = 0;
        while (written < startup.stderr_bytes) {
            const std::size_t n = std::min(line.size(), startup.stderr_bytes - written);
            std::fwrite(line.data(), 1, n, stderr);
            written += n;
        }
        std::fflush(stderr);
    }
    if (!startup.stderr_text.empty()) {
        std::fputs(startup.stderr_text.c_str(), stderr);
        if (startup.stderr_text.back() != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (startup.exit_code) exit_now(*startup.exit_code);
    return g_stop.pause_for(startup.listen_delay_ms);
}

// Takes SIGTERM/SIGINT (blocked everywhere else) and stops the server. Ends
// when the serving part of main is over.
void handle_signals(const sigset_t& termination, httplib::Server& server) {
    bool stop_requested = false;
    while (!g_serving_done.load()) {
        if (stop_requested) {
            // The accept loop may not have started yet; stop() needs it running.
            if (server.is_running()) {
                server.stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const timespec wait{0, 50'000'000};
        const int signal_number = sigtimedwait(&termination, nullptr, &wait);
        if (signal_number > 0) {
            log_line(std::string("received ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                     ", shutting down");
            g_stop.raise();
            stop_requested = true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Termination signals are taken by one thread with sigwait(); every other
    // thread, including the library's workers, inherits the blocked mask.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    log_line("starting, pid " + std::to_string(::getpid()));

    if (const char* record_path = std::getenv("FAKE_LLAMA_RECORD"); record_path != nullptr) {
        if (!g_recorder.open(record_path)) {
            log_line(std::string("error: cannot open record file ") + record_path);
            return 3;
        }
        record_start(argc, argv);
    }

    fake_llama::Options options;
    std::string problem;
    if (!fake_llama::parse_options(std::vector<std::string>(argv + 1, argv + argc), options,
                                   problem)) {
        log_line("error: " + problem);
        log_line(
            "usage: fake-llama-server --model PATH --host HOST --port N --ctx-size N "
            "--batch-size N [--chat-template chatml|gemma|phi3 | --jinja] --threads N --n-gpu-layers N");
        return 2;
    }

    fake_llama::Script script = fake_llama::default_script();
    if (const char* script_path = std::getenv("FAKE_LLAMA_SCRIPT"); script_path != nullptr) {
        try {
            script = fake_llama::load_script_file(script_path);
        } catch (const fake_llama::ScriptError& e) {
            log_line(std::string("error: bad script: ") + e.what());
            return 3;
        }
        log_line(std::string("using script ") + script_path);
    }

    httplib::Server server;
    std::thread signals([&termination, &server] { handle_signals(termination, server); });
    const auto finish = [&signals](int code) {
        g_serving_done = true;
        signals.join();
        std::fflush(stdout);
        return code;
    };

    if (!run_startup(script.startup)) {
        log_line("stopped before listening");
        return finish(0);
    }

    Health health(script.health);
    fake_llama::ReplyQueue queue(script.replies, script.default_reply);
    const bool loading_blocks_chat = script.loading_blocks_chat;

    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.Get("/health", [&health](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const bool healthy = health.probe();
        log_line(std::string("GET /health -> ") + (healthy ? "200" : "503"));
        res.status = healthy ? 200 : 503;
        res.set_content(healthy ? std::string(R"({"status":"ok"})") : loading_body(), kJson);
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        answer_chat(req, res, health, queue, loading_blocks_chat, options.ctx_size);
    });
    // Tokens of {"content": text}, one id per word; the ids mean nothing.
    server.Post("/tokenize", [](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) {
            res.status = 400;
            res.set_content(fake_llama::error_json(400, "\"content\" must be a string", "invalid_request_error"),
                            kJson);
            return;
        }
        const std::size_t tokens = fake_llama::count_tokens(body["content"].get<std::string>());
        std::string ids = "{\"tokens\":[";
        for (std::size_t i = 0; i < tokens; ++i) ids += (i ? ",1" : "1");
        ids += "]}";
        res.set_content(ids, kJson);
    });
    server.Get("/props", [&options](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        ordered props;
        props["default_generation_settings"] = ordered{{"n_ctx", options.ctx_size}};
        props["total_slots"] = 1;
        props["model_path"] = options.model;
        res.set_content(props.dump(), kJson);
    });
    server.Get(".*", answer_unknown);
    server.Post(".*", answer_unknown);
    server.Put(".*", answer_unknown);
    server.Patch(".*", answer_unknown);
    server.Delete(".*", answer_unknown);
    server.Options(".*", answer_unknown);

    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                                 : server.bind_to_port(options.host, port);
    if (!bound) {
        log_line("error: cannot listen on " + options.host + ":" + std::to_string(options.port));
        return finish(1);
    }
    std::printf("%s listening on %s:%d\n", kName, options.host.c_str(), port);
    std::fflush(stdout);

    if (!g_stop.raised()) server.listen_after_bind();
    const bool stopped = g_stop.raised();
    log_line(stopped ? "stopped" : "error: the accept loop ended unexpectedly");
    return finish(stopped ? 0 : 1);
}
