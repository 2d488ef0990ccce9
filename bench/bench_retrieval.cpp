// Which passages a question gets, measured on real documents nobody here
// wrote (bench/retrieval/questions.json names them; fetch-documents fetches
// them once): each document is extracted and chunked as an upload does,
// embedded with the real model and stored in one conversation of a real
// record store. For every question, the five chunks each ranking puts first
// are checked for the question's answer string.
//   - recall at 5 of the cosine ranking alone (what the program did before),
//     of the BM25 ranking alone, and of the two fused, and the median size of
//     the document context each gives;
//   - the same for other tokenizers of the full-text index, side by side;
//   - ranking 10,000 stored chunks, warm, as a question does (full-text index
//     and embedding included), and the index's size.
// Usage: bench_retrieval MODEL_DIR DOCUMENTS_DIR QUESTIONS_JSON [--details]
// Prints tab-separated rows: name, value, unit, target. With --details, each
// question's place of its answer in each ranking goes to stderr.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event_loop.hpp"
#include "base/text.hpp"
#include "conversation/document_context.hpp"
#include "data/model_catalog.hpp"
#include "data/record_store.hpp"
#include "documents/document_processor.hpp"
#include "embeddings/embedding_service.hpp"
#include "embeddings/retrieval.hpp"

namespace {

using namespace zentaro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One cut serves all the rankings and the call to rank_document_chunks, so the recall figures and
// the check against the program's own path compare lists of the same length.
constexpr std::size_t kTop = kDefaultTopChunks;
constexpr const char* kConversation = "eval";
constexpr const char* kLargeConversation = "large";
// The row labels of the large run and the literal 'large' in its SQL are written out by hand, so a
// change here or to kLargeConversation must be made there too.
constexpr std::size_t kLargeChunks = 10000;

// The file must equal a document's file name exactly, since that match decides which document has
// to hold the answer. The answer stays as written in the set and is collapsed only when it is
// compared.
struct Question {
  std::string file;
  std::string question;
  std::string answer;
};

struct Document {
  std::string file;
  std::string text;  // white space collapsed
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void row(const std::string& name, double value, const char* unit, const char* target, int decimals = 2) {
  std::printf("%s\t%.*f\t%s\t%s\n", name.c_str(), decimals, value, unit, target);
}

// Runs of white space as one space: a PDF's line breaks are not part of an answer.
std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Remembers a run of white space without writing it. The one space goes out only when a visible
  // character follows, so a run at either end of the text vanishes: " a \n b " becomes "a b".
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one byte after the last match, not after its end, so overlapping matches
  // count too: "aa" stands twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 1, 2, 4, 10 gives 3. The empty case must return first, because mid - 1 would wrap
// around at zero.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One ranking method's results over the questions.
struct Tally {
  std::size_t found = 0;
  std::vector<double> context_sizes;
  // The size is that of the text document_context_text builds from these chunks, in UTF-16 units.
  // It is recorded for a miss as well as a hit, so the median covers all the questions asked.
  void add(bool hit, const std::vector<RankedChunk>& top) {
    found += hit ? 1 : 0;
    context_sizes.push_back(static_cast<double>(utf16_length(document_context_text(top))));
  }
};

// The full-text search over another index of the same rows, in the same form
// as the record store's.
class IndexVariant {
 public:
  // Builds the index and prepares its one query. The table name and tokenizer are joined into the
  // SQL because neither can be a bound parameter. A tokenizer SQLite refuses leaves ok() false
  // with a message on stderr, and the caller drops that variant.
  IndexVariant(sqlite3* db, std::string table, std::string tokenize) : db_(db), table_(std::move(table)) {
    // With content='document_chunks' the index keeps no copy of the text and refers to that
    // table's rows by rowid. The tokenizer stands in double quotes so that the single quotes
    // inside an argument such as tokenchars '_' need no escaping.
    const std::string create = "CREATE VIRTUAL TABLE " + table_ +
                               " USING fts5(chunk_text, content='document_chunks', tokenize=\"" + tokenize + "\")";
    // Creating an external content table indexes none of the rows already there. This FTS5
    // command, written as an insert into the column named after the table, reads them all in.
    const std::string rebuild = "INSERT INTO " + table_ + "(" + table_ + ") VALUES ('rebuild')";
    ok_ = sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_exec(db_, rebuild.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok_) std::fprintf(stderr, "bench_retrieval: %s: %s\n", tokenize.c_str(), sqlite3_errmsg(db_));
    // The index yields rowids, so the join brings back the chunk ids and the conversation to
    // filter on. FTS5's rank is lower for a better match, which is why the ascending order puts
    // the best first.
    const std::string select = "SELECT document_chunks.id FROM " + table_ + " JOIN document_chunks ON "
                               "document_chunks.rowid = " + table_ + ".rowid WHERE " + table_ +
                               " MATCH ?1 AND document_chunks.conversation_id = ?2 ORDER BY rank LIMIT ?3";
    if (ok_) ok_ = sqlite3_prepare_v2(db_, select.c_str(), -1, &select_, nullptr) == SQLITE_OK;
  }
  // Must run before the connection is closed. Finalizing a null statement does nothing, so a
  // variant whose set-up failed is destroyed the same way.
  ~IndexVariant() { sqlite3_finalize(select_); }
  bool ok() const { return ok_; }

