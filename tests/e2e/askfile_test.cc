// The input file dialogues: names, retries, the data-source menus and the
// header skip.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/transcript.h"

namespace t = transcript;

namespace {

// Two cells whose second header line "  102.5   -7.5" is a yearly row of the
// year 102 under "(1x,i4,12f6.1)" but a header line under "(i5,12f9.2)":
// the cell count shows which row format was used.
const std::string two_or_one =
    "  1.5   2.5\n"
    " 1901   1.0\n"
    "  102.5   -7.5\n"
    " 1901   1.0\n";

// A temperature dialogue ending in a preset read of `name`, header count 0.
std::string temperature_preset(const std::string& name, int ncells) {
  // No format prompt stands in this text, because a preset reply brings its own row format.
  // Callers pass the name as typed, blanks included, and the cell count they expect from the
  // preset.
  return t::temperature_prompt + t::temperature_menu + t::header_prompt +
         t::summary(name, ncells, false);
}

// The preview of a file of n lines (n < 5) left with m at the end prompt.
std::string short_preview(const std::string& name, const std::vector<std::string>& lines) {
  // The text is put together in console order: heading, ruler, one numbered line for each file
  // line, then the count and the end prompt. With n below 5 the whole file is shown before the
  // first prompt, so a single m is enough to leave the preview.
  std::string s = t::preview_heading(name) +
                  "\n snooping in the data file (first 100 characters/line):\n"
                  "     .........1.........2.........3.........4.........5.........6.........7...."
                  ".....8\n";
  char num[8];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::snprintf(num, sizeof num, "%3d", static_cast<int>(i + 1));
    std::string l = lines[i];
    // Lines are shown at a fixed width of 100: the 11 characters of "  1.5   2.5" are followed by
    // 89 blanks, and a longer line would be cut here.
    l.resize(100, ' ');
    s.append(" ").append(num).append(" ").append(l).append("\n");
  }
  std::snprintf(num, sizeof num, "%5d", static_cast<int>(lines.size()));
  s += "\n end-of-snoop: " + std::string(num) + " lines read\n\n";
  s += " more <ret> or return to main program <m> ";
  return s;
}

// The same four lines as two_or_one without their line feeds, for short_preview. A change to one
// must be made to the other, or the preview expectations fail.
const std::vector<std::string> two_or_one_lines = {"  1.5   2.5", " 1901   1.0",
                                                   "  102.5   -7.5", " 1901   1.0"};

}  // namespace

