#pragma once
// XML documents: parse, build, path queries (XPath 1.0), write.
//
// A document owns its nodes; a K_xml_node_t is a borrowed handle that stays valid until that
// node is removed or the document is destroyed. Parsing refuses documents with a document type
// declaration (so no DTD is read and no entity of one is expanded); only the five predefined
// entities and character references are decoded. Texts returned as `const char*` belong to the
// document and stay valid until that node changes; `char*` results are malloc'ed, freed by the
// caller. Not thread-safe; a document that nobody changes may be read from several threads.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_xml_doc_s K_xml_doc_t;
typedef struct K_xml_node_s K_xml_node_t;
typedef struct K_xml_nodeset_s K_xml_nodeset_t;

typedef enum {
  K_XML_NONE = 0,
  K_XML_DOCUMENT = 1,  // the document node, parent of the top element
  K_XML_ELEMENT = 2,
  K_XML_TEXT = 3,   // character data, CDATA sections included
  K_XML_OTHER = 4,  // comments, processing instructions, the declaration
} K_xml_type_t;

// Documents larger than this, or nested deeper than K_XML_MAX_DEPTH elements, are refused.
#define K_XML_MAX_BYTES (64u << 20)
#define K_XML_MAX_DEPTH 256

// Query flags.
enum { K_XML_XPATH_NOCASE = 0x2 };  // element and attribute names match without regard to case

// Write flags; without any the document is written on one line with no declaration.
enum {
  K_XML_WRITE_INDENT = 0x08,       // one node per line, indented by two blanks per level
  K_XML_WRITE_DECLARATION = 0x40,  // starts with <?xml version="1.0" encoding="UTF-8"?>
};

// --- documents --------------------------------------------------------------------------------

K_EXPORT K_xml_doc_t* K_xml_doc_create(void) K_NOEXCEPT;  // an empty document
// Parses `len` bytes of XML (UTF-8; UTF-16 or UTF-32 with a byte-order mark). Comments are kept,
// the declaration and processing instructions are dropped, and text nodes of white space only
// are left out. NULL on failure, the reason (with the byte offset of a syntax error) in `errbuf`.
K_EXPORT K_xml_doc_t* K_xml_parse(const char* text, size_t len, char* errbuf,
                                  size_t errlen) K_NOEXCEPT;
K_EXPORT K_xml_doc_t* K_xml_read_file(const char* path, char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT void K_xml_doc_destroy(K_xml_doc_t* doc) K_NOEXCEPT;  // NULL does nothing

// The document node (its children are the top element, comments and the like).
K_EXPORT K_xml_node_t* K_xml_doc_node(K_xml_doc_t* doc) K_NOEXCEPT;
// The top element, or NULL when there is none.
K_EXPORT K_xml_node_t* K_xml_doc_element(K_xml_doc_t* doc) K_NOEXCEPT;

// --- reading nodes ----------------------------------------------------------------------------

K_EXPORT int K_xml_node_type(const K_xml_node_t* node)
    K_NOEXCEPT;  // K_xml_type_t; K_XML_NONE for NULL
// An element's name ("" for other nodes).
K_EXPORT const char* K_xml_node_name(const K_xml_node_t* node) K_NOEXCEPT;
// A text node's text, or an element's first text child's text; "" when there is none.
K_EXPORT const char* K_xml_node_text(const K_xml_node_t* node) K_NOEXCEPT;
// The value of an element's attribute, NULL when it has none of that name.
K_EXPORT const char* K_xml_node_attr(const K_xml_node_t* node, const char* name) K_NOEXCEPT;

K_EXPORT K_xml_node_t* K_xml_node_parent(const K_xml_node_t* node) K_NOEXCEPT;
K_EXPORT K_xml_node_t* K_xml_node_first_child(const K_xml_node_t* node) K_NOEXCEPT;
K_EXPORT K_xml_node_t* K_xml_node_next_sibling(const K_xml_node_t* node) K_NOEXCEPT;
// The first child element called `name` (exact), NULL when none.
K_EXPORT K_xml_node_t* K_xml_node_child(const K_xml_node_t* node, const char* name) K_NOEXCEPT;

// --- building ---------------------------------------------------------------------------------

// Appends a new element under `parent` (the document node or an element); NULL for an invalid
// name or parent.
K_EXPORT K_xml_node_t* K_xml_node_add_element(K_xml_node_t* parent, const char* name) K_NOEXCEPT;
// Appends a text node under an element.
K_EXPORT K_xml_node_t* K_xml_node_add_text(K_xml_node_t* parent, const char* text) K_NOEXCEPT;
// Sets an attribute, replacing its value when present; false for an invalid name or node.
K_EXPORT bool K_xml_node_set_attr(K_xml_node_t* node, const char* name,
                                  const char* value) K_NOEXCEPT;
K_EXPORT bool K_xml_node_remove_attr(K_xml_node_t* node, const char* name) K_NOEXCEPT;
// A text node: sets its text. An element: sets its first text child, adding one when it has
// none.
K_EXPORT bool K_xml_node_set_text(K_xml_node_t* node, const char* text) K_NOEXCEPT;
// Removes a node with everything under it; its handle and those below it become invalid.
K_EXPORT bool K_xml_node_remove(K_xml_node_t* node) K_NOEXCEPT;
K_EXPORT void K_xml_node_remove_children(K_xml_node_t* node) K_NOEXCEPT;

// --- path queries -----------------------------------------------------------------------------

// Evaluates an XPath 1.0 expression from `context` (a node or the document node); the result is
// the matching nodes in document order, an empty set when none match; NULL with the reason in
// `errbuf` for an invalid expression or one that gives no node set.
K_EXPORT K_xml_nodeset_t* K_xml_xpath(const K_xml_node_t* context, const char* expr, unsigned flags,
                                      char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT size_t K_xml_nodeset_count(const K_xml_nodeset_t* set) K_NOEXCEPT;
// The n-th match; NULL past the end and for a match that is an attribute.
K_EXPORT K_xml_node_t* K_xml_nodeset_node(const K_xml_nodeset_t* set, size_t n) K_NOEXCEPT;
// The n-th match's value: an attribute's value, a text node's text, an element's first text;
// NULL past the end.
K_EXPORT const char* K_xml_nodeset_value(const K_xml_nodeset_t* set, size_t n) K_NOEXCEPT;
K_EXPORT void K_xml_nodeset_destroy(K_xml_nodeset_t* set) K_NOEXCEPT;  // NULL does nothing
// The first match as a node, and its value; NULL when nothing matches or the query fails.
K_EXPORT K_xml_node_t* K_xml_xpath_node(const K_xml_node_t* context, const char* expr,
                                        unsigned flags) K_NOEXCEPT;
K_EXPORT const char* K_xml_xpath_value(const K_xml_node_t* context, const char* expr,
                                       unsigned flags) K_NOEXCEPT;

// --- writing ----------------------------------------------------------------------------------

// The node (the document node for the whole document) and everything under it as text; text
// and attribute values are escaped. K_XML_WRITE_* flags. Caller frees.
K_EXPORT char* K_xml_write(const K_xml_node_t* node, unsigned flags, size_t* len) K_NOEXCEPT;
K_EXPORT bool K_xml_write_file(const K_xml_doc_t* doc, const char* path, unsigned flags,
                               char* errbuf, size_t errlen) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
