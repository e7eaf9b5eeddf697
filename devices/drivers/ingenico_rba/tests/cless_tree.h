#pragma once
// Reading back a generated contactless file: its 0x0 node through the simulator's own XML
// reader, children by tag, and the framework's kernel values a node is expected to carry.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/emv_xml.h"
#include "ingenico_rba/xml_reader.h"
#include "kbase/buf.h"
#include "kdevices/kd_emv.h"

namespace rba_test {

inline std::string tag_of(const rbasim::XmlElement& e) {
  return e.attrs.empty() ? "" : e.attrs[0].second;
}

// The first child of `e` with tag `tag`, or null.
inline const rbasim::XmlElement* child(const rbasim::XmlElement& e, const std::string& tag) {
  for (const rbasim::XmlElement& c : e.children) {
    if (tag_of(c) == tag) return &c;
  }
  return nullptr;
}

inline std::vector<std::string> tags_of(const rbasim::XmlElement& e) {
  std::vector<std::string> out;
  for (const rbasim::XmlElement& c : e.children) out.push_back(tag_of(c));
  return out;
}

// The 0x0 node of the contactless file the device would generate now.
inline rbasim::XmlElement cless_top(KD_dev_t* dev, bool pan_retrieval) {
  rbasim::XmlDocument doc;
  std::string error;
  EXPECT_TRUE(rbasim::read_xml(kd::rba::gen_cless_xml(dev, pan_retrieval), &doc, &error)) << error;
  return doc.root.children.empty() ? rbasim::XmlElement() : doc.root.children[0];
}

inline std::string hex_text(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// The bytes a framework builder appends for the AID.
inline std::string built(KD_dev_t* dev, const char* aid,
                         bool (*gen)(KD_dev_t*, const char*, K_buf_t*)) {
  K_buf_t* b = K_buf_create(16);
  gen(dev, aid, b);
  std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  return out;
}

inline std::string hex_of(KD_dev_t* dev, const char* aid,
                          bool (*gen)(KD_dev_t*, const char*, K_buf_t*)) {
  return hex_text(built(dev, aid, gen));
}

inline std::string cless_9f33(KD_dev_t* dev, const char* aid) {
  char text[16] = "";
  KD_icc_gen_cless_9F33(dev, aid, text, sizeof text);
  return text;
}

}  // namespace rba_test
