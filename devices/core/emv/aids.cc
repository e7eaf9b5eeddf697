// Card brands and the AID lists.

#include <cstring>
#include <string_view>

#include "core/emv/emv.h"
#include "kbase/ascii.hpp"
#include "kbase/list.h"

namespace kd::emv {
namespace {

// Classifies an application identifier, given as hex text, by fixed tables. Brand and the two
// debit questions compare leading characters, so longer identifiers match too, while the Maestro
// and D-PAS questions need the whole text to be equal. All comparisons ignore case and go through
// has_prefix or same_aid, where NULL matches nothing.
struct BrandPrefix {
  std::string_view rid;
  KD_icc_brand_t brand;
};
// Tried in this order; the first hit wins.
constexpr BrandPrefix kBrands[] = {
    {"A000000003", KD_ICC_BRAND_VISA},       {"A000000098", KD_ICC_BRAND_VISA},
    {"A000000004", KD_ICC_BRAND_MASTERCARD}, {"A000000005", KD_ICC_BRAND_A000000005},
    {"A000000025", KD_ICC_BRAND_AMEX},       {"A000000152", KD_ICC_BRAND_DISCOVER},
    {"A000000324", KD_ICC_BRAND_DISCOVER},   {"A000000333", KD_ICC_BRAND_UNIONPAY},
    {"A000000065", KD_ICC_BRAND_JCB},        {"A000000277", KD_ICC_BRAND_INTERAC},
    {"A000000620", KD_ICC_BRAND_A000000620},
};

constexpr std::string_view kDebitAids[] = {
    "A0000000033010", "A0000000980840", "A0000000043060",   "A0000000042203",
    "A0000001524010", "A0000006200620", "A000000333010101", "A000000333010108",
};
// Each entry also stands in kDebitAids, so an identifier that is US common debit is also debit.
// Keep that when adding one.
constexpr std::string_view kUsCommonDebitAids[] = {
    "A0000000980840", "A0000000042203", "A0000001524010", "A0000006200620", "A000000333010108",
};
// Held as C strings, unlike the tables above, because they are handed to the C list functions.
constexpr const char* kMsdClessAids[] = {
    "A0000000031010", "A0000000032010", "A0000000041010",
    "A0000003241010", "A0000001523010", "A00000002501",
};
constexpr std::string_view kDpas = "A0000001523010";

template <size_t N>
bool prefix_in(const char* aid, const std::string_view (&list)[N]) {
  for (std::string_view p : list) {
    if (has_prefix(aid, p)) return true;
  }
  return false;
}

}  // namespace

bool has_prefix(const char* aid, std::string_view prefix) {
  return aid != nullptr && k::istarts_with(aid, prefix);
}

bool same_aid(const char* aid, std::string_view other) {
  return aid != nullptr && k::iequals(aid, other);
}

}  // namespace kd::emv

extern "C" {

// "A0000000031010" begins with "A000000003" and gives Visa. The prefixes are equally long and
// distinct, so at most one can match; the order would start to matter with a shorter, overlapping
// prefix. NULL or an unknown prefix gives KD_ICC_BRAND_NONE.
KD_EXPORT KD_icc_brand_t KD_icc_brand(const char* aid) noexcept {
  for (const kd::emv::BrandPrefix& b : kd::emv::kBrands) {
    if (kd::emv::has_prefix(aid, b.rid)) return b.brand;
  }
  return KD_ICC_BRAND_NONE;
}

KD_EXPORT bool KD_icc_is_debit_aid(const char* aid) noexcept {
  return kd::emv::prefix_in(aid, kd::emv::kDebitAids);
}

KD_EXPORT bool KD_icc_is_us_common_debit_aid(const char* aid) noexcept {
  return kd::emv::prefix_in(aid, kd::emv::kUsCommonDebitAids);
}

KD_EXPORT bool KD_icc_mc_is_usmaestro(const char* aid) noexcept {
  return kd::emv::same_aid(aid, kd::emv::kUsMaestro);
}

KD_EXPORT bool KD_icc_mc_is_intlmaestro(const char* aid) noexcept {
  return kd::emv::same_aid(aid, kd::emv::kMaestro);
}

KD_EXPORT bool KD_icc_mc_is_maestro(const char* aid) noexcept {
  return KD_icc_mc_is_usmaestro(aid) || KD_icc_mc_is_intlmaestro(aid);
}

// Needs the exact identifier: "A0000001523010" passes, but the same text with more digits does
// not.
KD_EXPORT bool KD_icc_disc_is_dpas(const char* aid) noexcept {
  return kd::emv::same_aid(aid, kd::emv::kDpas);
}

// The caller owns the list and destroys it. If one append fails, the partial list is destroyed and
// NULL returned, so a list that comes back is complete.
KD_EXPORT K_str_list_t* KD_icc_all_msd_cless_aids(void) noexcept {
  K_str_list_t* list = K_str_list_create(0);
  if (list == nullptr) return nullptr;
  for (const char* aid : kd::emv::kMsdClessAids) {
    if (!K_str_list_append(list, aid)) {
      K_str_list_destroy(list);
      return nullptr;
    }
  }
  return list;
}

// Looks at neither argument; the answer is the same for every device and identifier.
KD_EXPORT bool KD_icc_has_msd_cless(KD_dev_t*, const char*) noexcept { return false; }

}  // extern "C"
