#include "long_functions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessarin::tools {
namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The source with comments, literals and preprocessor lines turned into
// spaces; line breaks stay, so offsets and line numbers still match.
std::string blank_out(std::string_view s) {
  std::string out(s);
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  bool line_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (space(c)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (line_start && c == '#') {
      while (end < s.size() && !(s[end] == '\n' && s[end - 1] != '\\')) ++end;
    } else if (s.substr(i, 2) == "//") {
      end = std::min(s.find('\n', i), s.size());
    } else if (s.substr(i, 2) == "/*") {
      end = std::min(s.find("*/", i + 2), s.size()) + 2;
    } else if (c == 'R' && s.substr(i, 2) == "R\"" && (i == 0 || !ident_char(s[i - 1]))) {
      const auto open = s.find('(', i);
      const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      end = std::min(s.find(close, open), s.size()) + close.size();
    } else if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
      while (end < s.size() && s[end] != c && s[end] != '\n') end += s[end] == '\\' ? 2 : 1;
      ++end;
    }
    line_start = false;
    if (end > i + 1) blank(i, end);
    i = std::min(end, s.size());
  }
  return out;
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

std::string_view first_word(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && ident_char(t[n])) ++n;
  return t.substr(0, n);
}

// A macro call at scope level (a logger's declaration) ends without ';'.
bool is_macro(std::string_view w) {
  return w.size() > 1 && std::all_of(w.begin(), w.end(), [](char c) {
           return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
                  c == '_';
         });
}

// What follows the group that opens t (at an `open`) and its matching close.
std::string_view skip_group(std::string_view t, char open, char close) {
  int depth = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == open) ++depth;
    if (t[k] == close && --depth == 0) return t.substr(k + 1);
  }
  return {};
}

// Drops macro calls, attributes, access labels and a leading template parameter list.
std::string_view strip_prefix(std::string_view h) {
  for (;;) {
    h = trim(h);
    const auto w = first_word(h);
    if ((w == "public" || w == "private" || w == "protected") && trim(h.substr(w.size())).starts_with(':')) {
      h = trim(h.substr(w.size())).substr(1);
    } else if (is_macro(w) && trim(h.substr(w.size())).starts_with('(')) {
      h = skip_group(trim(h.substr(w.size())), '(', ')');
    } else if (h.starts_with("[[")) {
      h = skip_group(h, '[', ']');
    } else if (w == "template") {
      int depth = 0;
      std::size_t k = w.size();
      for (; k < h.size(); ++k) {
        if (h[k] == '<') ++depth;
        if (h[k] == '>' && --depth == 0) break;
      }
      h = h.substr(std::min(k + 1, h.size()));
    } else {
      return h;
    }
  }
}

