// A parsed appcast feed (XML through libxml2) with namespace-aware element
// search. The parser never fetches anything, and a feed that declares a
// document type (and so could declare entities) is refused whole, so a feed
// cannot reach the network or the file system nor grow in memory. Owns its
// tree.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;

namespace qv::update {

// The application's own appcast namespace: `hostIntegration` and the item
// attributes "version" and "os" live in it.
inline constexpr char kQuillvaneAppcastNamespace[] = "https://schemas.quillvane.app/appcast/1";

// The largest feed that is read at all; the fetch stops receiving there too.
inline constexpr std::size_t kMaxAppcastBytes = 4 * 1024 * 1024;

class AppcastFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A view of one element; valid while its document lives.
class XmlElement {
 public:
  explicit XmlElement(xmlNode* node) : node_(node) {}

  // An attribute without a namespace.
  std::optional<std::string> attribute(std::string_view name) const;
  // An attribute in `namespaceUri`.
  std::optional<std::string> attribute(std::string_view namespaceUri, std::string_view name) const;
  // Direct child elements named `localName` in `namespaceUri` (empty: none).
  std::vector<XmlElement> children(std::string_view namespaceUri, std::string_view localName) const;
  // Every text below the element, concatenated.
  std::string innerText() const;

 private:
  xmlNode* node_;
};

class AppcastDocument {
 public:
  // Throws AppcastFormatError for text that is not well-formed XML, that
  // declares a document type, or that is larger than kMaxAppcastBytes.
  static AppcastDocument parse(std::string_view text);

  // Every element named `localName` in `namespaceUri` (empty: no namespace),
  // in document order.
  std::vector<XmlElement> elements(std::string_view namespaceUri, std::string_view localName) const;

 private:
  struct Free {
    void operator()(xmlDoc* doc) const;
  };
  explicit AppcastDocument(xmlDoc* doc) : doc_(doc) {}

  std::unique_ptr<xmlDoc, Free> doc_;
};

}  // namespace qv::update
