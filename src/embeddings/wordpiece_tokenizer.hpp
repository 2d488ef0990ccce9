#pragma once
// The BERT WordPiece tokenizer of the sentence-embedding model, read from the
// model's own tokenizer.json: clean-up, CJK splitting, accent stripping and
// lower-casing, white-space and punctuation splitting, then longest-match-
// first word pieces ("##" for continuations), framed by [CLS] and [SEP] and
// truncated to the model's maximum length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace zentaro {

class WordPieceTokenizer {
 public:
  // `tokenizer_json`: the text of tokenizer.json (a WordPiece model with a
  // BERT normaliser). `max_length` counts [CLS] and [SEP].
  static Result<WordPieceTokenizer> from_json(std::string_view tokenizer_json, std::size_t max_length);

  std::vector<std::int64_t> encode(std::string_view text) const;

  // The text after normalisation and pre-tokenisation: the words that word
  // pieces are looked up for.
  std::vector<std::string> words(std::string_view text) const;

  std::size_t max_length() const { return max_length_; }

 private:
  WordPieceTokenizer() = default;
  void append_pieces(std::string_view word, std::vector<std::int64_t>& ids) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::size_t max_length_ = 512;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  std::int64_t cls_ = 0, sep_ = 0, unk_ = 0;
};

}  // namespace zentaro
