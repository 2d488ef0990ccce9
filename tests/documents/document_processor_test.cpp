// Whole files through extraction and chunking: real Poppler, libzip and
// Tesseract on small fixtures made by scripts/make-document-fixtures.

#include "documents/document_processor.hpp"

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <iterator>

#include <gtest/gtest.h>

#include "support/await.hpp"

namespace zentaro {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/documents/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
  Result<ProcessedDocument> result;
  std::vector<std::string> statuses;
};

Run process(const std::string& name, const std::string& bytes) {
  std::vector<std::string> statuses;
  auto result = process_document_blocking(name, bytes, [&](const std::string& s) { statuses.push_back(s); });
  return {std::move(result), std::move(statuses)};
}

// Lower-cased runs of ASCII letters and digits.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : std::string(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  return out;
}

// Word-order similarity: twice the longest common subsequence of words over
// the two lengths (1 for the same words in the same order).
double order_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j)
      next[j + 1] = a[i] == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
    std::swap(row, next);
  }
  return a.empty() && b.empty() ? 1.0 : 2.0 * static_cast<double>(row[b.size()]) / static_cast<double>(a.size() + b.size());
}

const std::string kBlankPlaceholder =
    "[Image file: blank.png]\nThis image does not contain extractable text, or the OCR engine could not recognize "
    "any characters. You can still reference this file in your questions.";

TEST(ProcessDocument, TwoPagePdfGivesPagesSeparatedByABlankLine) {
  auto run = process("two-pages.pdf", fixture("two-pages.pdf"));
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const std::string text =
      "Quarterly report for the harbour office Second line of page one\n\nPage two talks about ships and their cargo";
  EXPECT_EQ(run.result->text, text);
  EXPECT_EQ(run.result->chunks, std::vector<std::string>{text});
  EXPECT_EQ(run.statuses, (std::vector<std::string>{"Reading PDF...", "Extracting PDF page 1 of 2...",
                                                    "Extracting PDF page 2 of 2...", "Cleaning and chunking text..."}));
}

TEST(ProcessDocument, ImagesGoThroughOcr) {
  auto words = process("Scan.PNG", fixture("words.png"));
  ASSERT_TRUE(words.result.ok()) << words.result.error();
  EXPECT_EQ(words.result->text, "Invoice Total 4200");
  ASSERT_GE(words.statuses.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(words.statuses.begin(), words.statuses.begin() + 4),
            (std::vector<std::string>{"Performing OCR on Image (this may take a moment)...", "Loading OCR engine...",
                                      "Initializing OCR...", "Loading language model..."}));
  EXPECT_EQ(words.statuses[4].rfind("OCR Progress: ", 0), 0u);
  EXPECT_EQ(words.statuses.back(), "Cleaning and chunking text...");

  // No text, unreadable bytes and an oversized image all give the placeholder.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"blank.png", fixture("blank.png")},
                                    {"blank.png", std::string("not an image at all")},
                                    {"blank.png", fixture("huge.png")}}) {
    auto run = process(name, bytes);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.result->text, kBlankPlaceholder);
    EXPECT_EQ(run.result->chunks, std::vector<std::string>{kBlankPlaceholder});
  }
}

// A scanned book page with no text layer (see fixtures/documents/SOURCES.txt)
// is rendered and read by OCR; a PDF with text keeps its own text (above).
TEST(ProcessDocument, ScannedPdfPagesAreReadByOcr) {
  auto run = process("scan.pdf", fixture("scanned-page.pdf"));
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.statuses, (std::vector<std::string>{"Reading PDF...", "Extracting PDF page 1 of 1...",
                                                    "OCR of PDF page 1 of 1...", "Cleaning and chunking text..."}));
  for (const char* phrase : {"LECTURE", "I got a good going-over in the morning", "from old Miss Watson"})
    EXPECT_NE(run.result->text.find(phrase), std::string::npos) << phrase << " in:\n" << run.result->text;
}

// Real documents whose body is one word and whose content lives in notes.
TEST(ProcessDocument, WordNotesFollowTheBody) {
  for (const std::string name : {"footnotes.docx", "endnotes.docx"}) {
    auto run = process(name, fixture(name));
    ASSERT_TRUE(run.result.ok()) << name << ": " << run.result.error();
    EXPECT_EQ(run.result->text, "Ouch.\n\n A tachyon walks into a bar.\n\n Fin.") << name;
  }
}

// Regions of real pages at 300 dpi (see fixtures/documents/SOURCES.txt): two
// columns side by side, and a ruled table whose cells wrap over several lines.
// Read as one uniform block, the lines run across columns and cells (a
// similarity near 0.6); segmented, each column and cell is read in turn.
TEST(ProcessDocument, OcrReadsColumnsAndTableCellsInTurn) {
  for (const std::string name : {"two-columns", "table"}) {
    auto run = process(name + ".png", fixture(name + ".png"));
    ASSERT_TRUE(run.result.ok()) << name << ": " << run.result.error();
    const auto expected = words(fixture(name + ".expected.txt"));
    const auto got = words(run.result->text);
    EXPECT_GE(order_similarity(expected, got), 0.9) << name << ":\n" << run.result->text;
  }
}

