/*
 * Validates chat requests, picks a scripted reply for each and builds the JSON or
 * server-sent-event text to send back. A request body is parsed into a ChatRequest, whose message
 * contents feed both the token estimate and the matching in ReplyQueue::take. The chosen Reply is
 * then rendered as an error body or a list of stream chunks, with a scripted body or chunk list
 * replacing the generated text unchanged. The queue is the only shared state and has its own
 * mutex.
 */
#include "replies.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace fake_llama {
namespace {

using ordered = nlohmann::ordered_json;

std::string sse_event(const std::string& payload) { return "data: " + payload + "\n\n"; }

std::string delta_event(const ordered& delta) {
    ordered event;
    event["choices"] = ordered::array({ordered{{"index", 0}, {"delta", delta}}});
    return sse_event(event.dump());
}

std::string finish_event() {
    ordered event;
    event["choices"] = ordered::array(
        {ordered{{"index", 0}, {"delta", ordered::object()}, {"finish_reason", "stop"}}});
    return sse_event(event.dump());
}

// The reply can switch off the role and finish events, but [DONE] always comes last. Two pieces
// with both switches on give five events.
std::vector<std::string> generated_events(const Reply& reply) {
    std::vector<std::string> events;
    if (reply.role_event) events.push_back(delta_event(ordered{{"role", "assistant"}}));
    for (const auto& piece : reply.pieces) events.push_back(delta_event(ordered{{"content", piece}}));
    if (reply.finish_event) events.push_back(finish_event());
    events.push_back(sse_event("[DONE]"));
    return events;
}

}  // namespace

// Counts runs of non-space characters by adding one at each step from space into a word, so "a  b"
// gives 2 and empty text gives 0.
std::size_t count_tokens(const std::string& text) {
    std::size_t tokens = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !in_word) ++tokens;
        in_word = !space;
    }
    return tokens;
}

// Each message costs its words plus 4: a single "hello there" comes to 3 + 2 + 4 = 9.
std::size_t prompt_tokens(const ChatRequest& request) {
    std::size_t tokens = 3;  // the assistant's turn that follows
    for (const auto& content : request.contents) tokens += count_tokens(content) + 4;
    return tokens;
}

bool read_chat_request(const std::string& body, ChatRequest& request, std::string& problem) {
    // The false argument turns off parse exceptions; bad JSON comes back as a discarded value
    // instead.
    const auto root = nlohmann::json::parse(body, nullptr, false);
    if (root.is_discarded()) {
        problem = "request body is not valid JSON";
        return false;
    }
    if (!root.is_object()) {
        problem = "request body must be a JSON object";
        return false;
    }
    const auto messages = root.find("messages");
    if (messages == root.end() || !messages->is_array() || messages->empty()) {
        problem = "\"messages\" must be a non-empty array";
        return false;
    }
    // Drops whatever the caller passed in. The refusals above leave the request untouched, while
    // later ones can leave it partly filled.
    request = ChatRequest{};
    for (const auto& message : *messages) {
        if (!message.is_object()) {
            problem = "each message must be an object";
            return false;
        }
        const auto role = message.find("role");
        if (role == message.end() || !role->is_string() ||
            (*role != "system" && *role != "user" && *role != "assistant")) {
            problem = "each message needs a \"role\" of system, user or assistant";
            return false;
        }
        const auto content = message.find("content");
        if (content == message.end() || !content->is_string()) {
            problem = "each message needs a string \"content\"";
            return false;
        }
        request.contents.push_back(content->get<std::string>());
    }
    // A missing key keeps the ChatRequest default, but an explicit null is refused because it is
    // not a boolean.
    if (const auto stream = root.find("stream"); stream != root.end()) {
        if (!stream->is_boolean()) {
            problem = "\"stream\" must be true or false";
            return false;
        }
        request.stream = stream->get<bool>();
    }
    for (const char* key : {"temperature", "top_p"}) {
        if (const auto it = root.find(key); it != root.end() && !it->is_number()) {
            problem = std::string("\"") + key + "\" must be a number";
            return false;
        }
    }
    // A value written as 16.0 is refused too, since the parser stores it as a float.
    if (const auto it = root.find("max_tokens"); it != root.end() && !it->is_number_integer()) {
        problem = "\"max_tokens\" must be an integer";
        return false;
    }
    return true;
}

std::string error_json(int status, const std::string& message, const std::string& type) {
    ordered error;
    error["error"] = ordered{{"code", status}, {"message", message}, {"type", type}};
    return error.dump();
}

std::string completion_json(const std::string& text) {
    ordered body;
    body["choices"] = ordered::array(
        {ordered{{"index", 0}, {"message", ordered{{"role", "assistant"}, {"content", text}}}}});
    return body.dump();
}

std::string sse_body(const Reply& reply) {
    if (reply.body) return *reply.body;
    std::string body;
    for (const auto& event : generated_events(reply)) body += event;
    return body;
}

// Explicit chunks win, then slices of the body, then one chunk per event. Slicing ignores event
// borders: 10 bytes with a chunk_size of 4 become 4, 4 and 2, so an event can be split across
// chunks.
std::vector<std::string> stream_chunks(const Reply& reply) {
    if (reply.chunks) return *reply.chunks;
    if (reply.chunk_size > 0 || reply.body) {
        const std::string body = sse_body(reply);
        // Without a chunk size the whole body is one chunk. An empty body makes the step 0, but
        // the loop then never starts and the list is empty.
        const std::size_t size = reply.chunk_size > 0 ? reply.chunk_size : body.size();
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
        return chunks;
    }
    return generated_events(reply);
}

std::string error_reply_body(const Reply& reply) {
    if (reply.body) return *reply.body;
    return error_json(reply.status, "Scripted error " + std::to_string(reply.status), "server_error");
}

// Unset conditions pass, so a match with neither set accepts every request. The text search is
// case-sensitive, and a hit in one message is enough.
bool matches(const ReplyMatch& match, const ChatRequest& request) {
    if (match.stream && *match.stream != request.stream) return false;
    if (match.contains) {
        bool found = false;
        for (const auto& content : request.contents) {
            if (content.find(*match.contains) != std::string::npos) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

ReplyQueue::ReplyQueue(std::vector<Reply> replies, Reply fallback)
    : queued_(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end())),
      fallback_(std::move(fallback)) {}

// Scans in script order and removes the first match, so each queued reply is served once and
// skipped ones keep their place. The lock spans search and removal, which keeps two requests from
// taking the same reply.
Reply ReplyQueue::take(const ChatRequest& request) {
    std::lock_guard lock(mutex_);
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (matches(it->match, request)) {
            Reply reply = std::move(*it);
            queued_.erase(it);
            return reply;
        }
    }
    // Copied rather than moved, so the fallback can be handed out any number of times.
    return fallback_;
}

}  // namespace fake_llama
