#pragma once
// A small SVG writer: elements, attributes and text appended to one string. Every text and
// attribute value is escaped, so whatever a server put in a title, the file parses as XML.
#include <string>
#include <string_view>
#include <vector>

namespace app::svg {

// Appends text escaped for XML 1.0: the markup characters as references, and every character
// XML 1.0 does not allow (the C0 controls but tab, line feed and carriage return, U+FFFE,
// U+FFFF) and every byte that is not part of well-formed UTF-8 as U+FFFD. In an attribute
// (attribute true) tab, line feed and carriage return become references too, so that they
// survive the parser's normalization.
void AppendEscaped(std::string& out, std::string_view text, bool attribute);

// Appends a length or coordinate with at most one decimal, without trailing zeros: "12", "7.5".
void AppendNumber(std::string& out, double v);

class Writer {
 public:
  // Starts an element; attributes follow until the next open, text or close.
  Writer& open(std::string_view name);
  Writer& attr(std::string_view name, std::string_view value);
  Writer& attr(std::string_view name, double value);
  Writer& Text(std::string_view t);
  // Closes the innermost element ("/>" when it has no content).
  Writer& close();
  // Closes every element still open and hands out the document.
  std::string finish();

 private:
  void endStartTag();

  std::string out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::vector<std::string> open_;  // names of the elements open, outermost first
  bool inStartTag_ = false;
};

}  // namespace app::svg
