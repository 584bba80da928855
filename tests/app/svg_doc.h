#pragma once
// An SVG file read back by a real XML parser (libxml2), with XPath queries in which the prefix
// "s" names the SVG namespace.
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <vector>

namespace testutil {

class SvgDoc {
 public:
  // Strict parse: no recovery, no network; Ok() is false on any error.
  explicit SvgDoc(const std::string& text)
      : doc_(xmlReadMemory(text.data(), int(text.size()), "day.svg", nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING)) {
    if (!doc_) return;
    ctx_ = xmlXPathNewContext(doc_);
    xmlXPathRegisterNs(ctx_, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
  }
  ~SvgDoc() {
    if (ctx_) xmlXPathFreeContext(ctx_);
    if (doc_) xmlFreeDoc(doc_);
  }
  SvgDoc(const SvgDoc&) = delete;
  SvgDoc& operator=(const SvgDoc&) = delete;

  bool Ok() const { return doc_ != nullptr; }

  // The value of an XPath expression as a number (count(...)) or a string.
  double number(const std::string& xpath) const {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx_);
    double v = r ? xmlXPathCastToNumber(r) : -1;
    xmlXPathFreeObject(r);
    return v;
  }
  std::string Text(const std::string& xpath) const {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx_);
    std::string out;
    if (r) {
      xmlChar* s = xmlXPathCastToString(r);
      out = reinterpret_cast<const char*>(s);
      xmlFree(s);
    }
    xmlXPathFreeObject(r);
    return out;
  }
  // The string values of every node the expression selects.
  std::vector<std::string> texts(const std::string& xpath) const {
    std::vector<std::string> out;
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx_);
    if (r && r->nodesetval) {
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
        xmlChar* s = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
        out.emplace_back(s ? reinterpret_cast<const char*>(s) : "");
        xmlFree(s);
      }
    }
    xmlXPathFreeObject(r);
    return out;
  }

 private:
  xmlDocPtr doc_;
  xmlXPathContextPtr ctx_ = nullptr;
};

}  // namespace testutil
