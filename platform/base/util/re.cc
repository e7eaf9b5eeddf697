/*
 * Wraps PCRE2 for 8-bit text behind a C interface. K_re_create compiles the pattern twice, once to
 * search anywhere and once anchored at both ends, and the object it returns owns both until
 * K_re_destroy. The matching functions go through run, which picks one of the two and writes into
 * a match block owned by the calling thread. K_re_exec has to read its spans from that block
 * before the thread matches again.
 */
#include "kbase/re.h"

// Must come before pcre2.h, which uses it to map names such as pcre2_compile to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "kbase/status.h"

namespace {

using CodePtr = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

constexpr unsigned kKnownFlags =
    K_RE_CASELESS | K_RE_MULTILINE | K_RE_DOTALL | K_RE_UTF | K_RE_FULL;

// Sets *status only on failure, when the result is null. The pattern ends at its first NUL.
CodePtr compile(const char* pattern, uint32_t options, k::Status* status) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                             &err, &offset, nullptr),
               &pcre2_code_free);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    *status = k::Status::Error("pattern error at offset " + std::to_string(offset) + ": " +
                               reinterpret_cast<const char*>(msg));
    return code;
  }
  // Without machine code (an unsupported platform, or memory that may not be executable)
  // matching still works, only slower.
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// One match block per thread, grown to the largest number of groups asked for: matching then
// allocates nothing after the first calls, and threads never share it.
pcre2_match_data* match_data(uint32_t pairs) {
  struct Cache {
    MatchDataPtr data{nullptr, &pcre2_match_data_free};
    uint32_t pairs = 0;
  };
  thread_local Cache cache;
  // Growing frees the old block, so pointers into it no longer hold. If creation fails, the
  // recorded size drops to 0 and the next call tries again.
  if (cache.pairs < pairs || !cache.data) {
    cache.data.reset(pcre2_match_data_create(pairs, nullptr));
    cache.pairs = cache.data ? pairs : 0;
  }
  return cache.data.get();
}

}  // namespace

struct K_re_s {
  CodePtr search{nullptr, &pcre2_code_free};
  CodePtr whole{nullptr, &pcre2_code_free};  // anchored at both ends
  bool full = false;
  uint32_t groups = 0;

  // PCRE2's result: > 0 matched, 0 matched with too few pairs to hold every group, -1 no
  // match, below that an error.
  int run(bool whole_text, const char* text, size_t len, uint32_t pairs) const {
    // Null text stands for empty text when the length is 0 or K_RE_NUL, so "a*" matches it.
    if (!text) {
      if (len != 0 && len != K_RE_NUL) return PCRE2_ERROR_NULL;
      text = "";
      len = 0;
    }
    pcre2_match_data* md = match_data(pairs);
    if (!md) return PCRE2_ERROR_NOMEMORY;
    const pcre2_code* code = whole_text ? whole.get() : search.get();
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text),
                       len == K_RE_NUL ? PCRE2_ZERO_TERMINATED : len, 0, 0, md, nullptr);
  }
};

K_re_t* K_re_create(const char* pattern, unsigned flags, char* errbuf, size_t errlen) noexcept {
  k::copy_text("", errbuf, errlen);
  try {
    // The comma operator writes the message first and then yields null as the return value.
    if (!pattern) return k::report(k::Status::Error("no pattern"), errbuf, errlen), nullptr;
    if (flags & ~kKnownFlags)
      return k::report(k::Status::Error("unknown flags"), errbuf, errlen), nullptr;
    uint32_t options = 0;
    if (flags & K_RE_CASELESS) options |= PCRE2_CASELESS;
    if (flags & K_RE_MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & K_RE_DOTALL) options |= PCRE2_DOTALL;
    // With PCRE2_MATCH_INVALID_UTF, text that is not valid UTF-8 can still be searched instead of
    // ending in an error.
    if (flags & K_RE_UTF) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    auto re = std::make_unique<K_re_s>();
    k::Status s;
    re->search = compile(pattern, options, &s);
    // A search result cannot stand in for a whole match: "a|ab" on "ab" finds "a" and stops, while
    // the anchored form goes on to try "ab".
    if (re->search) re->whole = compile(pattern, options | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &s);
    if (!re->search || !re->whole) return k::report(s, errbuf, errlen), nullptr;
    re->full = (flags & K_RE_FULL) != 0;
    (void)pcre2_pattern_info(re->search.get(), PCRE2_INFO_CAPTURECOUNT, &re->groups);
    return re.release();
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

void K_re_destroy(K_re_t* re) noexcept { delete re; }

bool K_re_match(const K_re_t* re, const char* text, size_t len) noexcept {
  // One pair is enough for a yes or no. A pattern with groups then returns 0, which still means a
  // match.
  return re && re->run(re->full, text, len, 1) >= 0;
}

bool K_re_eq(const K_re_t* re, const char* text, size_t len) noexcept {
  return re && re->run(true, text, len, 1) >= 0;
}

// Returns the number of spans filled, 0 for no match and -1 for an error. Span 0 is the whole
// match, and entries past the returned count are left alone.
int K_re_exec(const K_re_t* re, const char* text, size_t len, K_re_span_t* groups,
              size_t ngroups) noexcept {
  if (!re || !groups || ngroups == 0) return -1;
  // The added 1 is for the whole match: with 2 groups and room for 10 spans, 3 are filled.
  uint32_t want = uint32_t(std::min<size_t>(ngroups, size_t(re->groups) + 1));
  int rc = re->run(re->full, text, len, want);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return -1;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match_data(want));
  for (uint32_t i = 0; i < want; ++i) {
    // Groups past the highest one that took part are not written by the matcher.
    bool set = rc == 0 || i < uint32_t(rc);
    // For "(a)|(b)" on "a", rc is 2 and `want` can be 3, so the last span is marked unset.
    groups[i].start = set ? ov[2 * i] : K_RE_UNSET;
    groups[i].end = set ? ov[2 * i + 1] : K_RE_UNSET;
  }
  return int(want);
}

size_t K_re_group_count(const K_re_t* re) noexcept { return re ? re->groups : 0; }
