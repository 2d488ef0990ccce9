/*
 * Turns a page into a gumbo tree and answers queries by walking it. The constructor makes the text
 * valid UTF-8, runs a light scan that drops start tags past the depth and count bounds, and only
 * then parses. One iterative walk serves both the searches and the gathering of text. Elements are
 * bare pointers into the tree and attribute values are views into it, so neither may outlive the
 * document object.
 */
#include "web/html_document.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"

namespace zentaro {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

constexpr std::array<std::string_view, 16> kVoidTags = {"area", "base", "br",    "col",  "embed", "hr",
                                                         "img",  "input", "link", "meta", "param", "source",
                                                         "track", "wbr", "keygen", "basefont"};
// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 9> kRawTextTags = {"script",  "style",   "textarea", "title", "xmp",
                                                          "iframe", "noembed", "noframes", "plaintext"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Position of `needle` (lower-case ASCII) in `text` from `from`, ignoring
// ASCII case; npos when absent.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;
  const char first = needle[0];
  while (from + needle.size() <= text.size()) {
    const char* hit = nullptr;
    // Search for either case of the first letter.
    const void* lower = std::memchr(text.data() + from, first, text.size() - from);
    // A needle such as "</script" starts with a character that has no case, so one memchr is
    // enough; a letter needs two, and the nearer hit is tried first.
    const char upper_first = static_cast<char>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first);
    const void* upper = upper_first == first ? nullptr : std::memchr(text.data() + from, upper_first, text.size() - from);
    if (lower && upper) hit = std::min(static_cast<const char*>(lower), static_cast<const char*>(upper));
    else hit = static_cast<const char*>(lower ? lower : upper);
    if (!hit) return std::string_view::npos;
    std::size_t at = static_cast<std::size_t>(hit - text.data());
    if (at + needle.size() > text.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 1; k < needle.size() && same; ++k) same = ascii_lower(text[at + k]) == needle[k];
    if (same) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  return nullptr;  // text, comments; template contents are not part of the page's tree
}

// Visits the descendants of `root` in document order (iteratively: pages
// may nest deeply) until `visit` returns false.
template <class Visit>
void for_each_descendant(const GumboNode* root, Visit visit) {
  // Each entry is a node and the index of its next child, so deep nesting uses this vector and not
  // the call stack.
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  if (const GumboVector* kids = children_of(root)) stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = children_of(node);
    if (next >= kids->length) {
      stack.pop_back();
      continue;
    }
    // The index moves on and the child is copied out before the emplace_back below, which may
    // reallocate the stack and leave node and next dangling.
    const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    if (!visit(child)) return;
    if (children_of(child)) stack.emplace_back(child, 0);
  }
}

}  // namespace

std::string bound_html_nesting(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> open;  // lower-case names of the start tags kept and not yet closed
  std::size_t kept_start_tags = 0;
  std::size_t i = 0;
  const std::size_t n = html.size();
  auto tag_end = [&](std::size_t from) {
    std::size_t end = html.find('>', from);
    return end == std::string_view::npos ? n : end + 1;
  };
  auto read_name = [&](std::size_t from) {
    std::string name;
    while (from < n && !is_html_space(html[from]) && html[from] != '/' && html[from] != '>') {
      name += ascii_lower(html[from++]);
    }
    return name;
  };
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    // Comments are copied whole, so tags written inside them count towards neither bound.
    if (html.substr(i, 4) == "<!--") {
      std::size_t close = html.find("-->", i + 4);
      std::size_t end = close == std::string_view::npos ? n : close + 3;
      out.append(html.substr(i, end - i));
      i = end;
    } else if (i + 1 < n && is_ascii_alpha(html[i + 1])) {
      std::string name = read_name(i + 1);
      std::size_t end = tag_end(i + 1);
      // Void elements hold no children, so they are kept even when a bound is reached.
      if (one_of(kVoidTags, name)) {
        out.append(html.substr(i, end - i));
        i = end;
      } else if (open.size() >= kMaxHtmlDepth || kept_start_tags >= kMaxHtmlStartTags) {
        i = end;  // left out; the text after it stays
      } else if (one_of(kRawTextTags, name)) {
        ++kept_start_tags;
        // The content is copied without being scanned, so the "<" of "a<b" in a script opens
        // nothing. The end tag is left for the next round; without one, the rest of the page is
        // content. The name stays off the open list because nothing nests inside.
        std::size_t close = find_ignoring_case(html, "</" + name, end);
        if (close == std::string_view::npos) close = n;
        out.append(html.substr(i, close - i));
        i = close;
      } else {
        ++kept_start_tags;
        open.push_back(std::move(name));
        out.append(html.substr(i, end - i));
        i = end;
      }
    } else if (i + 2 < n && html[i + 1] == '/' && is_ascii_alpha(html[i + 2])) {
      std::string name = read_name(i + 2);
      auto match = std::find(open.rbegin(), open.rend(), name);
      // Closing a tag also closes those opened inside it: with div, p, b open, "</p>" leaves div.
      // std::next(match).base() is the forward iterator at the match itself; match.base() would
      // point one past it and leave p open. An end tag without a match changes nothing here but is
      // still copied.
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
      std::size_t end = tag_end(i + 2);
      out.append(html.substr(i, end - i));
      i = end;
    } else {
      // Not a tag, as in "a < b" or "<!DOCTYPE": one character is copied, so the scan still moves
      // forward.
      out += '<';
      ++i;
    }
  }
  return out;
}

