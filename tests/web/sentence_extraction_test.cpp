// Page cleaning and sentence extraction.

#include "web/sentence_extraction.hpp"

#include <gtest/gtest.h>

namespace zentaro {
namespace {

// The order of steps shows in the results. Script and style blocks vanish without a gap, while
// other tags turn into a space, hence "ab c". Entities are decoded after the tags are gone, so an
// escaped <b> survives as text. The ampersand is decoded before &lt;, which turns &amp;lt; into a
// plain "<", yet &amp;amp; loses just one level. In the first row the block runs on to the exact
// closing tag </Script>, so the x before it goes too.
TEST(CleanPageText, RemovesCodeAndTagsThenDecodesAndCollapses) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<p>Hello</p><SCRIPT src=x>var a = '<p>';</script >x</Script>world", "Hello world"},
      {"a<style type=\"t\">p{}</style>b<scriptx>c", "ab c"},
      {"<script>never closed <b>bold</b>", "never closed bold"},
      {"x&amp;lt;y &amp;amp; &nbsp;&quot;q&quot; &#39;s&#39; 1&ndash;2&mdash;3", "x<y &amp; \"q\" 's' 1-2-3"},
      {"&lt;b&gt;kept&lt;/b&gt;", "<b>kept</b>"},
      {"tail <a href='x", "tail"},
      {"a <> b </> c", "a <> b c"},
      {"  one\n\t two\xC2\xA0\xE2\x80\x83three\xE3\x80\x80 ", "one two three"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.html), c.text) << c.html;
}

// Terms are lower-cased and repeats are kept, so a word asked twice weighs twice in
// sentence_score. The ï is not a word character: it splits naïve into "na" and "ve", both too
// short to keep.
TEST(QueryTerms, KeepLongWordsThatAreNotStopWords) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  } cases[] = {
      {"Tell me about the Solar-Panels, who?", {"solar", "panels"}},
      {"solar of SOLAR", {"solar", "solar"}},
      {"foo_bar baz42 naïve AI 3d", {"foo_bar", "baz42"}},
      {"what is this", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_terms(c.query), c.terms) << c.query;
}

// A term found anywhere in the sentence gives 1.5, and 2 more for each whole-word match, ignoring
// case. The first row is 1.5 + 2 * 2 = 5.5; Solarium holds solar only as a substring and gets 1.5.
// The total is halved for the 15-character sentence and for the 303-character one.
TEST(SentenceScore, SubstringAndWholeWordsThenHalving) {
  const std::vector<std::string> solar{"solar"};
  const std::string long_tail(290, 'z');
  struct Case {
    std::string sentence;
    std::vector<std::string> terms;
    double score;
  } cases[] = {
      {"Solar panels need sun and SOLAR storage.", solar, 5.5},
      {"solar and solar", solar, 2.75},
      {"solar, solar " + long_tail, solar, 2.75},
      {"Solarium visits are fun for everybody.", solar, 1.5},
      {"Solar energy is free and panels are cheap.", {"solar", "panels", "wind"}, 7.0},
      {"Solar energy is free and solar panels are cheap.", {"solar", "solar"}, 11.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sentence_score(c.sentence, c.terms), c.score) << c.sentence;
}

TEST(ExtractRelevantSentences, OrdersBySelectsOnceAndStaysShort) {
  // Highest score first, ties in text order, repeats (any case) and
  // sentences inside a selected one skipped, short and unrelated ones left out.
  const std::vector<std::string> texts{
      "Wind farms are big. Solar panels and solar farms make power. The sky is blue today, really!",
      "SOLAR PANELS AND SOLAR FARMS MAKE POWER. Solar cells are small parts of panels.",
      "Solar is nice. Solar farms make power",
  };
  EXPECT_EQ(extract_relevant_sentences(texts, "solar panels"),
            "Solar panels and solar farms make power. Solar cells are small parts of panels.");
  // Both words are dropped by query_terms, and without terms nothing can be selected.
  EXPECT_EQ(extract_relevant_sentences(texts, "the who"), "");
  EXPECT_EQ(extract_relevant_sentences({"", "No match at all here, none."}, "solar"), "");
}

TEST(ExtractRelevantSentences, AtMostTwentySentencesAndAboutFourThousandCharacters) {
  std::vector<std::string> many;
  std::string expected;
  // Equal scores leave the text order standing, and the distinct three-digit numbers keep any
  // sentence from being a repeat of another or lying inside it.
  for (int i = 0; i < 25; ++i) {
    std::string s = "Fact number " + std::to_string(100 + i) + " about solar power.";
    many.push_back(s);
    if (i < 20) expected += (i ? " " : "") + s;
  }
  EXPECT_EQ(extract_relevant_sentences(many, "solar"), expected);

  // Sentences of 290 characters: after 14 the joined text passes 4000.
  std::vector<std::string> long_ones;
  expected.clear();
  // The length is 6 + 3 + 276 + 5 = 290. Thirteen sentences with their spaces make 3782
  // characters, still under 4000, so a fourteenth is added whole and brings the text to 4073.
  for (int i = 0; i < 20; ++i) {
    std::string s = "Solar " + std::to_string(100 + i) + std::string(276, 'x') + " end.";
    ASSERT_EQ(s.size(), 290u);
    long_ones.push_back(s);
    if (i < 14) expected += (i ? " " : "") + s;
  }
  std::string joined;
  // Joining them into a single text makes the extractor find the sentence ends itself.
  for (const auto& s : long_ones) joined += (joined.empty() ? "" : " ") + s;
  EXPECT_EQ(extract_relevant_sentences({joined}, "solar"), expected);
}

}  // namespace
}  // namespace zentaro