bool opens_scope(std::string_view h) {
  static constexpr std::array<std::string_view, 7> kWords{"namespace", "class",  "struct", "union",
                                                          "enum",      "extern", "typedef"};
  const auto w = first_word(strip_prefix(h));
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// What may follow a parameter list before the body: qualifiers, a trailing
// return type, a requires clause.
bool only_qualifiers(std::string_view tail) {
  static constexpr std::array<std::string_view, 6> kQualifiers{"const",   "noexcept", "override",
                                                               "final",   "mutable",  "volatile"};
  for (tail = trim(tail); !tail.empty(); tail = trim(tail)) {
    if (tail.starts_with("->") || first_word(tail) == "requires") return true;
    if (tail.front() == '&') {
      tail.remove_prefix(1);
      continue;
    }
    const auto w = first_word(tail);
    if (std::find(kQualifiers.begin(), kQualifiers.end(), w) == kQualifiers.end()) return false;
    tail.remove_prefix(w.size());
  }
  return true;
}

// A ')' then qualifiers then a lone ':' starts a constructor's initializers.
bool has_initializer_list(std::string_view h) {
  for (std::size_t k = h.find(')'); k != std::string_view::npos; k = h.find(')', k + 1)) {
    const auto colon = h.find(':', k);
    if (colon == std::string_view::npos) return false;
    if (colon + 1 < h.size() && h[colon + 1] == ':') continue;
    if (only_qualifiers(h.substr(k + 1, colon - k - 1))) return true;
  }
  return false;
}

std::string function_name(std::string_view h) {
  h = strip_prefix(h);
  if (const auto op = h.find("operator"); op != std::string_view::npos) {
    const auto paren = h.find('(', op + 9);
    return std::string(trim(h.substr(op, paren - op + (h.substr(paren, 2) == "()" ? 2 : 0))));
  }
  const auto paren = h.find('(');
  if (paren == std::string_view::npos) return "?";
  std::size_t b = paren;
  while (b > 0 && space(h[b - 1])) --b;
  const std::size_t e = b;
  while (b > 0 && (ident_char(h[b - 1]) || h[b - 1] == ':' || h[b - 1] == '~')) --b;
  return b == e ? "lambda" : std::string(h.substr(b, e - b));
}

class Scanner {
 public:
  Scanner(std::string_view source, int max_lines) : source_(source), code_(blank_out(source)), max_(max_lines) {
    for (std::size_t k = 0; k <= source.size(); k = source.find('\n', k) + 1) {
      const auto end = std::min(source.find('\n', k), source.size());
      lines_.push_back(source.substr(k, end - k));
      if (end == source.size()) break;
    }
  }

  std::vector<LongFunction> run() {
    int line = 1;
    std::size_t header = 0;
    int other_depth = 0;  // braces of initializers at scope level
    std::vector<std::size_t> scopes;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      const char c = code_[i];
      if (c == '\n') ++line;
      if (other_depth > 0) {
        other_depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        continue;
      }
      if (c == ';') {
        header = i + 1;
      } else if (c == '}') {
        header = i + 1;
      } else if (c == '{') {
        const std::string_view h(code_.data() + header, i - header);
        if (opens_scope(h)) {
          header = i + 1;
        } else if (is_body(h)) {
          i = take_function(h, header, i, line);
          header = i + 1;
        } else {
          other_depth = 1;
        }
      }
    }
    return std::move(found_);
  }

 private:
  static bool is_body(std::string_view h) {
    const auto last = trim(h);
    if (last.empty()) return false;
    // After initializers the body follows a ')' or '}'; a brace after a
    // member's name is that member's initializer.
    if (has_initializer_list(h)) {
      return last.back() == ')' || last.back() == '}' || only_qualifiers(h.substr(h.rfind(')') + 1));
    }
    const auto paren = h.rfind(')');
    return paren != std::string_view::npos && only_qualifiers(h.substr(paren + 1));
  }

  // Matches the body's braces; returns the offset of its closing brace.
  std::size_t take_function(std::string_view h, std::size_t header, std::size_t open, int& line) {
    const int open_line = line;
    int depth = 0;
    std::size_t i = open;
    for (; i < code_.size(); ++i) {
      if (code_[i] == '\n') ++line;
      if (code_[i] == '{') ++depth;
      if (code_[i] == '}' && --depth == 0) break;
    }
    const int lines = line - open_line + 1;
    if (lines > max_) {
      const auto lead = h.size() - trim_front(h).size();
      const int first = line_of(header + lead);
      found_.push_back({function_name(h), open_line, lines, marked(first, open_line)});
    }
    return i;
  }

  static std::string_view trim_front(std::string_view t) {
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    return t;
  }

  int line_of(std::size_t offset) const {
    return 1 + static_cast<int>(std::count(code_.begin(), code_.begin() + static_cast<long>(offset), '\n'));
  }

  bool mentions_marker(int line) const {
    return line >= 1 && line <= static_cast<int>(lines_.size()) &&
           lines_[static_cast<std::size_t>(line - 1)].find(kLongMarker) != std::string_view::npos;
  }

  // The comment block that ends right above the header, the header itself,
  // and the first body line.
  bool marked(int first, int open_line) const {
    for (int l = first; l <= open_line + 1; ++l)
      if (mentions_marker(l)) return true;
    for (int l = first - 1; l >= 1; --l) {
      const auto t = trim(lines_[static_cast<std::size_t>(l - 1)]);
      if (!(t.starts_with("//") || t.starts_with("/*") || t.starts_with("*"))) break;
      if (mentions_marker(l)) return true;
    }
    return false;
  }

  std::string_view source_;
  std::string code_;
  int max_;
  std::vector<std::string_view> lines_;
  std::vector<LongFunction> found_;
};

}  // namespace

std::vector<LongFunction> find_long_functions(std::string_view source, int max_lines) {
  return Scanner(source, max_lines).run();
}

}  // namespace tessarin::tools