  // Gives the ids of the matching chunks, best first and at most kKeywordHits of them, the form
  // fuse_rankings takes as its keyword hits. An empty match text gives no ids without asking
  // SQLite.
  std::vector<std::string> search(const std::string& match) {
    std::vector<std::string> ids;
    if (!ok_ || match.empty()) return ids;
    sqlite3_bind_text(select_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(select_, 2, kConversation, -1, SQLITE_STATIC);
    sqlite3_bind_int64(select_, 3, static_cast<sqlite3_int64>(kKeywordHits));
    while (sqlite3_step(select_) == SQLITE_ROW)
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
    // Ends the read and makes the statement ready for the next question's bindings, which SQLite
    // refuses on a statement still being stepped.
    sqlite3_reset(select_);
    return ids;
  }

 private:
  sqlite3* db_;
  std::string table_;
  sqlite3_stmt* select_ = nullptr;
  bool ok_ = false;
};

// Where the first chunk holding the answer stands in a full ranking (1 is
// the best), or 0.
std::size_t place_of(const std::vector<RankedChunk>& ranking, const std::vector<bool>& holds,
                     const std::map<std::string, std::size_t>& position) {
  // Each ranked chunk is led back by its id to its index in the stored order, which is how holds
  // is laid out. If the third chunk is the first to hold the answer, the result is 3. An id
  // missing from position makes at() throw.
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    if (holds[position.at(ranking[i].match.id)]) return i + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "--details")) {
    std::fputs("usage: bench_retrieval MODEL_DIR DOCUMENTS_DIR QUESTIONS_JSON [--details]\n", stderr);
    return 2;
  }
  const fs::path model_dir = argv[1];
  const fs::path documents_dir = argv[2];
  // The check above lets a fifth argument through only if it is --details, so the count alone is
  // enough here.
  const bool details = argc == 5;
  nlohmann::json set;
  {
    std::ifstream in(argv[3]);
    // With exceptions off, a file that is missing or is not JSON gives a discarded value. That is
    // no object, so it ends in the same message as a set without its two keys.
    set = nlohmann::json::parse(in, nullptr, false);
  }
  if (!set.is_object() || !set.contains("documents") || !set.contains("questions")) {
    std::fprintf(stderr, "bench_retrieval: %s is no question set\n", argv[3]);
    return 1;
  }

  // The documents as an upload reads them.
  std::vector<Document> documents;
  // The index in this vector is a chunk's identity from here on: the rows of holds, the embedding
  // results and the values of position all follow it. Nothing may reorder or remove chunks later.
  std::vector<DocumentChunk> chunks;  // as stored, in upload order
  for (const auto& d : set["documents"]) {
    const std::string file = d["file"].get<std::string>();
    auto processed = process_document_file_blocking(file, documents_dir / file, [](const std::string&) {});
    if (!processed) {
      std::fprintf(stderr, "bench_retrieval: %s: %s\n", file.c_str(), processed.error().c_str());
      return 1;
    }
    documents.push_back({file, collapse_space(processed->text)});
    for (auto& text : processed->chunks) {
      // Counts across all documents, so ids stay unique and the creation times rise without ties.
      // If the first document gives chunks 0 to 2, the second starts at chunk-3 with time 3. The
      // embedding stays empty until the model has run.
      const auto n = static_cast<std::int64_t>(chunks.size());
      chunks.push_back({"chunk-" + std::to_string(n), kConversation, file, std::move(text), "", n});
    }
  }

