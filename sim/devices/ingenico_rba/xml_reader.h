#pragma once
// A small reader of the TLV-tree XML files a host uploads (EMVCONTACT.XML and the like), written
// from the XML syntax alone so that a test can read back what the terminal stored: the
// declaration's attributes, elements with their attributes in document order, and text.
// Comments and processing instructions are skipped; a DOCTYPE is refused.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rbasim {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // in document order
  std::string text;                                         // character data, entities read
  std::vector<XmlElement> children;
};

struct XmlDocument {
  std::vector<std::pair<std::string, std::string>> declaration;
  XmlElement root;
};

// False with the reason and byte offset in `error` for text that is not well formed.
bool read_xml(std::string_view text, XmlDocument* out, std::string* error);

}  // namespace rbasim
