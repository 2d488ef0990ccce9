#pragma once
// An HTML page parsed into a tree (gumbo), with the few queries the web
// services need: elements by class or by a test, attributes, and the text
// content of an element.
//
// Outside pages are untrusted: the parser's cost grows with the depth of the
// open-element stack, so before parsing, start tags that would nest deeper
// than a fixed bound, and start tags beyond a fixed count, are left out (their
// text stays). Ordinary pages are far below both bounds.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace zentaro {

class HtmlElement {
 public:
  explicit HtmlElement(const GumboInternalNode* node) : node_(node) {}

  // The lower-case tag name ("div"); empty for unknown tags.
  std::string_view tag() const;
  // The attribute's value (entities decoded); nullopt when absent.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // The class attribute, split at white space, holds this name.
  bool has_class(std::string_view name) const;
  // The first descendant (not this element) in document order with the class.
  std::optional<HtmlElement> first_descendant_with_class(std::string_view name) const;
  // All text below this element, concatenated in document order.
  std::string text() const;

 private:
  const GumboInternalNode* node_;
};

class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // Every element for which `test` holds, in document order.
  std::vector<HtmlElement> elements(const std::function<bool(const HtmlElement&)>& test) const;
  std::vector<HtmlElement> elements_with_class(std::string_view name) const;

 private:
  std::string source_;  // the parser's output points into it
  GumboInternalOutput* output_;
};

// The page with its nesting bounded as described above (exposed for tests).
inline constexpr std::size_t kMaxHtmlDepth = 512;
inline constexpr std::size_t kMaxHtmlStartTags = 30000;
std::string bound_html_nesting(std::string_view html);

}  // namespace zentaro
