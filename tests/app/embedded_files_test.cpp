#include "app/embedded_files.hpp"

#include <gtest/gtest.h>

#include "support/brotli_fixture.hpp"

namespace zentaro {
namespace {

const testing::FileTable& fixture() {
  static const testing::FileTable table({
      {"/index.html", "<start page>"},
      {"/about.html", "<about>"},
      {"/docs/index.html", "<docs>"},
      {"/a", "plain a"},
      {"/a.html", "a as html"},
      {"/static/js/main.1234.js", "console.log(1)"},
  });
  return table;
}

struct LookupCase {
  std::string request;
  std::string served;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, TriesPathThenHtmlThenIndexThenStartPage) {
  EmbeddedFiles files(fixture().table());
  const EmbeddedFile* f = files.lookup(GetParam().request);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(Table, Lookup,
                         ::testing::Values(LookupCase{"/index.html", "/index.html"},
                                           LookupCase{"/", "/index.html"},
                                           LookupCase{"", "/index.html"},
                                           LookupCase{"/about", "/about.html"},
                                           LookupCase{"/docs", "/docs/index.html"},
                                           LookupCase{"/docs/", "/docs/index.html"},
                                           LookupCase{"/a", "/a"},
                                           LookupCase{"static/js/main.1234.js", "/static/js/main.1234.js"},
                                           LookupCase{"/?token=abc", "/index.html"},
                                           LookupCase{"/chat/42", "/index.html"},
                                           LookupCase{"/missing.js", "/index.html"}));

TEST(EmbeddedFiles, ServesDecompressedBytesWithTheirType) {
  EmbeddedFiles files(fixture().table());
  auto page = files.serve("/chat/42");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->body, "<start page>");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  auto script = files.serve("/static/js/main.1234.js");
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedFiles, DamagedEntryOrNoStartPageIsAnError) {
  static const unsigned char garbage[] = {1, 2, 3, 4, 5};
  const EmbeddedFile damaged[] = {{"/index.html", garbage, sizeof garbage, 10}};
  auto r = EmbeddedFiles(damaged).serve("/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/index.html"), std::string::npos);

  const testing::FileTable only_script(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}});
  EXPECT_FALSE(EmbeddedFiles(only_script.table()).serve("/nothing").ok());
}

}  // namespace
}  // namespace zentaro