  // Every answer stands exactly once in its own document and nowhere else.
  std::vector<Question> questions;
  std::vector<std::vector<bool>> holds;  // per question, per chunk
  for (const auto& q : set["questions"]) {
    Question question{q["file"].get<std::string>(), q["question"].get<std::string>(), q["answer"].get<std::string>()};
    const std::string answer = collapse_space(question.answer);
    for (const auto& d : documents) {
      // An answer that stood twice, or in another document too, would make a hit ambiguous. The
      // set is therefore refused unless the count is 1 in the question's own document and 0 in
      // each other one.
      const std::size_t expected = d.file == question.file ? 1 : 0;
      if (count_of(d.text, answer) != expected) {
        std::fprintf(stderr, "bench_retrieval: the answer \"%s\" stands %zu times in %s\n", answer.c_str(),
                     count_of(d.text, answer), d.file.c_str());
        return 1;
      }
    }
    // The chunk's text is collapsed just as the answer was, or a line break inside the passage
    // would hide it. The test of the file name keeps a chunk of another document from counting.
    std::vector<bool> in_chunk;
    for (const auto& c : chunks)
      in_chunk.push_back(c.file_name == question.file && collapse_space(c.chunk_text).find(answer) != std::string::npos);
    // The answer can stand in the whole document and still be cut in two by a chunk boundary. No
    // ranking could then find it, and each method's recall would be capped for a reason unrelated
    // to ranking.
    if (std::none_of(in_chunk.begin(), in_chunk.end(), [](bool b) { return b; })) {
      std::fprintf(stderr, "bench_retrieval: no chunk holds the whole answer \"%s\"\n", answer.c_str());
      return 1;
    }
    questions.push_back(std::move(question));
    holds.push_back(std::move(in_chunk));
  }

  CoreLoop loop;
  WorkerPool pool(2);
  EmbeddingService service(loop.executor(), pool.executor(), {model_dir, "", std::nullopt});
  std::vector<std::string> texts;
  // Copies the texts, since embed_texts takes the vector by move while the chunks are still needed
  // for storing and ranking.
  for (const auto& c : chunks) texts.push_back(c.chunk_text);
  auto vectors = block_on(loop, service.embed_texts(std::move(texts)));
  if (!vectors) {
    std::fprintf(stderr, "bench_retrieval: embedding: %s\n", vectors.error().c_str());
    return 1;
  }
  // The call as a whole can succeed while a single text fails, so each result is checked before
  // use. One chunk without a vector would distort the cosine ranking.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto& vector = (*vectors)[i];
    if (!vector) {
      std::fprintf(stderr, "bench_retrieval: embedding: %s\n", vector.error().c_str());
      return 1;
    }
    chunks[i].embedding = serialise_embedding(*vector);
  }

  // mkdtemp writes the final name over the X's in place, so it needs this writable string, and the
  // path is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "zentaro-bench-retrieval-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const fs::path file = dir / kDatabaseFileName;
  int status = 0;
  {
    // The store reads its time through this variable, held by reference. Setting it to the chunk's
    // number before each save gives the rows the creation times 0, 1, 2 and so on that the local
    // copies already carry.
    std::int64_t now = 0;
    RecordStore store(file, model_catalog(), [&now] { return now; });
    if (!block_on(loop, store.init_database())) return 1;
    if (!block_on(loop, store.create_conversation(kConversation, "Documents", "zentarogpt"))) return 1;
    for (const auto& c : chunks) {
      now = c.created_at;
      auto saved = block_on(loop, store.save_document_chunk(c.id, c.conversation_id, c.file_name, c.chunk_text,
                                                            parse_embedding(c.embedding)));
      if (!saved) return 1;
    }
    auto stored = block_on(loop, store.get_document_chunks_shared(kConversation));
    // Compares the number, the order and the fields of the chunks. The code below ranks the local
    // copies but takes scores computed over the stored ones, so the two lists must agree index by
    // index. It also shows that the embeddings survive being written and read back.
    if (!stored || **stored != chunks) {
      std::fputs("bench_retrieval: the stored chunks differ from those written\n", stderr);
      return 1;
    }
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < chunks.size(); ++i) position[chunks[i].id] = i;
    // One chunk with the answer among those given is enough, wherever it stands in the list.
    auto hit = [&](std::size_t q, const std::vector<RankedChunk>& top) {
      return std::any_of(top.begin(), top.end(), [&](const RankedChunk& r) { return holds[q][position[r.match.id]]; });
    };