// Quitting depends on the first character of the first value in the reply, in either case. Blanks,
// a tab and an opening quote before the q are passed over, while a leading comma or slash ends the
// value before a q is seen.
TEST(askfile, retry_replies_quit_or_start_a_new_pass) {
  struct {
    std::string reply;
    bool quits;
  } cases[] = {
      {"q", true},      {"Q", true},   {"Quit", true}, {" Q", true}, {"quit now", true},
      {"'q'", true},    {"\tq", true}, {"x", false},   {"r", false}, {"", false},
      {"   ", false},   {"R q", false}, {",q", false},
      // The first free-form value: a quoted one counts, a slash leaves none.
      {"\"Q\"", true},   {"/", false},   {"/q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reply '" + c.reply + "'");
    std::string dir = temp_dir();
    // The same input serves both outcomes. After a quitting reply the second none.txt and the q
    // stay unread; after another reply they feed a second pass, which ends by its own q.
    run_result r = run_tarnovex(dir, "3\nnone.txt\n" + c.reply + "\nnone.txt\nq\n");
    std::string pass = t::temperature_prompt + t::missing("none.txt");
    // The whole output is compared, so a pass too many or too few shows up as an extra or missing
    // prompt.
    EXPECT_EQ(t::startup() + t::enjoy + pass + (c.quits ? "" : pass), r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// The second file has a name of exactly 40 characters. The 45 typed ones find it only if the last
// five are dropped before the file is looked for; a later cut would bring up the missing-file
// prompt instead.
TEST(askfile, a_name_is_trimmed_and_cut_to_forty_characters_before_the_test) {
  std::string dir = temp_dir();
  std::string long_name(40, 'g');
  write_file(dir + "/" + long_name, "");
  write_file(dir + "/t.txt", two_or_one);
  // Typed: the name with blanks around it; 45 characters of which 40 count.
  write_file(dir + "/spei", "");
  // The 3 is the interval; each file then takes a name, a menu reply and a header count. t.txt
  // gives one cell under the preset and the empty file none.
  run_result r = run_tarnovex(dir, "3\n  t.txt  \n1\n0\n" + long_name + "xxxxx\n1\n0\n");
  std::string expect = t::startup() + t::enjoy + temperature_preset("  t.txt  ", 1) +
                       t::precipitation_prompt + t::precipitation_menu + t::header_prompt +
                       t::summary(long_name, 0, true);
  // Both files open, so the run goes on past the dialogue and prints more; just the front of the
  // output is compared.
  EXPECT_EQ(expect, r.out.substr(0, expect.size()));
  EXPECT_EQ(0, r.status);
}

// The empty line after t.tx answers the retry prompt and so asks for a name again, this time one
// that exists. The later none and q end the run at the precipitation dialogue, before any
// calculation.
TEST(askfile, missing_file_then_an_existing_one) {
  std::string dir = temp_dir();
  write_file(dir + "/t.txt", two_or_one);
  run_result r = run_tarnovex(dir, "3\nt.tx\n\nt.txt\n1\n0\nnone\nq\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::missing("t.tx") +
                temperature_preset("t.txt", 1) + t::precipitation_prompt + t::missing("none"),
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

// Each input stops the dialogue at a chosen read, and the expected output ends with what was
// printed up to there. The unit in the report tells the source: * for the console, 21 for the data
// file. A blank line at the header count is no value, so that case runs on into the end of the
// input, while a blank name is itself an error.
TEST(askfile, fatal_reports_in_the_dialogue) {
  struct {
    std::string name, input, out, err;
  } cases[] = {
      {"blank name", "3\n   \n", t::temperature_prompt,
       t::fatal("Bad file specification", "INQUIRE(UNIT=*")},
      {"empty name", "3\n\n", t::temperature_prompt,
       t::fatal("Bad file specification", "INQUIRE(UNIT=*")},
      {"end of input at the name", "3\n", t::temperature_prompt,
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"end of input at the retry prompt", "3\nnone\n",
       t::temperature_prompt + t::missing("none"),
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"end of input at the menu", "3\nt.txt\n", t::temperature_prompt + t::temperature_menu,
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"end of input at the end prompt of the preview", "3\nt.txt\n2\n",
       t::temperature_prompt + t::temperature_menu + short_preview("t.txt", two_or_one_lines),
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"end of input at the read format", "3\nt.txt\n2\nm\n",
       t::temperature_prompt + t::temperature_menu + short_preview("t.txt", two_or_one_lines) +
           t::read_format_prompt,
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"end of input at the header count", "3\nt.txt\n1\n\n",
       t::temperature_prompt + t::temperature_menu + t::header_prompt,
       t::fatal("Attempt to read past end of file", "READ(UNIT=*")},
      {"menu reply not a number", "3\nt.txt\nx\n", t::temperature_prompt + t::temperature_menu,
       t::fatal("Illegal character in numeric input", "READ(UNIT=*")},
      {"header count not a number", "3\nt.txt\n1\n1.5\n",
       t::temperature_prompt + t::temperature_menu + t::header_prompt,
       t::fatal("Illegal character in numeric input", "READ(UNIT=*")},
      {"header skip past the end of the file", "3\nt.txt\n1\n5\n",
       t::temperature_prompt + t::temperature_menu + t::header_prompt,
       t::fatal("Attempt to read past end of file", "READ(UNIT=21")},
      {"a directory", "3\nsub\n", t::temperature_prompt + "",
       "? System Error:\n? Is a directory\n? OPEN(UNIT=21,...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    write_file(dir + "/t.txt", two_or_one);
    // The last case names this directory. It passes the test for a missing file, so the failure
    // comes from opening it.
    ASSERT_EQ(0, ::system(("mkdir " + dir + "/sub").c_str()));
    run_result r = run_tarnovex(dir, c.input);
    EXPECT_EQ(t::startup() + t::enjoy + c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(255, r.status);
  }
}

// The file has five lines: two empty, a cell header, its row, and a second header without rows.
// Skipping 2 keeps both cells, 4 keeps the last header, which counts as a cell even without rows,
// and 5 leaves nothing. A negative count skips nothing. Of " 4 7" after two blank lines the 4 is
// taken and the 7 dropped.
TEST(askfile, header_skip_counts_whole_lines_blank_ones_included) {
  struct {
    std::string count;
    int ncells;
  } cases[] = {{"0", 2}, {"-2", 2}, {"2", 2}, {"4", 1}, {"5", 0}, {"\n\n 4 7", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string dir = temp_dir();
    // Skipping 4 lines leaves the last header line only if the two empty
    // lines count as lines.
    write_file(dir + "/t.txt", "\n\n 1.5 2.5\n 1901   1.0\n 3.5 4.5\n");
    run_result r = run_tarnovex(dir, "3\nt.txt\n1\n" + c.count + "\nnone\nq\n");
    EXPECT_EQ(t::startup() + t::enjoy + temperature_preset("t.txt", c.ncells) +
                  t::precipitation_prompt + t::missing("none"),
              r.out);
    EXPECT_EQ(0, r.status);
  }
}

// The replies tested other than 1 lead to the preview and a typed format, zero and negative
// numbers included. The reply "\n3" shows that a blank line is passed over until a number comes.
TEST(askfile, temperature_menu_only_1_is_a_preset) {
  struct {
    std::string reply;
    bool preview;
  } cases[] = {{"1", false}, {"2", true}, {"0", true}, {"7", true}, {"-1", true}, {"\n3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string dir = temp_dir();
    write_file(dir + "/t.txt", two_or_one);
    // Extra answers for the preview path: m leaves the preview and the next line is the row
    // format. Without a preview they must be absent, or the m would be read as the header count.
    std::string typed = c.preview ? "m\n(i5,12f9.2)\n" : "";
    run_result r = run_tarnovex(dir, "3\nt.txt\n" + c.reply + "\n" + typed + "0\nnone\nq\n");
    std::string expect = t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu;
    if (c.preview) expect += short_preview("t.txt", two_or_one_lines) + t::read_format_prompt;
    // Two cells show that the typed format was used, one cell that the preset was.
    expect += t::header_prompt + t::summary("t.txt", c.preview ? 2 : 1, false) +
              t::precipitation_prompt + t::missing("none");
    EXPECT_EQ(expect, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// Here two replies are presets: 1 reads two_or_one as one cell and 2 as two, which tells their row
// formats apart. The replies 0 and 9 go through the preview just as 3 does.
TEST(askfile, precipitation_menu_presets_preview_and_other_replies) {
  struct {
    std::string reply;
    bool preview;
    int ncells;
  } cases[] = {{"1", false, 1}, {"2", false, 2}, {"3", true, 2}, {"9", true, 2}, {"0", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string dir = temp_dir();
    // An empty temperature file yields no cells, so the run passes both dialogues and reaches its
    // end without a working calculator.
    write_file(dir + "/t.txt", "");
    write_file(dir + "/p.txt", two_or_one);
    // Files of the user at names like the work files': the end of the run
    // removes only the files the run made.
    write_file(dir + "/spei", "");
    write_file(dir + "/tovk.in_", "");
    write_file(dir + "/tovk.out_", "");
    std::string typed = c.preview ? "m\n(i5,12f9.2)\n" : "";
    run_result r =
        run_tarnovex(dir, "3\nt.txt\n1\n0\np.txt\n" + c.reply + "\n" + typed + "0\n");
    std::string expect = t::startup() + t::enjoy + temperature_preset("t.txt", 0) +
                         t::precipitation_prompt + t::precipitation_menu;
    if (c.preview) expect += short_preview("p.txt", two_or_one_lines) + t::read_format_prompt;
    expect += t::header_prompt + t::summary("p.txt", c.ncells, true);
    // Front and end of the output are checked apart; what the run prints between them is left
    // open.
    EXPECT_EQ(expect, r.out.substr(0, expect.size()));
    // No temperature cell: no calculator run.
    std::string end = t::finish(0);
    // Guards the subtraction in the next check, which would wrap around for an output shorter than
    // the expected end.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(end, r.out.substr(r.out.size() - end.size()));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(file_exists(dir + "/tovk.in_"));
    EXPECT_TRUE(file_exists(dir + "/tovk.out_"));
  }
}

// The first dialogue reads g.txt to its end. The second finds the same two cells, which it could
// not do if reading went on from where the first one stopped.
TEST(askfile, the_same_file_for_both_dialogues_is_opened_afresh) {
  std::string dir = temp_dir();
  write_file(dir + "/g.txt", two_or_one);
  write_file(dir + "/spei", "");
  run_result r = run_tarnovex(dir, "3\ng.txt\n2\nm\n(i5,12f9.2)\n0\ng.txt\n2\n0\n");
  std::string expect = t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
                       short_preview("g.txt", two_or_one_lines) + t::read_format_prompt +
                       t::header_prompt + t::summary("g.txt", 2, false) +
                       t::precipitation_prompt + t::precipitation_menu + t::header_prompt +
                       t::summary("g.txt", 2, true);
  EXPECT_EQ(expect, r.out.substr(0, expect.size()));
}
