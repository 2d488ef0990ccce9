// The HTML document wrapper: class queries, attributes, text, and pages
// built to make the parser slow.

#include "web/html_document.hpp"

#include <gtest/gtest.h>

#include "web_test_support.hpp"

namespace zentaro {
namespace {

// Gathers the text of the matching elements in the order the document returns them, so tests can
// compare whole lists.
std::vector<std::string> texts_with_class(const HtmlDocument& doc, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : doc.elements_with_class(name)) out.push_back(e.text());
  return out;
}

// Class names are split at spaces and tabs and must match as a whole, so "results" is not
// "result". Text includes script content but not comments, and attribute names match in any case.
TEST(HtmlDocument, ClassesAttributesAndText) {
  HtmlDocument doc(
      "<div class=' result\tweb '>one<!-- hidden --><b>two</b><script>three</script></div>"
      "<p class=results>no</p><p class='result__a result'>four &amp; <i>five</i></p>"
      "<meta NAME=twitter:image content='http://x.test/a.png'>");
  EXPECT_EQ(texts_with_class(doc, "result"), (std::vector<std::string>{"onetwothree", "four & five"}));
  EXPECT_EQ(texts_with_class(doc, "results"), std::vector<std::string>{"no"});
  auto metas = doc.elements([](const HtmlElement& e) { return e.tag() == "meta"; });
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].attribute("name"), "twitter:image");
  EXPECT_EQ(metas[0].attribute("content"), "http://x.test/a.png");
  EXPECT_EQ(metas[0].attribute("property"), std::nullopt);
  auto first = doc.elements_with_class("result")[0];
  // The search stays inside the div; the paragraph that carries this class is its sibling.
  EXPECT_EQ(first.first_descendant_with_class("result__a"), std::nullopt);
}

// The comparison is byte for byte: below the bound, the page must not be rewritten at all.
TEST(HtmlDocument, OrdinaryPagesPassTheNestingBoundUnchanged) {
  for (const char* name : {"results.html", "solar.html", "bing_tiles.html", "bing_og.html"}) {
    const std::string page = testing::read_fixture(name);
    EXPECT_EQ(bound_html_nesting(page), page) << name;
  }
}

TEST(HtmlDocument, HostileNestingIsBoundedAndLaterContentStillParses) {
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string tail = "<div class=result>after</div>";
  // Closed nesting gives the later content back; open nesting leaves the
  // tags past the bound out (their text stays) and ends in bounded time.
  struct Case {
    std::string page;
    std::vector<std::string> results;
  } cases[] = {
      {repeat("<div>", 200000) + repeat("</div>", 200000) + tail, {"after"}},
      {repeat("<div><table>", 100000) + tail, {}},
      {repeat("<b x=1><i>", 100000) + tail, {}},
      {repeat("<div></x>", 200000) + tail, {}},
      {repeat("<p>a", 200000) + tail, {}},
  };
  for (const auto& c : cases) {
    HtmlDocument doc(c.page);
    EXPECT_EQ(texts_with_class(doc, "result"), c.results) << c.page.substr(0, 20);
  }
}

}  // namespace
}  // namespace zentaro