    // Other tokenizers of the full-text index, over the same rows.
    sqlite3* raw = nullptr;
    // A second connection to the store's file, so the variants index the very rows the store
    // wrote. Their tables are added to this same database under names of their own.
    sqlite3_open(file.c_str(), &raw);
    struct Variant {
      std::string label;
      std::unique_ptr<IndexVariant> index;
      std::size_t bm25_found = 0, fused_found = 0;
    };
    std::vector<Variant> variants;
    const std::pair<const char*, const char*> tokenizers[] = {
        {"unicode61", "unicode61"},
        {"unicode61 tokenchars '_'", "unicode61 remove_diacritics 2 tokenchars '_'"},
        {"unicode61 tokenchars '-'", "unicode61 remove_diacritics 2 tokenchars '-'"},
        {"unicode61 tokenchars '_-.'", "unicode61 remove_diacritics 2 tokenchars '_-.'"},
        {"porter unicode61", "porter unicode61 remove_diacritics 2"},
        {"trigram", "trigram"},
    };
    for (std::size_t i = 0; i < std::size(tokenizers); ++i) {
      auto index = std::make_unique<IndexVariant>(raw, "variant_" + std::to_string(i), tokenizers[i].second);
      // The label travels with its index, so a tokenizer this SQLite lacks just has no rows in the
      // output and the others keep their right names.
      if (index->ok()) variants.push_back({tokenizers[i].first, std::move(index)});
    }

