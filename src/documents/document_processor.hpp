#pragma once
// Turns one file into normalised text and overlapping chunks: PDF, Word,
// plain text, or images through OCR, with status texts as it goes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"
#include "documents/ocr.hpp"

namespace zentaro {

inline constexpr std::string_view kNoReadableText =
    "No readable text could be extracted from this file. It may be corrupted, password-protected, or contain only "
    "images without text.";

struct ProcessedDocument {
  std::string text;
  std::vector<std::string> chunks;  // never empty
};

// The part of the name after its last ".", lower-cased (the whole name
// without a ".").
std::string file_extension(std::string_view file_name);

// Blocking; reports status on the calling thread.
Result<ProcessedDocument> process_document_blocking(std::string_view file_name, std::string_view bytes,
                                           const StatusCallback& status);

// The same for a file on disk, which is mapped rather than read into memory.
Result<ProcessedDocument> process_document_file_blocking(std::string_view file_name, const std::filesystem::path& file,
                                                        const StatusCallback& status);

// Runs on the worker pool; status texts reach `status` on the awaiting
// coroutine's executor, in order, before the result.
asio::awaitable<Result<ProcessedDocument>> process_document(asio::thread_pool::executor_type pool,
                                                           std::string file_name, std::string bytes,
                                                           StatusCallback status);

// The same for a file on disk, which is mapped rather than read into memory.
asio::awaitable<Result<ProcessedDocument>> process_document_file(asio::thread_pool::executor_type pool,
                                                                std::string file_name, std::filesystem::path file,
                                                                StatusCallback status);

}  // namespace zentaro
