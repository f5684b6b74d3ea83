#include "records/translate.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "records/unit.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The item just translated was the ")" that balances the first "(".
constexpr int balanced = -1;

// Reads the text item by item into entries: a count, then one handler for
// the descriptor's letter.
struct translator {
  std::string_view s;
  std::size_t i = 0;
  format& out;
  std::array<std::uint32_t, max_format_depth> open{};
  int depth = 0;

  // What an item may carry in front of its letter.
  struct count {
    std::int32_t n = 1;
    bool given = false;
  };
  using handler = int (translator::*)(char letter, count c);

  bool at_end() { return i >= s.size(); }
  void skip_blanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  // The next non-blank character, upper case; 0 at the end of the text.
  char peek() {
    skip_blanks();
    return at_end() ? '\0' : upper(s[i]);
  }
  bool digit_next() {
    skip_blanks();
    return !at_end() && s[i] >= '0' && s[i] <= '9';
  }

  // Digits with blanks between them. Returns false on a value beyond 32 bits.
  bool digits(std::int32_t& v) {
    std::int64_t n = 0;
    bool ok = true;
    while (digit_next()) {
      n = n * 10 + (s[i++] - '0');
      if (n > 2147483647) {
        ok = false;
        n = 2147483647;
      }
    }
    v = static_cast<std::int32_t>(n);
    return ok;
  }

  // A descriptor's number (width, digits, distance): optional sign, then
  // digits. Returns 1 when present, 0 when absent, -1 when malformed.
  int number(std::int32_t& v) {
    char c = peek();
    bool neg = false;
    if (c == '+' || c == '-') {
      neg = c == '-';
      ++i;
      if (!digit_next()) return -1;
    } else if (!digit_next()) {
      return 0;
    }
    if (!digits(v)) return -1;
    if (neg) v = -v;
    return 1;
  }

  format_entry& add(entry_kind k) {
    format_entry e{};
    e.kind = k;
    out.entries.push_back(e);
    return out.entries.back();
  }

  int run();

  // ---- the handlers, one per letter or mark ----

  int group_open(char, count c) {
    if (depth == max_format_depth) return err_groups;
    ++i;
    open[depth++] = static_cast<std::uint32_t>(out.entries.size());
    add(entry_kind::group_open).repeat = c.n;
    out.grouped = true;
    return 0;
  }

  int group_close(char, count c) {
    if (c.given) return err_repeat;
    ++i;
    if (depth == 0) return balanced;
    std::uint32_t o = open[--depth];
    format_entry& e = add(entry_kind::group_close);
    e.match = static_cast<std::int32_t>(o);
    out.entries[o].match = static_cast<std::int32_t>(out.entries.size() - 1);
    return 0;
  }

  int quoted(char, count c) {
    if (c.given) return err_nonrepeatable;
    const char q = s[i++];
    format_entry& e = add(entry_kind::literal);
    e.lit = static_cast<std::uint32_t>(out.literals.size());
    for (;;) {
      if (at_end()) return err_quotes;
      char ch = s[i++];
      if (ch == q) {
        if (i < s.size() && s[i] == q) {
          ++i;
        } else {
          break;
        }
      }
      out.literals.push_back(ch);
    }
    e.litlen = static_cast<std::uint32_t>(out.literals.size() - e.lit);
    return 0;
  }

  int hollerith(char, count c) {
    ++i;
    std::size_t n = static_cast<std::size_t>(c.n);
    if (n > s.size() - i) return err_hollerith;
    format_entry& e = add(entry_kind::literal);
    e.lit = static_cast<std::uint32_t>(out.literals.size());
    e.litlen = static_cast<std::uint32_t>(n);
    out.literals.append(s.substr(i, n));
    i += n;
    return 0;
  }

  // Iw, Iw.m and the like: width and minimum digits, both optional, neither
  // negative.
  int integer_entry(entry_kind k, count c) {
    std::int32_t w = -1, m = -1;
    int has_w = number(w);
    if (has_w < 0 || (has_w && w < 0)) return err_format;
    if (has_w && peek() == '.') {
      ++i;
      if (number(m) != 1 || m < 0) return err_format;
    }
    format_entry& e = add(k);
    e.repeat = c.n;
    e.w = w;
    e.d = m;
    return 0;
  }

  int integer(char letter, count c) {
    ++i;
    return integer_entry(letter == 'I' ? entry_kind::I
                         : letter == 'O' ? entry_kind::O
                                         : entry_kind::Z,
                         c);
  }

  // B is an integer in base 2, BN and BZ the blank modes.
  int desc_b(char, count c) {
    ++i;
    char n = peek();
    if (n != 'N' && n != 'Z') return integer_entry(entry_kind::B, c);
    if (c.given) return err_repeat;
    ++i;
    add(n == 'N' ? entry_kind::BN : entry_kind::BZ);
    return 0;
  }

  // Reals: a width needs ".d"; `exp_part` allows "Ee" after it.
  int real_entry(entry_kind k, count c, bool exp_part, bool zero_width_ok) {
    std::int32_t w = -1, d = -1, ex = -1;
    int has_w = number(w);
    if (has_w < 0 || (has_w && w < 0)) return err_format;
    if (has_w) {
      if (w == 0 && !zero_width_ok) return err_format;
      if (peek() != '.') return err_format;
      ++i;
      if (number(d) != 1 || d < 0) return err_format;
      if (exp_part && peek() == 'E') {
        ++i;
        if (number(ex) != 1 || ex < 0) return err_format;
      }
    }
    format_entry& e = add(k);
    e.repeat = c.n;
    e.w = w;
    e.d = d;
    e.e = ex;
    return 0;
  }

