#include "check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace tessarin::tools {
namespace {

struct Token {
  std::string_view text;
  int line;
  std::size_t depth;  // bracket frames open when the token was read
};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word(std::string_view t) { return !t.empty() && ident_char(t.front()); }

// Splits source into tokens, dropping comments, literals' contents and
// preprocessor lines. Literals become one placeholder token.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  bool next(std::string_view& out, int& line) {
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return false;
      if (at_line_start_ && s_[i_] == '#') {
        skip_directive();
        continue;
      }
      at_line_start_ = false;
      if (s_.substr(i_, 2) == "//") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (s_.substr(i_, 2) == "/*") {
        auto end = s_.find("*/", i_ + 2);
        end = end == std::string_view::npos ? s_.size() : end + 2;
        count_lines(i_, end);
        i_ = end;
        continue;
      }
      break;
    }
    line = line_;
    const std::size_t start = i_;
    const char c = s_[i_];
    if (ident_char(c)) {
      while (i_ < s_.size() && (ident_char(s_[i_]) || (std::isdigit(static_cast<unsigned char>(c)) &&
                                                        (s_[i_] == '\'' || s_[i_] == '.'))))
        ++i_;
      auto word = s_.substr(start, i_ - start);
      if (i_ < s_.size() && s_[i_] == '"' && word.ends_with('R') && word.size() <= 3) {
        skip_raw_string();
        out = "\"\"";
        return true;
      }
      if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'') && word.size() <= 2 &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        skip_quoted(s_[i_]);
        out = "\"\"";
        return true;
      }
      out = word;
      return true;
    }
    if (c == '"' || c == '\'') {
      skip_quoted(c);
      out = "\"\"";
      return true;
    }
    static constexpr std::array<std::string_view, 2> kPairs{"::", "->"};
    for (auto p : kPairs) {
      if (s_.substr(i_, 2) == p) {
        i_ += 2;
        out = p;
        return true;
      }
    }
    ++i_;
    out = s_.substr(start, 1);
    return true;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) {
      if (s_[i_] == '\n') {
        ++line_;
        at_line_start_ = true;
      }
      ++i_;
    }
  }
  void skip_directive() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        ++line_;
        ++i_;
      }
      ++i_;
    }
  }
  void skip_quoted(char q) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ < s_.size()) ++i_;
  }
  void skip_raw_string() {
    const auto open = s_.find('(', i_);
    if (open == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    std::string close = ")" + std::string(s_.substr(i_ + 1, open - i_ - 1)) + "\"";
    auto end = s_.find(close, open);
    end = end == std::string_view::npos ? s_.size() : end + close.size();
    count_lines(i_, end);
    i_ = end;
  }
  void count_lines(std::size_t from, std::size_t to) {
    line_ += static_cast<int>(std::count(s_.begin() + from, s_.begin() + to, '\n'));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
  bool at_line_start_ = true;
};

enum class Kind { Block, Init, Call, Group, Bracket };

struct Frame {
  Frame(Kind k) : kind(k) {}  // NOLINT: frames are pushed as {Kind::...}
  Kind kind;
  int commas = 0;
  bool ternary = false;  // a '?' in the current expression at this level
  bool awaited = false;  // a co_await in the current expression at or below this level
  std::vector<int> await_lines;
};

const std::set<std::string_view> kNonCallWords{
    "if", "while", "for", "switch", "catch", "return", "co_return", "co_await", "co_yield", "sizeof",
    "alignof", "decltype", "noexcept", "requires", "throw", "case"};
const std::set<std::string_view> kBlockWords{"else", "do", "try", "const", "noexcept", "override",
                                             "final", "mutable", "volatile"};
// Where a type before a brace cannot reach back past (commas can: they may
// sit between template arguments).
const std::set<std::string_view> kTypeEnd{";", "{", "}", "=", "(", "?", ":", "return", "co_return", "co_yield"};
const std::set<std::string_view> kInitAfter{",", "(", "=", "return", "co_return", "co_yield", "?", "<", "["};

class Scanner {
 public:
  std::vector<CoroutineFinding> run(std::string_view source) {
    Lexer lex(source);
    frames_.push_back({Kind::Block});
    std::string_view t;
    int line = 0;
    while (lex.next(t, line)) {
      on_token(t, line);
      tokens_.push_back({t, line, frames_.size()});
    }
    std::sort(findings_.begin(), findings_.end(),
              [](const auto& a, const auto& b) { return a.line < b.line; });
    return std::move(findings_);
  }

 private:
  void on_token(std::string_view t, int line) {
    if (t == "(") {
      const auto prev = prev_text();
      const bool call = (is_word(prev) && !kNonCallWords.contains(prev)) || prev == ">" || prev == ")" ||
                        prev == "]";
      frames_.push_back({call ? Kind::Call : Kind::Group});
    } else if (t == "[") {
      frames_.push_back({Kind::Bracket});
    } else if (t == "{") {
      frames_.push_back({brace_kind()});
    } else if (t == ")" || t == "]" || t == "}") {
      close();
    } else if (t == ";") {
      top().ternary = top().awaited = false;
    } else if (t == ",") {
      ++top().commas;
      top().ternary = top().awaited = false;
    } else if (t == "?") {
      // Also a conditional inside an awaited call: its temporary dies with
      // the full-expression, across the suspension.
      for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->awaited) {
          report(line, "co_await inside a conditional expression");
          break;
        }
        if (it->kind == Kind::Block) break;
      }
      top().ternary = true;
    } else if (t == "co_await") {
      on_await(line);
    }
  }

  void on_await(int line) {
    bool in_ternary = false, in_init = false, in_capture = false;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      in_ternary |= it->ternary;
      in_init |= it->kind == Kind::Init;
      in_capture |= it->kind == Kind::Bracket;
      if (it->kind == Kind::Call) it->await_lines.push_back(line);
      it->awaited = true;
      if (it->kind == Kind::Block) break;
    }
    if (in_ternary) report(line, "co_await inside a conditional expression");
    if (in_init) report(line, "co_await inside a braced initializer list");
    if (in_capture) report(line, "co_await inside a lambda capture or subscript");
  }

  void close() {
    if (frames_.size() <= 1) return;  // unbalanced input: keep going
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.kind == Kind::Call && f.commas > 0) {
      for (int l : f.await_lines) report(l, "co_await inside the argument list of a call with several arguments");
    }
  }

  // A brace opens a block (function or lambda body, statement) or an
  // initializer list; only the latter matters here.
  Kind brace_kind() const {
    const auto prev = prev_text();
    if (prev.empty() || prev == ")" || prev == ";" || prev == "}" || prev == "]" || prev == ":" ||
        kBlockWords.contains(prev))
      return Kind::Block;
    if (prev == "{") return top().kind == Kind::Init ? Kind::Init : Kind::Block;
    if (kInitAfter.contains(prev)) return Kind::Init;
    // A trailing return type: `[]() -> awaitable<void> {` is a body.
    const std::size_t depth = frames_.size();
    for (auto it = tokens_.rbegin(); it != tokens_.rend() && it->depth >= depth; ++it) {
      if (it->depth != depth) continue;
      if (it->text == "->") return Kind::Block;
      if (kTypeEnd.contains(it->text)) break;
    }
    return Kind::Init;
  }

  std::string_view prev_text() const { return tokens_.empty() ? std::string_view{} : tokens_.back().text; }
  Frame& top() { return frames_.back(); }
  const Frame& top() const { return frames_.back(); }

  void report(int line, std::string what) {
    for (const auto& f : findings_)
      if (f.line == line && f.what == what) return;
    findings_.push_back({line, std::move(what)});
  }

  std::vector<Token> tokens_;
  std::vector<Frame> frames_;
  std::vector<CoroutineFinding> findings_;
};

}  // namespace

std::vector<CoroutineFinding> find_miscompiled_coroutine_forms(std::string_view source) {
  return Scanner{}.run(source);
}

}  // namespace tessarin::tools
