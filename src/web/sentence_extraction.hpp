#pragma once
// Turning fetched pages into a short block of the sentences most relevant to
// a question: page cleaning (HTML to plain text) and sentence extraction.

#include <string>
#include <string_view>
#include <vector>

namespace zentaro {

inline constexpr std::size_t kMaxContextLength = 4000;  // UTF-16 units of the joined selection
inline constexpr std::size_t kMaxContextSentences = 20;

// Plain text of an HTML page: scripts and styles removed, tags replaced by a
// space, the common entities decoded, white space collapsed and trimmed.
// Invalid UTF-8 becomes U+FFFD first.
std::string clean_page_text(std::string_view html);

// The query's search terms: lower case, split at anything but ASCII letters,
// digits and "_", longer than 2 characters, stop words left out; repeats kept.
std::vector<std::string> query_terms(std::string_view query);

// The score of one sentence for the terms: 1.5 per term found anywhere,
// 2 per whole-word occurrence, halved when the sentence is shorter than 25
// or longer than 300 characters.
double sentence_score(std::string_view sentence, const std::vector<std::string>& terms);

// The most relevant sentences of the texts, joined by single spaces (empty
// when none scores).
std::string extract_relevant_sentences(const std::vector<std::string>& texts, std::string_view query);

}  // namespace zentaro
