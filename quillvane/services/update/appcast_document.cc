#include "quillvane/services/update/appcast_document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>


namespace qv::update {
namespace {

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

bool matches(const xmlNode* node, std::string_view namespaceUri, std::string_view localName) {
  if (node->type != XML_ELEMENT_NODE || view(node->name) != localName) return false;
  const std::string_view href = node->ns == nullptr ? std::string_view() : view(node->ns->href);
  return href == namespaceUri;
}

void collect(xmlNode* node, std::string_view namespaceUri, std::string_view localName, std::vector<XmlElement>& out) {
  for (xmlNode* child = node; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (matches(child, namespaceUri, localName)) out.emplace_back(child);
    collect(child->children, namespaceUri, localName, out);
  }
}

std::optional<std::string> owned(xmlChar* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return out;
}

// Marks the context and stops it; parse() reports the refusal.
void refuseDocumentType(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* context = static_cast<xmlParserCtxtPtr>(userData);
  static int marker = 0;
  context->_private = &marker;
  xmlStopParser(context);
}

}  // namespace

std::optional<std::string> XmlElement::attribute(std::string_view name) const {
  std::string key(name);
  return owned(xmlGetNoNsProp(node_, reinterpret_cast<const xmlChar*>(key.c_str())));
}

std::optional<std::string> XmlElement::attribute(std::string_view namespaceUri, std::string_view name) const {
  std::string key(name);
  std::string uri(namespaceUri);
  return owned(xmlGetNsProp(node_, reinterpret_cast<const xmlChar*>(key.c_str()),
                            reinterpret_cast<const xmlChar*>(uri.c_str())));
}

std::vector<XmlElement> XmlElement::children(std::string_view namespaceUri, std::string_view localName) const {
  std::vector<XmlElement> out;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (matches(child, namespaceUri, localName)) out.emplace_back(child);
  }
  return out;
}

std::string XmlElement::innerText() const {
  return owned(xmlNodeGetContent(node_)).value_or(std::string());
}

void AppcastDocument::Free::operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }

AppcastDocument AppcastDocument::parse(std::string_view text) {
  if (text.size() > kMaxAppcastBytes) throw AppcastFormatError("The update feed is larger than its size limit.");
  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (context == nullptr) throw AppcastFormatError("The update feed could not be read.");
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> owner(context, &xmlFreeParserCtxt);
  // No network, no entity expansion, no DTD loading; errors are ours to report.
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  // An appcast needs no document type: any declaration stops the parser
  // before an entity can be declared, let alone expanded.
  context->sax->internalSubset = &refuseDocumentType;
  context->_private = nullptr;
  const int result = xmlParseDocument(context);
  std::unique_ptr<xmlDoc, Free> doc(context->myDoc);
  context->myDoc = nullptr;
  if (context->_private != nullptr) {
    throw AppcastFormatError("The update feed declares a document type, which an update feed never needs.");
  }
  if (result != 0 || !context->wellFormed || doc == nullptr) {
    throw AppcastFormatError("The update feed is not well-formed XML.");
  }
  return AppcastDocument(doc.release());
}

std::vector<XmlElement> AppcastDocument::elements(std::string_view namespaceUri, std::string_view localName) const {
  std::vector<XmlElement> out;
  collect(xmlDocGetRootElement(doc_.get()), namespaceUri, localName, out);
  return out;
}

}  // namespace qv::update