// The start of a licence text saved as UTF-16 with either byte-order mark
// (see fixtures/documents/SOURCES.txt): the same text either way.
TEST(ProcessDocument, Utf16TextFilesReadAsText) {
  auto le = process("utf16le.txt", fixture("utf16le.txt"));
  auto be = process("utf16be.txt", fixture("utf16be.txt"));
  ASSERT_TRUE(le.result.ok()) << le.result.error();
  ASSERT_TRUE(be.result.ok()) << be.result.error();
  EXPECT_EQ(le.result->text, be.result->text);
  EXPECT_EQ(le.result->text.rfind("Apache License\n Version 2.0, January 2004\n http://www.apache.org/licenses/", 0), 0u)
      << le.result->text.substr(0, 200);
  EXPECT_NE(le.result->text.find("\"License\" shall mean the terms and conditions for use, reproduction,"),
            std::string::npos);
}

TEST(ProcessDocument, TextFilesAndFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // or the failure text
    bool ok;
  } cases[] = {
      {"notes.TXT", "\xEF\xBB\xBFline one\r\n\r\n\r\n\r\nline  two \xff end  ", "line one\n\nline two \xEF\xBF\xBD end",
       true},
      // Notepad's "Unicode" (UTF-16 with its byte-order mark), both byte orders; a lone surrogate.
      {"le.txt", std::string("\xFF\xFEH\0a\0r\0b\0o\0u\0r\0 \0\xe9\0t\0\xe9\0\r\0\n\0\x3d\xd8!\0", 32),
       "Harbour \xC3\xA9t\xC3\xA9\n\xEF\xBF\xBD!", true},
      {"be.txt", std::string("\xFE\xFF\0H\0a\0r\0b\0o\0u\0r\0 \0t\0i\0d\0e\0s", 28), "Harbour tides", true},
      // Without a byte-order mark, UTF-8 it is: the NULs stay.
      {"plain.txt", std::string("H\0a\0r\0b\0o\0u\0r\0s\0", 16), std::string("H\0a\0r\0b\0o\0u\0r\0s\0", 16), true},
      {"short.txt", "123456789", "Failed to process short.txt: " + std::string(kNoReadableText), false},
      {"scan.pdf", "%PDF-1.4 then nothing useful", "Failed to process scan.pdf: Invalid PDF structure: the file is "
                                                   "damaged or is not a PDF", false},
      {"cut.pdf", fixture("two-pages.pdf").substr(0, 300), "Failed to process cut.pdf: Invalid PDF structure: the "
                                                           "file is damaged or is not a PDF", false},
      {"archive.tar.gz", "whatever", "Failed to process archive.tar.gz: Unsupported file type: gz", false},
      {"README", "some text here", "Failed to process README: Unsupported file type: readme", false},
  };
  for (const auto& c : cases) {
    auto run = process(c.name, c.bytes);
    if (c.ok) {
      ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error();
      EXPECT_EQ(run.result->text, c.text) << c.name;
      EXPECT_EQ(run.result->chunks, std::vector<std::string>{c.text}) << c.name;
    } else {
      ASSERT_FALSE(run.result.ok()) << c.name;
      EXPECT_EQ(run.result.error(), c.text) << c.name;
    }
  }
}

TEST(ProcessDocument, AFiftyMegabyteTextFileIsChunked) {
  std::string text;
  text.reserve(50u << 20);
  const std::string sentence = "The ledger lists every ship that entered the harbour that week. ";
  while (text.size() + sentence.size() < (50u << 20)) text += sentence;
  auto run = process("ledger.txt", text);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  ASSERT_GT(run.result->chunks.size(), 40000u);
  EXPECT_EQ(run.result->chunks.front().rfind("The ledger lists", 0), 0u);
  for (const auto& chunk : run.result->chunks) ASSERT_LE(chunk.size(), 1200u);
}

TEST(ProcessDocument, StatusesReachTheLoopInOrderBeforeTheResult) {
  WorkerPool pool(2);
  CoreLoop loop;
  std::vector<std::string> statuses;
  bool result_seen = false;
  auto result = testing::await_on(loop, [&]() -> asio::awaitable<Result<ProcessedDocument>> {
    auto processing = process_document(pool.executor(), "two-pages.pdf", fixture("two-pages.pdf"),
                                      [&](const std::string& s) {
                                        EXPECT_TRUE(loop.on_loop_thread());
                                        EXPECT_FALSE(result_seen);
                                        statuses.push_back(s);
                                      });
    auto r = co_await std::move(processing);
    result_seen = true;
    co_return r;
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(statuses.size(), 4u);
}

}  // namespace
}  // namespace zentaro