std::string_view HtmlElement::tag() const {
  if (node_->type != GUMBO_NODE_ELEMENT) return {};
  const GumboElement& e = node_->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  return {};
}

// The name must be given in lower case, as the comparison is exact. A present but empty attribute
// gives an empty view, not nullopt.
std::optional<std::string_view> HtmlElement::attribute(std::string_view name) const {
  if (node_->type != GUMBO_NODE_ELEMENT) return std::nullopt;
  const GumboVector& attrs = node_->v.element.attributes;
  for (unsigned k = 0; k < attrs.length; ++k) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
    // Attribute names arrive in lower case.
    if (name == a->name) return std::string_view(a->value);
  }
  return std::nullopt;
}

bool HtmlElement::has_class(std::string_view name) const {
  auto classes = attribute("class");
  if (!classes) return false;
  std::string_view rest = *classes;
  // Whole names are compared: "result  title" has the classes "result" and "title" but not "res".
  while (!rest.empty()) {
    while (!rest.empty() && is_html_space(rest.front())) rest.remove_prefix(1);
    std::size_t len = 0;
    while (len < rest.size() && !is_html_space(rest[len])) ++len;
    // A length of 0 comes from trailing white space and must not match an empty name.
    if (len > 0 && rest.substr(0, len) == name) return true;
    rest.remove_prefix(len);
  }
  return false;
}

std::optional<HtmlElement> HtmlElement::first_descendant_with_class(std::string_view name) const {
  std::optional<HtmlElement> found;
  for_each_descendant(node_, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT && HtmlElement(node).has_class(name)) {
      found.emplace(node);
      return false;
    }
    return true;
  });
  return found;
}

// Nothing is put between the pieces: "<b>a</b><i>b</i>" gives "ab". White-space nodes are included
// so that words parted only by them stay apart.
std::string HtmlElement::text() const {
  std::string out;
  for_each_descendant(node_, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA)
      out += node->v.text.text;
    return true;
  });
  return out;
}

// source_ is declared before output_ and so is filled first; the parser must read from it, since
// the argument may be gone while the tree is still in use.
HtmlDocument::HtmlDocument(std::string_view html) : source_(bound_html_nesting(to_valid_utf8(html))) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors of outside pages are of no interest
  output_ = gumbo_parse_with_options(&options, source_.data(), source_.size());
}

HtmlDocument::~HtmlDocument() {
  // The default options fit here: the ones used for parsing differ only in max_errors, so the
  // deallocator is the same.
  if (output_) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

std::vector<HtmlElement> HtmlDocument::elements(const std::function<bool(const HtmlElement&)>& test) const {
  std::vector<HtmlElement> found;
  if (!output_) return found;
  for_each_descendant(output_->document, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT && test(HtmlElement(node))) found.emplace_back(node);
    return true;
  });
  return found;
}

std::vector<HtmlElement> HtmlDocument::elements_with_class(std::string_view name) const {
  return elements([name](const HtmlElement& e) { return e.has_class(name); });
}

}  // namespace zentaro
