#pragma once
// Owning pointers for kbase handles, for C++ callers: each frees its handle with the handle's own
// destroy call when it goes out of scope; release() hands the handle on.

#include <cstdlib>
#include <memory>

#include "kbase/buf.h"
#include "kbase/csv.h"
#include "kbase/hash_dict.h"
#include "kbase/http.h"
#include "kbase/ini.h"
#include "kbase/json.h"
#include "kbase/list.h"
#include "kbase/parser.h"
#include "kbase/rand.h"
#include "kbase/re.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"
#include "kbase/store.h"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "kbase/xml.h"

namespace k {

template <auto Destroy>
struct Destroyer {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Destroy(handle);
  }
};
template <typename T, auto Destroy>
using Owned = std::unique_ptr<T, Destroyer<Destroy>>;

using BufPtr = Owned<K_buf_t, K_buf_destroy>;
using CsvPtr = Owned<K_csv_t, K_csv_destroy>;
using DictPtr = Owned<K_hash_dict_t, K_hash_dict_destroy>;
using HttpMsgPtr = Owned<K_http_msg_t, K_http_msg_destroy>;
using HttpReaderPtr = Owned<K_http_reader_t, K_http_reader_destroy>;
using IniPtr = Owned<K_ini_t, K_ini_destroy>;
using JsonPtr = Owned<K_json_node_t, K_json_node_destroy>;
using StrListPtr = Owned<K_str_list_t, K_str_list_destroy>;
using U64ListPtr = Owned<K_u64_list_t, K_u64_list_destroy>;
using PtrListPtr = Owned<K_ptr_list_t, K_ptr_list_destroy>;
using LinkedListPtr = Owned<K_linked_list_t, K_linked_list_destroy>;
using ParserPtr = Owned<K_parser_t, K_parser_destroy>;
using RandPtr = Owned<K_rand_t, K_rand_destroy>;
using RePtr = Owned<K_re_t, K_re_destroy>;
using SqlTablePtr = Owned<K_sql_table_t, K_sql_table_destroy>;
using SqlConnpoolPtr = Owned<K_sql_connpool_t, K_sql_connpool_destroy>;
using StateMachinePtr = Owned<K_state_machine_t, K_state_machine_destroy>;
using StorePtr = Owned<K_store_t, K_store_destroy>;
using StxReaderPtr = Owned<K_stx_reader_t, K_stx_reader_destroy>;
using TlsCtxPtr = Owned<K_tls_ctx_t, K_tls_ctx_destroy>;
using XmlDocPtr = Owned<K_xml_doc_t, K_xml_doc_destroy>;
using XmlNodesetPtr = Owned<K_xml_nodeset_t, K_xml_nodeset_destroy>;

// A malloc'ed text that a kbase call returned for the caller to free.
struct FreeText {
  void operator()(char* text) const noexcept { std::free(text); }
};
using TextPtr = std::unique_ptr<char, FreeText>;

}  // namespace k
