// XML reader: any text either fails with a reason or gives a document that path queries walk and
// that writes out as text which reads back.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "kbase/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  char err[256];
  K_xml_doc_t* doc = K_xml_parse(text, size, err, sizeof err);
  if (!doc) return 0;
  K_xml_node_t* top = K_xml_doc_node(doc);
  for (const char* expr : {"//*[@id]", "PaymentTrans/Trans", "//text()", "//@*"}) {
    for (unsigned flags : {0u, unsigned{K_XML_XPATH_NOCASE}}) {
      K_xml_nodeset_t* set = K_xml_xpath(top, expr, flags, err, sizeof err);
      if (!set) std::abort();
      for (size_t n = 0; n < K_xml_nodeset_count(set); ++n)
        if (!K_xml_nodeset_value(set, n)) std::abort();
      K_xml_nodeset_destroy(set);
    }
  }
  for (unsigned flags : {0u, unsigned{K_XML_WRITE_INDENT | K_XML_WRITE_DECLARATION}}) {
    size_t len = 0;
    char* out = K_xml_write(top, flags, &len);
    if (!out) std::abort();
    K_xml_doc_t* back = K_xml_parse(out, len, err, sizeof err);
    if (!back) std::abort();
    K_xml_doc_destroy(back);
    std::free(out);
  }
  K_xml_doc_destroy(doc);
  return 0;
}
