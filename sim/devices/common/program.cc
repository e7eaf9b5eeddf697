#include "common/program.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace devsim {

std::string unescape_arg(std::string_view text) {
  auto hex = [&](size_t i) {
    return i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]));
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = i + 1 < text.size() && text[i] == '\\' ? text[i + 1] : '\0';
    if (c == 'r' || c == 'n' || c == 't' || c == '\\') {
      out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : '\\');
      ++i;
    } else if (c == 'x' && hex(i + 2) && hex(i + 3)) {
      out.push_back(
          static_cast<char>(std::strtol(std::string(text.substr(i + 2, 2)).c_str(), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

k::Status open_program_endpoint(K_event_loop_t* el, bool pty, std::unique_ptr<Endpoint>* out,
                                std::string* where) {
  if (pty) {
    std::unique_ptr<PtyEndpoint> p;
    k::Status s = PtyEndpoint::create(el, &p);
    if (!s.ok()) return s;
    *where = "pty " + p->slave_path();
    *out = std::move(p);
    return k::Status::OK();
  }
  std::unique_ptr<TcpEndpoint> t;
  k::Status s = TcpEndpoint::create(el, &t);
  if (!s.ok()) return s;
  *where = "listening " + t->location();
  *out = std::move(t);
  return k::Status::OK();
}

void run_program(K_event_loop_t* el, Transcript* transcript, const std::string& path,
                 const std::string& where) {
  std::FILE* out = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  if (out != nullptr) transcript->write_to(out);
  std::printf("%s\n", where.c_str());
  std::fflush(stdout);
  K_event_loop_run(el);
}

}  // namespace devsim
