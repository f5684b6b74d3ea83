#include <gtest/gtest.h>

#include <string>

#include "support/capture.h"
#include "records/field.h"
#include "text/text.h"

namespace {

std::string blanks(std::size_t n) { return std::string(n, ' '); }

}  // namespace

TEST(blank, every_position_becomes_a_blank) {
  text_field f(40);
  std::string held = std::string("ab\0\0\t", 5) + std::string(35, 'x');
  std::copy(held.begin(), held.end(), f.data());
  blank(f);
  EXPECT_EQ(blanks(40), f.view());

  std::string empty;
  blank(std::span<char>(empty.data(), 0));
  EXPECT_EQ("", empty);
}

TEST(stringclean, blanks_squeezed_out_of_the_first_n_positions) {
  struct row {
    std::string field;
    std::size_t n;
    std::string expected;
  };
  const row rows[] = {
      {"   12.5 ;   -3.25" + blanks(13), 30, "12.5;-3.25" + blanks(20)},
      {"a b", 3, "ab "},
      {"a b c", 3, "ab  c"},  // positions after n stay as they were
      {blanks(30), 30, blanks(30)},
      {"abcdef", 6, "abcdef"},
      {" a", 1, " a"},  // n of 1 or less leaves the field
      {" a", 0, " a"},
      {std::string(" \t a\0 b", 7), 7, std::string("\ta\0b   ", 7)},  // only the blank goes
      {"   12.3000 ; -5.20000" + blanks(9), 30, "12.3000;-5.20000" + blanks(14)},
      {"   5.000000E-02 ;  21.4000", 26, "5.000000E-02;21.4000" + blanks(6)},
  };
  for (const row& r : rows) {
    std::string f = r.field;
    stringclean({f.data(), f.size()}, r.n);
    EXPECT_EQ(r.expected, f) << '"' << r.field << "\" n=" << r.n;
  }
}

TEST(syscmd, runs_the_text_without_trailing_blanks_then_leaves_nul) {
  work_dir dir;
  // The shell's own argument vector shows the exact command text it was
  // given ("; :" keeps the shell from handing its process to tr).
  const std::string show = "tr '\\000' '|' < /proc/$$/cmdline > cmd.log; :";
  struct row {
    std::string text;  // put into the field, blank-padded
    std::string nul_tail;
    std::string received;
  };
  const row rows[] = {
      {show, "", "sh|-c|" + show + "|"},
      {" " + show, "", "sh|-c| " + show + "|"},  // a leading blank stays
      // Text that ends in NULs: the blanks before them are not trailing.
      {show + "  ", std::string(400 - show.size() - 2, '\0'), "sh|-c|" + show + "  |"},
  };
  for (const row& r : rows) {
    text_field cmdline(400);
    cmdline.assign(r.text);
    std::copy(r.nul_tail.begin(), r.nul_tail.end(),
              cmdline.data() + cmdline.size() - r.nul_tail.size());
    syscmd(cmdline);
    EXPECT_EQ(std::string(400, '\0'), cmdline.view());
    std::string got = file_text("cmd.log");
    if (got.rfind("sh|-c|", 0) != 0 && got.find("|-c|") != std::string::npos)
      got = "sh" + got.substr(got.find("|-c|"));  // the shell's path as argv[0]
    EXPECT_EQ(r.received, got);
  }

  // An all-blank field runs an empty command and is left all NUL.
  text_field cmdline(400);
  syscmd(cmdline);
  EXPECT_EQ(std::string(400, '\0'), cmdline.view());

  // A failing command is not reported.
  cmdline.assign("exit 3");
  syscmd(cmdline);
  EXPECT_EQ(std::string(400, '\0'), cmdline.view());
}
