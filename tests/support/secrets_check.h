#pragma once
// The card secrets of the tests and the check that looks for them where they must never be: in
// log files, in replies and in the cells of the store's database. A check lists where it found
// each secret, so a failure names the file, reply key or table.

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// A card in the tests: its account number, the texts of both tracks (without sentinels), its
// security code and a PIN block.
struct TestCard {
  const char* pan;
  const char* track1;
  const char* track2;
  const char* cvv;
  const char* pin_block;

  // Both tracks with their sentinels, as a reader returns them.
  std::string trackdata() const { return std::string("%") + track1 + "?;" + track2 + "?"; }
};

// The financial card of the scripts: none of its parts may ever be found by the check.
inline constexpr TestCard kSecretCard{
    "4012000033330026", "B4012000033330026^SECRET/TEST CARD^30121011234500567890",
    "4012000033330026=30121011234567890", "739", "9F3A6C1E0B2D4875"};

// A card that the payment server does not take (no BIN range of the simulator holds it): the
// card request and the unsupported-card response return its data by design, so replies may
// hold it; logs and the database may not. It has no security code or PIN.
inline constexpr TestCard kNonFinancialCard{"7777123456789012",
                                            "B7777123456789012^LOYALTY/MEMBER^30121010000000000000",
                                            "7777123456789012=30121010000000000000", "", ""};

struct Secret {
  std::string name;  // what it is: "PAN", "track 1", ...
  std::string value;
};

inline void add_secret(std::vector<Secret>* out, const std::string& name, std::string value) {
  if (value.empty()) return;
  for (const Secret& s : *out)
    if (s.value == value) return;
  out->push_back({name, std::move(value)});
}

// The PAN and track texts of track data in any of its forms: both tracks with sentinels, one
// track with or without them.
inline void add_track_secrets(std::string_view text, std::vector<Secret>* out) {
  auto strip = [](std::string_view t) {
    while (!t.empty() && (t.front() == '%' || t.front() == ';')) t.remove_prefix(1);
    if (const size_t q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
    return t;
  };
  std::vector<std::string_view> tracks;
  if (const size_t semi = text.find(';'); semi != std::string_view::npos && semi > 0) {
    tracks.push_back(strip(text.substr(0, semi)));
    tracks.push_back(strip(text.substr(semi)));
  } else {
    tracks.push_back(strip(text));
  }
  for (std::string_view t : tracks) {
    if (t.empty()) continue;
    const bool track1 = t.find('^') != std::string_view::npos;
    add_secret(out, track1 ? "track 1" : "track 2", std::string(t));
    size_t from = track1 && (t[0] == 'B' || t[0] == 'b') ? 1 : 0;
    size_t end = from;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    if (end - from >= 12) add_secret(out, "PAN", std::string(t.substr(from, end - from)));
  }
}

inline std::vector<Secret> card_secrets(const TestCard& c) {
  std::vector<Secret> out;
  add_secret(&out, "PAN", c.pan);
  add_secret(&out, "track 1", c.track1);
  add_secret(&out, "track 2", c.track2);
  add_secret(&out, "CVV", c.cvv);
  add_secret(&out, "PIN block", c.pin_block);
  return out;
}

// The secrets of a device answer's key=value result: card data under the keys a device uses.
inline void add_result_secrets(const std::map<std::string, std::string>& kv,
                               std::vector<Secret>* out) {
  for (const auto& [k, v] : kv) {
    if (k == "trackdata" || k == "track1" || k == "track2") {
      add_track_secrets(v, out);
    } else if (k == "account") {
      add_secret(out, "PAN", v);
    } else if (k == "cv" || k == "cvv" || k == "cvv2") {
      add_secret(out, "CVV", v);
    } else if (k == "pin" || k == "pinblock") {
      add_secret(out, "PIN block", v);
    }
  }
}

// `secrets` less those of `card`.
inline std::vector<Secret> without(std::vector<Secret> secrets, const TestCard& card) {
  const std::vector<Secret> drop = card_secrets(card);
  std::erase_if(secrets, [&](const Secret& s) {
    for (const Secret& d : drop)
      if (d.value == s.value) return true;
    return false;
  });
  return secrets;
}

// True when `text` holds `value`. A short value (a security code) counts only as a token of its
// own, so that it is not found inside times, ports, counters or base64 text (whose + and / join
// it to its neighbours, and whose = padding only ends it).
inline bool holds(std::string_view text, std::string_view value) {
  if (value.empty()) return false;
  if (value.size() >= 6) return text.find(value) != std::string_view::npos;
  auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
  };
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    const bool left = at == 0 || !word(text[at - 1]);
    const size_t end = at + value.size();
    const bool right = end == text.size() || (!word(text[end]) && text[end] != '=');
    if (left && right) return true;
  }
  return false;
}

// "<secret> in <where>" for each secret that `text` holds.
inline void find_secrets(const std::string& where, std::string_view text,
                         const std::vector<Secret>& secrets, std::vector<std::string>* found) {
  for (const Secret& s : secrets)
    if (holds(text, s.value)) found->push_back(s.name + " in " + where);
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file under `dir`, its subdirectories included.
inline void find_secrets_in_files(const std::string& dir, const std::vector<Secret>& secrets,
                                  std::vector<std::string>* found) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      find_secrets_in_files(path, secrets, found);
    } else if (S_ISREG(st.st_mode)) {
      // In a binary file (a database page, say) a short value turns up by chance: only the long
      // ones are looked for there; the cells of a database are checked one by one.
      const std::string text = file_text(path);
      if (text.find('\0') == std::string::npos) {
        find_secrets(path, text, secrets, found);
      } else {
        std::vector<Secret> long_ones;
        for (const Secret& sec : secrets)
          if (sec.value.size() >= 6) long_ones.push_back(sec);
        find_secrets(path, text, long_ones, found);
      }
    }
  }
  closedir(d);
}

// The pairs of a reply.
inline void find_secrets_in_pairs(const std::string& where,
                                  const std::map<std::string, std::string>& pairs,
                                  const std::vector<Secret>& secrets,
                                  std::vector<std::string>* found) {
  for (const auto& [k, v] : pairs) find_secrets(where + " " + k, v, secrets, found);
}

// Cells of a table, each row as its column texts.
inline void find_secrets_in_rows(const std::string& table,
                                 const std::vector<std::vector<std::string>>& rows,
                                 const std::vector<Secret>& secrets,
                                 std::vector<std::string>* found) {
  for (const std::vector<std::string>& row : rows)
    for (const std::string& cell : row) find_secrets("table " + table, cell, secrets, found);
}

}  // namespace support