  int desc_f(char, count c) {
    ++i;
    return real_entry(entry_kind::F, c, false, true);
  }

  int desc_d(char, count c) {
    ++i;
    return real_entry(entry_kind::D, c, true, false);
  }

  // E, ES and EN.
  int desc_e(char, count c) {
    ++i;
    char n = peek();
    if (n == 'S') {
      ++i;
      return real_entry(entry_kind::ES, c, false, true);
    }
    if (n == 'N') {
      ++i;
      return real_entry(entry_kind::EN, c, false, true);
    }
    return real_entry(entry_kind::E, c, true, true);
  }

  int desc_g(char, count c) {
    ++i;
    return real_entry(entry_kind::G, c, true, true);
  }

  // Qw.d is a real; Q alone the number of characters left in the record.
  int desc_q(char, count c) {
    ++i;
    if (digit_next() || peek() == '-' || peek() == '+') {
      if (int r = real_entry(entry_kind::Q, c, false, true)) return r;
      return out.entries.back().w < 0 ? err_format : 0;
    }
    if (c.given) return err_nonrepeatable;
    add(entry_kind::Q);
    return 0;
  }

  // Aw and Lw: a width, optional; L's must be 1 or more.
  int text_width(entry_kind k, count c, std::int32_t least) {
    ++i;
    std::int32_t w = -1;
    int has_w = number(w);
    if (has_w < 0 || (has_w && w < least)) return err_format;
    format_entry& e = add(k);
    e.repeat = c.n;
    e.w = w;
    return 0;
  }

  int desc_a(char, count c) { return text_width(entry_kind::A, c, 0); }
  int desc_l(char, count c) { return text_width(entry_kind::L, c, 1); }

  int desc_x(char, count c) {
    ++i;
    add(entry_kind::X).n = c.n;
    return 0;
  }

  int desc_p(char, count c) {
    ++i;
    add(entry_kind::P).n = c.n;
    return 0;
  }

  // Tn, TLn, TRn: a column or distance must follow, 0 or more (T0 and T1
  // both stand for the first column).
  int desc_t(char, count c) {
    if (c.given) return err_nonrepeatable;
    ++i;
    char n = peek();
    entry_kind k = entry_kind::T;
    if (n == 'L' || n == 'R') {
      ++i;
      k = n == 'L' ? entry_kind::TL : entry_kind::TR;
    }
    std::int32_t v = 0;
    if (number(v) != 1 || v < 0) return err_format;
    add(k).n = v;
    return 0;
  }

  // "/", ":", "$" and a backslash.
  int mark(char m, count c) {
    if (c.given) return err_nonrepeatable;
    ++i;
    add(m == '/' ? entry_kind::slash : m == ':' ? entry_kind::colon : entry_kind::dollar);
    return 0;
  }

  // S, SS and SP.
  int sign(char, count c) {
    if (c.given) return err_nonrepeatable;
    ++i;
    char n = peek();
    if (at_end()) return err_parens;
    if (n == 'S' || n == 'P') {
      ++i;
      add(n == 'S' ? entry_kind::SS : entry_kind::SP);
      return 0;
    }
    if (n != ',' && n != ')') return err_format;
    add(entry_kind::S);
    return 0;
  }

  static handler handler_for(char c) {
    switch (c) {
      case '(': return &translator::group_open;
      case ')': return &translator::group_close;
      case '\'':
      case '"': return &translator::quoted;
      case 'H': return &translator::hollerith;
      case 'I':
      case 'O':
      case 'Z': return &translator::integer;
      case 'B': return &translator::desc_b;
      case 'F': return &translator::desc_f;
      case 'D': return &translator::desc_d;
      case 'E': return &translator::desc_e;
      case 'G': return &translator::desc_g;
      case 'Q': return &translator::desc_q;
      case 'A': return &translator::desc_a;
      case 'L': return &translator::desc_l;
      case 'X': return &translator::desc_x;
      case 'P': return &translator::desc_p;
      case 'T': return &translator::desc_t;
      case '/':
      case ':':
      case '$':
      case '\\': return &translator::mark;
      case 'S': return &translator::sign;
      default: return nullptr;
    }
  }
};

int translator::run() {
  out.entries.clear();
  out.literals.clear();
  out.grouped = false;
  if (peek() != '(') return err_open_paren;
  ++i;
  for (;;) {
    // A comma between two items is optional; stray commas are passed over.
    while (peek() == ',') ++i;
    if (at_end()) return err_parens;
    count c;
    char letter = peek();
    if (letter == '+' || letter == '-' || (letter >= '0' && letter <= '9')) {
      if (number(c.n) != 1) return err_format;
      c.given = true;
    }
    letter = peek();
    if (at_end()) return err_parens;
    if (c.given && c.n <= 0 && letter != 'P') return err_repeat;
    handler h = handler_for(letter);
    if (!h) return err_format;
    int r = (this->*h)(letter, c);
    if (r == balanced) return 0;
    if (r) return r;
  }
}

}  // namespace

int trans_format(std::string_view text, format& out) {
  try {
    translator t{text, 0, out};
    int code = t.run();
    out.plan = row_plan{};
    if (code == 0) make_plan(out, out.plan);
    return code;
  } catch (const std::bad_alloc&) {
    return err_alloc;
  }
}

format compile(std::string_view text) {
  format f;
  if (int code = trans_format(text, f)) {
    std::fprintf(stderr, "constant format %.*s does not translate (%d)\n",
                 static_cast<int>(text.size()), text.data(), code);
    std::abort();
  }
  return f;
}
