#include "documents/docx_reader.hpp"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zentaro {
namespace {

constexpr char kTooLarge[] = "The Word document is too large to read (over 200 MB uncompressed)";

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/documents/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Entry {
  std::string name;
  std::string data;
  bool stored = false;  // no compression
};

// A zip archive of the entries, built in memory.
std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  zip_source_keep(buffer);
  for (const auto& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const auto index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0);
    if (e.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);

  std::string out;
  EXPECT_EQ(zip_source_open(buffer), 0);
  char chunk[4096];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

std::string docx(std::string document_xml, bool stored = false) {
  return make_zip({{"word/document.xml", std::move(document_xml), stored}});
}

std::string body(const std::string& content) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
         R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
         R"( xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"><w:body>)" +
         content + "</w:body></w:document>";
}

// The bomb, its document part claiming 1 KiB: only reading can tell.
std::string understate_document_size(std::string zip) {
  const std::string name = "word/document.xml";
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  int patched = 0;
  for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos && at + 46 + name.size() <= zip.size();
       ++at) {
    if (zip.compare(at, 4, "PK\3\4") == 0 && zip.compare(at + 30, name.size(), name) == 0) {
      put32(at + 22, 1024);
      ++patched;
    } else if (zip.compare(at, 4, "PK\1\2") == 0 && zip.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24, 1024);
      ++patched;
    }
  }
  EXPECT_EQ(patched, 2);
  return zip;
}

