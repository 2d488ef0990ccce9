// Turning scripted replies into the bytes the real server would send, and
// handing them out in script order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "script.hpp"

namespace fake_llama {

// What the fake needs to know about a POST /v1/chat/completions body.
struct ChatRequest {
    bool stream = false;
    std::vector<std::string> contents;  // every message's content, in order
};

// The fake's tokenizer: one token per run of non-white-space characters.
std::size_t count_tokens(const std::string& text);

// The tokens a chat request's prompt takes: its contents' tokens and a few
// per message for the chat template.
std::size_t prompt_tokens(const ChatRequest& request);

// Checks a chat request body the way the real server would refuse it.
// Returns false and sets `problem` when the body is not acceptable.
bool read_chat_request(const std::string& body, ChatRequest& request, std::string& problem);

// {"error":{"code":N,"message":...,"type":...}}
std::string error_json(int status, const std::string& message, const std::string& type);

// {"choices":[{"index":0,"message":{"role":"assistant","content":text}}]}
std::string completion_json(const std::string& text);

// The whole SSE body of a streamed reply, from the first event to [DONE].
std::string sse_body(const Reply& reply);

// The body of a streamed reply cut into the pieces written one by one.
std::vector<std::string> stream_chunks(const Reply& reply);

// The body of an error reply (status != 200).
std::string error_reply_body(const Reply& reply);

bool matches(const ReplyMatch& match, const ChatRequest& request);

// Queue of scripted replies; each is used once, the default when nothing
// queued matches.
class ReplyQueue {
public:
    ReplyQueue(std::vector<Reply> replies, Reply fallback);
    Reply take(const ChatRequest& request);

private:
    std::mutex mutex_;
    std::deque<Reply> queued_;
    Reply fallback_;
};

}  // namespace fake_llama