    Tally cosine, bm25, fused;
    std::size_t keyword_found = 0;
    // Other constants of the fusion, over the same two rankings.
    const double fusion_constants[] = {2, 5, 10, 20, 30, 60, 100};
    std::vector<std::size_t> constant_found(std::size(fusion_constants), 0);
    // Stands in for the cosine scores where a ranking must do without the model.
    const std::vector<double> none;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      const auto& question = questions[q].question;
      auto hits = block_on(loop, store.search_document_chunks(kConversation, question, kKeywordHits));
      auto scores = block_on(loop, service.score_chunks(question, *stored));
      if (!hits || !scores) {
        std::fputs("bench_retrieval: a ranking failed\n", stderr);
        return 1;
      }
      // Ranks all the chunks, not just five, so that --details can tell how far down an answer
      // stands. The recall figures use only the head of these lists.
      const auto by_cosine = fuse_rankings(question, chunks, *scores, {}, chunks.size());
      const auto by_bm25 = fuse_rankings(question, chunks, none, *hits, chunks.size());
      const auto by_both = fuse_rankings(question, chunks, *scores, *hits, chunks.size());
      // The smaller of the two sizes keeps the end iterator inside the list when the documents
      // give fewer than five chunks.
      auto top = [](const std::vector<RankedChunk>& all) {
        return std::vector<RankedChunk>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(kTop, all.size())));
      };
      cosine.add(hit(q, top(by_cosine)), top(by_cosine));
      bm25.add(hit(q, top(by_bm25)), top(by_bm25));
      fused.add(hit(q, top(by_both)), top(by_both));
      // With neither scores nor index hits, fuse_rankings has only the question and the chunks'
      // own text to go by. This is the row called keyword share.
      keyword_found += hit(q, fuse_rankings(question, chunks, none, {}, kTop)) ? 1 : 0;
      // The program's own path gives the same five.
      auto program = block_on(loop, rank_document_chunks(store, service, kConversation, question, kTop));
      // Guards the measurement itself: if the program's path chose other chunks or another order,
      // the recall printed here would not describe it. The run goes on and prints its figures, but
      // exits with 1.
      if (!program || *program != top(by_both)) {
        std::fprintf(stderr, "bench_retrieval: rank_document_chunks differs from the fusion for \"%s\"\n",
                     question.c_str());
        status = 1;
      }
      // Each pass fuses the same scores and hits again and changes only the last argument, so a
      // difference between these rows comes from the constant alone.
      for (std::size_t k = 0; k < std::size(fusion_constants); ++k)
        constant_found[k] += hit(q, fuse_rankings(question, chunks, *scores, *hits, kTop, fusion_constants[k])) ? 1 : 0;
      // All variants get the same match text and the same cosine scores, so they differ only in
      // how their index splits the words.
      const std::string match = chunk_search_query(question);
      for (auto& v : variants) {
        const auto ids = v.index->search(match);
        v.bm25_found += hit(q, fuse_rankings(question, chunks, none, ids, kTop)) ? 1 : 0;
        v.fused_found += hit(q, fuse_rankings(question, chunks, *scores, ids, kTop)) ? 1 : 0;
      }
      // When the index found nothing, the BM25 order does not come from it, so its place is
      // printed as 0, the same as for an answer not found.
      if (details) {
        std::fprintf(stderr, "%-16s cosine %3zu  bm25 %3zu  fused %3zu  %s\n", questions[q].file.c_str(),
                     place_of(by_cosine, holds[q], position), hits->empty() ? 0 : place_of(by_bm25, holds[q], position),
                     place_of(by_both, holds[q], position), question.c_str());
      }
    }
    const double n = static_cast<double>(questions.size());
    const std::string of = " (" + std::to_string(questions.size()) + " questions, " +
                           std::to_string(documents.size()) + " documents, " + std::to_string(chunks.size()) +
                           " chunks)";
    row("retrieval recall@5, cosine alone (before)" + of, static_cast<double>(cosine.found) / n, "share", "-");
    row("retrieval recall@5, BM25 alone (without a model, after)" + of, static_cast<double>(bm25.found) / n, "share",
        "-");
    row("retrieval recall@5, keyword share (without a model, before)" + of, static_cast<double>(keyword_found) / n,
        "share", "-");
    const double cosine_recall = static_cast<double>(cosine.found) / n;
    char fused_target[64];
    // The target asks for both a fixed floor and a gain of 0.2 over the cosine ranking of this
    // run: a cosine recall of 0.65 prints ">= 0.90 and >= 0.85". It is only printed and does not
    // change the exit status.
    std::snprintf(fused_target, sizeof fused_target, ">= 0.90 and >= %.2f", cosine_recall + 0.2);
    row("retrieval recall@5, cosine and BM25 fused (after)" + of, static_cast<double>(fused.found) / n, "share",
        fused_target);
    const double cosine_context = median(cosine.context_sizes);
    char context_target[64];
    // The fused context should stay within a tenth of the cosine one, so that better recall is not
    // bought with a longer prompt. A median of 4000 gives "3600 to 4400".
    std::snprintf(context_target, sizeof context_target, "%.0f to %.0f", cosine_context * 0.9, cosine_context * 1.1);
    row("document context, median size, cosine alone", cosine_context, "chars", "-", 0);
    row("document context, median size, BM25 alone", median(bm25.context_sizes), "chars", "-", 0);
    row("document context, median size, fused", median(fused.context_sizes), "chars", context_target, 0);
    for (const auto& v : variants) {
      row("  index tokenizer " + v.label + ": recall@5, BM25 alone", static_cast<double>(v.bm25_found) / n, "share",
          "-");
      row("  index tokenizer " + v.label + ": recall@5, fused", static_cast<double>(v.fused_found) / n, "share", "-");
    }
    for (std::size_t k = 0; k < std::size(fusion_constants); ++k)
      row("  fusion constant " + std::to_string(static_cast<int>(fusion_constants[k])) + ": recall@5, fused",
          static_cast<double>(constant_found[k]) / n, "share", "-");
    // Destroys the variants and with them their prepared statements. sqlite3_close refuses to
    // close a connection that still has any, so this order matters.
    variants.clear();
    sqlite3_close(raw);
  }

  // 10,000 stored chunks in one conversation: the documents' chunks over and
  // over under new ids, written in one transaction as a second program would
  // (the index's triggers run as for any write).
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // One transaction for all the rows; without it each insert would commit by itself, 10,000
    // times over.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO conversations VALUES ('large', 'Large', 'zentarogpt', 0, 0)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO document_chunks VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr);
    for (std::size_t i = 0; i < kLargeChunks; ++i) {
      // Goes round the real chunks until the count is reached. With 400 of them, row 400 is chunk
      // 0 again and its file name gets the prefix "1-", so each round looks like a new set of
      // files.
      const auto& c = chunks[i % chunks.size()];
      const std::string id = "large-" + std::to_string(i);
      const std::string name = std::to_string(i / chunks.size()) + "-" + c.file_name;
      // The id and the name die at the end of each pass while the bindings outlast the reset, so
      // SQLite copies them. The chunk's text and embedding outlive the statement and are bound
      // without a copy.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, kLargeConversation, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, c.chunk_text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, c.embedding.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(i));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Stays negative if the dbstat table, which SQLite offers only when built with it, cannot be
    // read. The size row is then left out instead of showing a false zero.
    double index_bytes = -1;
    sqlite3_stmt* size = nullptr;
    // FTS5 spreads an index over several tables that share its name as a prefix, hence the pattern
    // and the sum. The variant tables built earlier do not match it.
    if (sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'document_chunks_fts%'", -1, &size,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(size) == SQLITE_ROW)
      index_bytes = sqlite3_column_double(size, 0);
    sqlite3_finalize(size);
    sqlite3_close(db);

    RecordStore store(file, model_catalog());
    if (!block_on(loop, store.init_database())) return 1;
    auto stored = block_on(loop, store.get_document_chunks_shared(kLargeConversation));
    // The results of the single inserts are not looked at, so this count is what shows that all
    // the rows arrived and are visible to the store.
    if (!stored || (*stored)->size() != kLargeChunks) return 1;
    // Warm: the chunks read and their vectors cached by a first question.
    (void)block_on(loop, rank_document_chunks(store, service, kLargeConversation, "How are documents stored?", kTop));
    std::vector<double> ranking, search, scoring, fusing;
    for (const auto& q : questions) {
      // The whole path is timed first, then its parts one by one, with the clock restarted for
      // each. The parts are separate calls, so their medians need not add up to the first figure.
      auto started = Clock::now();
      (void)block_on(loop, rank_document_chunks(store, service, kLargeConversation, q.question, kTop));
      ranking.push_back(ms_since(started));
      started = Clock::now();
      (void)block_on(loop, store.search_document_chunks(kLargeConversation, q.question, kKeywordHits));
      search.push_back(ms_since(started));
      started = Clock::now();
      auto scores = block_on(loop, service.score_chunks(q.question, *stored));
      scoring.push_back(ms_since(started));
      // Fetched again between two timings: the scoring time is already taken and the clock starts
      // anew on the next line, so this search counts in neither figure.
      auto hits = block_on(loop, store.search_document_chunks(kLargeConversation, q.question, kKeywordHits));
      started = Clock::now();
      (void)fuse_rankings(q.question, **stored, scores ? *scores : std::vector<double>{},
                          hits ? *hits : std::vector<std::string>{}, kTop);
      fusing.push_back(ms_since(started));
    }
    row("ranking 10,000 stored chunks, cosine and BM25 fused, warm (median)", median(ranking), "ms", "<= 10");
    row("  the full-text search alone (median)", median(search), "ms", "-");
    row("  embedding the question and cosine over all alone (median)", median(scoring), "ms", "-");
    row("  fusing the two rankings alone (median)", median(fusing), "ms", "-");
    double text_bytes = 0;
    // Walks the chunks in the same round as the inserts did, so the total is the text really
    // stored, repeats included, and can be set against the index's size.
    for (std::size_t i = 0; i < kLargeChunks; ++i) text_bytes += static_cast<double>(chunks[i % chunks.size()].chunk_text.size());
    char name[96];
    std::snprintf(name, sizeof name, "full-text index of 10,000 chunks (%.1f MiB of text)", text_bytes / (1024.0 * 1024.0));
    if (index_bytes >= 0) row(name, index_bytes / (1024.0 * 1024.0), "MiB", "-");
  }
  // Comes after the block above, whose end destroys the store, so the database is no longer in use
  // when its folder goes.
  fs::remove_all(dir);
  loop.stop();
  pool.stop();
  // Is 1 only if the program's own ranking differed for some question; a figure that misses its
  // printed target still ends in 0.
  return status;
}