TEST(DocxReader, ThreeParagraphsFixture) {
  auto text = read_docx_text(read_fixture("three-paragraphs.docx"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "ZentaroGPT reads Word documents.\n\n"
            "A paragraph in a table cell.\n\n"
            "Name:\tValue\nSecond line\n\n");
}

// Footnotes then endnotes follow the body, whatever order the parts have in
// the archive; Word's separator notes, headers, footers and comments stay out.
TEST(DocxReader, NotesFollowTheBody) {
  const std::string w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  const auto notes = [&](const std::string& kind, const std::string& content) {
    return "<w:" + kind + "s " + w + ">" + content + "</w:" + kind + "s>";
  };
  const std::string separators =
      R"(<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/><w:t>sep</w:t></w:r></w:p></w:footnote>)"
      R"(<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:t>cont</w:t></w:r></w:p></w:footnote>)";
  const std::string footnotes = notes(
      "footnote", separators +
                      R"(<w:footnote w:id="1"><w:p><w:r><w:t>First note.</w:t></w:r></w:p>)"
                      R"(<w:p><w:r><w:t>Its second paragraph.</w:t></w:r></w:p></w:footnote>)"
                      R"(<w:footnote w:type="normal" w:id="2"><w:p><w:r><w:t>Second note.</w:t></w:r></w:p></w:footnote>)");
  const std::string endnotes =
      notes("endnote", R"(<w:endnote w:id="1"><w:p><w:r><w:t>An endnote.</w:t></w:r></w:p></w:endnote>)");
  const std::string document = body(
      R"(<w:p><w:r><w:t>Body</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r><w:r><w:t> text.</w:t></w:r></w:p>)");
  const std::string header = R"(<w:hdr )" + w + R"(><w:p><w:r><w:t>A header</w:t></w:r></w:p></w:hdr>)";
  const std::string comments =
      R"(<w:comments )" + w + R"(><w:comment w:id="0"><w:p><w:r><w:t>A comment</w:t></w:r></w:p></w:comment></w:comments>)";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string text;
  } cases[] = {
      {"body only", {{"word/document.xml", document}}, "Body text.\n\n"},
      {"notes stored first",
       {{"word/endnotes.xml", endnotes},
        {"word/footnotes.xml", footnotes},
        {"word/header1.xml", header},
        {"word/comments.xml", comments},
        {"word/document.xml", document}},
       "Body text.\n\nFirst note.\n\nIts second paragraph.\n\nSecond note.\n\nAn endnote.\n\n"},
      {"endnotes only", {{"word/document.xml", document}, {"word/endnotes.xml", endnotes}},
       "Body text.\n\nAn endnote.\n\n"},
      {"damaged notes", {{"word/document.xml", document}, {"word/footnotes.xml", "<w:footnotes"}},
       "Body text.\n\n"},
  };
  for (const auto& c : cases) {
    auto text = read_docx_text(make_zip(c.entries));
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(DocxReader, ParagraphText) {
  const std::pair<std::string, std::string> cases[] = {
      {body("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and "
            "plain</w:t></w:r></w:p>"),
       "Bold and plain\n\n"},
      {body("<w:p><w:r><w:t xml:space=\"preserve\">  two  </w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
            "</w:t></w:r></w:p><w:p/>"),
       "  two   \n\n\n\n"},
      {body("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t><w:noBreakHyphen/>"
            "<w:t>e</w:t><w:softHyphen/><w:t>f</w:t><w:sym w:font=\"Wingdings\" w:char=\"F04A\"/></w:r></w:p>"),
       "a\tb\nc\nd-ef\n\n"},
      {body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs><w:sectPr/></w:pPr>"
            "<w:r><w:t>x</w:t></w:r></w:p><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>"),
       "x\n\n"},
      {body("<w:p><w:r><w:t xml:space=\"preserve\">kept </w:t></w:r><w:del w:id=\"1\"><w:r><w:delText>gone "
            "</w:delText></w:r></w:del><w:ins w:id=\"2\"><w:r><w:t>added</w:t></w:r></w:ins></w:p>"),
       "kept added\n\n"},
      {body("<w:p><w:moveFrom w:id=\"1\"><w:r><w:t>moved</w:t></w:r></w:moveFrom><w:r><w:t xml:space=\"preserve\">"
            "stay </w:t></w:r><w:moveTo w:id=\"2\"><w:r><w:t>moved</w:t></w:r></w:moveTo></w:p>"),
       "stay moved\n\n"},
      {body("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
            "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r><w:r><w:fldChar "
            "w:fldCharType=\"end\"/></w:r><w:fldSimple w:instr=\" DATE \"><w:r><w:t>today</w:t></w:r></w:fldSimple>"
            "</w:p>"),
       "3today\n\n"},
      {body("<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:t>a1</w:t></w:r></w:p></w:tc><w:tc><w:tbl><w:tr><w:tc>"
            "<w:p><w:r><w:t>inner</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:p/></w:tc></w:tr></w:tbl>"),
       "a1\n\ninner\n\n\n\n"},
      {body("<w:sdt><w:sdtPr><w:alias w:val=\"Title\"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>Block</w:t></w:r>"
            "</w:p></w:sdtContent></w:sdt><w:p><w:sdt><w:sdtContent><w:r><w:t>inline</w:t></w:r></w:sdtContent>"
            "</w:sdt><w:hyperlink><w:r><w:t xml:space=\"preserve\"> link</w:t></w:r></w:hyperlink></w:p>"),
       "Block\n\ninline link\n\n"},
      // A text box: the drawing and its older fallback hold the same text.
      {body("<w:p><w:r><w:t>Anchor</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
            "<wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent><w:p><w:r><w:t>In the box</w:t>"
            "</w:r></w:p></w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>"
            "</mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent><w:p><w:r><w:t>In the box</w:t>"
            "</w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>"
            "<w:r><w:t xml:space=\"preserve\"> text</w:t></w:r></w:p><w:p><w:r><w:t>Next</w:t></w:r></w:p>"),
       "Anchor text\n\nIn the box\n\nNext\n\n"},
      {body("<w:p><w:r><w:t xml:space=\"preserve\">Area: </w:t></w:r><m:oMath><m:r><m:t>\u03c0r\u00b2</m:t></m:r>"
            "</m:oMath></w:p>"),
       "Area: \u03c0r\u00b2\n\n"},
      {body("<w:p><w:r><w:ruby><w:rt><w:r><w:t>\u304b\u3093</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>\u6f22</w:t>"
            "</w:r></w:rubyBase></w:ruby></w:r></w:p>"),
       "\u6f22\n\n"},
      {body("<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#x263A;</w:t><w:t><![CDATA[ <raw> ]]></w:t></w:r></w:p>"),
       "a & b <c> \u263a <raw> \n\n"},
      {body(""), ""},
      // Other prefixes for the same namespace.
      {"<ns0:document xmlns:ns0=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><ns0:body><ns0:p>"
       "<ns0:r><ns0:t>ns0</ns0:t></ns0:r></ns0:p></ns0:body></ns0:document>",
       "ns0\n\n"},
      {"<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body><p><r><t>plain</t>"
       "<tab/><t>names</t></r></p></body></document>",
       "plain\tnames\n\n"},
  };
  for (const auto& [xml, expected] : cases) {
    auto text = read_docx_text(docx(xml));
    ASSERT_TRUE(text.ok()) << xml << "\n" << text.error();
    EXPECT_EQ(*text, expected) << xml;
  }
}

// Paragraphs in text boxes in paragraphs, very deep: no stack exhaustion,
// no copying per level.
TEST(DocxReader, DeeplyNestedParagraphs) {
  constexpr int kDepth = 200000;
  std::string xml;
  for (int i = 0; i < kDepth; ++i) xml += "<w:p><w:r><w:t>x</w:t></w:r><w:r><w:txbxContent>";
  for (int i = 0; i < kDepth; ++i) xml += "</w:txbxContent></w:r></w:p>";
  auto text = read_docx_text(docx(body(xml)));
  ASSERT_TRUE(text.ok()) << text.error();
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "x\n\n";
  EXPECT_EQ(*text, expected);
}

TEST(DocxReader, MalformedInputs) {
  const std::string valid = read_fixture("three-paragraphs.docx");
  std::string random(4096, '\0');
  std::mt19937 gen(7);
  for (auto& c : random) c = static_cast<char>(gen());
  const std::string paragraph = "<w:p><w:r><w:t>checked</w:t></w:r></w:p>";
  std::string bad_crc = docx(body(paragraph), /*stored=*/true);
  bad_crc[bad_crc.find("checked")] = 'C';

  const std::pair<std::string, std::string> cases[] = {
      {"", "Could not read the Word document: Not a zip archive"},
      {random, "Could not read the Word document: Not a zip archive"},
      {valid.substr(0, valid.size() / 2), "Could not read the Word document: Not a zip archive"},
      {make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/styles.xml", "<w:styles/>"}}),
       "Could not find the main document part (word/document.xml) in the file"},
      {docx(body("<w:p><w:r><w:t>open")), "Could not read the Word document: Start-end tags mismatch"},
      {docx("just text"), "Could not read the Word document: No document element found"},
      {docx(""), "Could not read the Word document: No document element found"},
      {bad_crc, "Could not read the Word document: CRC error"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto text = read_docx_text(bytes);
    ASSERT_FALSE(text.ok()) << expected;
    EXPECT_EQ(text.error(), expected);
  }
}

TEST(DocxReader, DamagedCopiesFailCleanly) {
  const std::string valid = read_fixture("three-paragraphs.docx");
  for (std::size_t size = 0; size < valid.size(); ++size) {
    auto text = read_docx_text(std::string_view(valid).substr(0, size));
    EXPECT_FALSE(text.ok()) << size;
  }
  // Any one byte changed: read, or refused with one of the failure texts.
  for (std::size_t at = 0; at < valid.size(); ++at) {
    std::string copy = valid;
    copy[at] = static_cast<char>(copy[at] ^ 0x5a);
    auto text = read_docx_text(copy);
    if (text.ok()) continue;
    const std::string& e = text.error();
    EXPECT_TRUE(e.starts_with("Could not read the Word document: ") || e.starts_with("Could not find the main") ||
                e == kTooLarge)
        << at << ": " << e;
  }
}

TEST(DocxReader, RefusesZipBombs) {
  const std::string bomb = read_fixture("docx-bomb.docx");
  ASSERT_LT(bomb.size(), 300u * 1024);
  const std::string cases[] = {bomb, understate_document_size(bomb)};
  for (const auto& bytes : cases) {
    auto text = read_docx_text(bytes);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), kTooLarge);
  }
}

}  // namespace
}  // namespace zentaro
