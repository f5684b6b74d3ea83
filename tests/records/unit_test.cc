/*
 * Checks how units cut files and texts into records, how rewind and backspace move among them,
 * when output reaches its file, and how a code becomes an outcome or a fatal report. Many input
 * tests write a scratch file, open it on an input_unit and collect records until err_eof. Output
 * tests fill record(), end it, and compare the file's text, usually after close, since a regular
 * file is written late. Fatal errors and stop travel as a run_end exception; tests catch it to
 * look at its fields, or let a child process close its units, write the report and exit with its
 * status.
 */
#include "records/unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "records/listio.h"
#include "support/scratch.h"

namespace {

// All records of a unit up to end of file.
std::vector<std::string> records_of(input_unit& u) {
  // out holds copies, so the result does not depend on how long the unit keeps the characters rec
  // points to.
  std::vector<std::string> out;
  std::string_view rec;
  int rc;
  while ((rc = u.next_record(rec)) == 0) out.emplace_back(rec);
  // The loop stops at whatever nonzero code comes first; one other than err_eof fails the test
  // here, and the records read so far are still returned.
  EXPECT_EQ(err_eof, rc);
  return out;
}

// Goes through a real file, not open_text, so the tests built on it cover reading from a file.
std::vector<std::string> records_of(const std::string& content) {
  input_unit u(21);
  u.open(scratch_file(content));
  return records_of(u);
}

using lines = std::vector<std::string>;

TEST(input_records, line_feeds_and_carriage_returns) {
  // The line feed ends a record and does not start another: there is no empty third record here.
  EXPECT_EQ((lines{"a", "b"}), records_of("a\nb\n"));
  // A CR is dropped wherever it stands, so "b\rc" is read as "bc", and the last "d\r" is a record
  // even without a line feed.
  EXPECT_EQ((lines{"a", "bc", "", "d"}), records_of("a\r\nb\rc\n\r\nd\r"));
  EXPECT_EQ((lines{"", "", "x"}), records_of("\n\nx\n"));
  EXPECT_EQ((lines{}), records_of(""));
  EXPECT_EQ((lines{"last"}), records_of("last"));
  // A lone CR is a character: an empty last record.
  EXPECT_EQ((lines{""}), records_of("\r"));
}

// Calls clean_record with the tab size as an argument, so TABSIZE plays no part. A tab at column
// c, counted from 0, becomes size - c % size blanks: after "ab" with size 8 that is 6, after
// "abcdefg" it is 1. Size 0 keeps the tab. A CR is dropped before columns are counted, so in
// "a\r\tb" the tab stands at column 1 and gives 7 blanks.
TEST(input_records, tab_expansion) {
  struct {
    const char* raw;
    int size;
    std::string want;
  } cases[] = {
      {"\tx", 8, "        x"},
      {"ab\tc", 8, "ab      c"},
      {"abcdefgh\tx", 8, "abcdefgh        x"},
      {"abcdefg\tx", 8, "abcdefg x"},
      {"\t\t", 8, std::string(16, ' ')},
      {"a\tb", 4, "a   b"},
      {"a\tb", 1, "a b"},
      {"a\tb\r", 0, "a\tb"},
      {"a\r\tb", 8, "a       b"},
      {"", 8, ""},
  };
  // The old text must be replaced by each call, also by the last one, whose input is empty.
  std::string out = "stale";
  for (const auto& c : cases) {
    clean_record(c.raw, c.size, out);
    EXPECT_EQ(c.want, out) << c.raw << " size " << c.size;
  }
}

TEST(input_records, tab_in_column_zero_of_a_file_record) {
  if (getenv("TABSIZE")) GTEST_SKIP() << "TABSIZE is set";
  // "12.5" fills four columns, so its tab gives four blanks.
  EXPECT_EQ((lines{"        5", "12.5    x"}), records_of("\t5\r\n12.5\tx\n"));
}

// The child of a "threadsafe" death test is a fresh run of the test binary
// with its own scratch directory.
[[noreturn]] void child_exit(bool ok) {
  // _exit runs no destructors of static objects, so the directory would stay behind if it were not
  // removed here.
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  _exit(ok ? 0 : 1);
}

// TABSIZE is read once per run: a fresh process sees the variable.
TEST(input_records_DeathTest, tab_size_from_environment_read_once) {
  // A child that was only forked would inherit a tab size some earlier test had already made the
  // process read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test body again up to its own EXPECT_EXIT, so the file it opens is one it
  // wrote itself. The two records are alike, so that a change of TABSIZE between them would show
  // in the second.
  std::string path = scratch_file("\tx\n\tx\n");
  EXPECT_EXIT(
      {
        setenv("TABSIZE", "4", 1);
        input_unit u(21);
        u.open(path);
        std::string_view rec;
        bool first = u.next_record(rec) == 0 && rec == "    x";
        setenv("TABSIZE", "0", 1);
        bool second = u.next_record(rec) == 0 && rec == "    x";
        child_exit(first && second && tab_size() == 4);
      },
      ::testing::ExitedWithCode(0), "");
  // 0 turns expansion off, and the tab stays in the record.
  EXPECT_EXIT(
      {
        setenv("TABSIZE", "0", 1);
        input_unit u(21);
        u.open(path);
        std::string_view rec;
        child_exit(u.next_record(rec) == 0 && rec == "\tx");
      },
      ::testing::ExitedWithCode(0), "");
  // A value that is not a number leaves the default of 8.
  EXPECT_EXIT(
      {
        setenv("TABSIZE", "four", 1);
        child_exit(tab_size() == 8);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(input_records, last_line_without_line_feed_after_rewind) {
  input_unit u(21);
  u.open(scratch_file("one\ntwo"));
  EXPECT_EQ((lines{"one", "two"}), records_of(u));
  u.rewind();
  EXPECT_EQ((lines{"one", "two"}), records_of(u));
  // Rewinds from end of file once more, this time after a pass that itself began with a rewind.
  u.rewind();
  std::string_view rec;
  ASSERT_EQ(0, u.next_record(rec));
  EXPECT_EQ("one", rec);
}

TEST(input_records, long_records) {
  // The first and last characters differ from the rest, so a record that lost an end or was joined
  // wrongly would not compare equal.
  std::string big(200000, 'x');
  big[0] = 'a';
  big[big.size() - 1] = 'z';
  std::string mid(70000, 'm');
  EXPECT_EQ((lines{big, "short", mid, big}),
            records_of(big + "\nshort\n" + mid + "\r\n" + big));
  // The tab makes the cleaned record longer than the raw one: 66000 characters after one tab
  // become 66008.
  std::string tabbed = "\t" + std::string(66000, 'y');
  if (!getenv("TABSIZE")) {
    EXPECT_EQ((lines{"        " + tabbed.substr(1)}), records_of(tabbed + "\n"));
  }
}

TEST(input_records, many_records_across_blocks) {
  std::string content;
  lines want;
  for (int i = 0; i < 5000; ++i) {
    // Lengths vary by 0 to 96 dots, so record ends fall at ever different places in a content of
    // about 260 KB.
    std::string line = std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
    content += line + "\n";
    want.push_back(line);
  }
  EXPECT_EQ(want, records_of(content));
}

// A control character at any column of a record, on either side of the
// 16-character steps the record end is searched in: a CR is removed, a tab
// expanded, any other kept as a character, and so are bytes above 0x7f.
TEST(input_records, control_characters_at_every_column) {
  if (getenv("TABSIZE")) GTEST_SKIP() << "tab expansion depends on TABSIZE";
  for (char ctl : {'\r', '\t', '\f', '\x01', '\x1f'}) {
    // Position 0 puts the character before the line and 40 puts it after the last one, next to the
    // line feed.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string line(40, 'a');
      line[39] = '\xe9';
      line.insert(at, 1, ctl);
      std::string want = line;
      if (ctl == '\r') want.erase(at, 1);
      // At column 13, for example, the tab becomes 8 - 13 % 8 = 3 blanks.
      if (ctl == '\t') want.replace(at, 1, 8 - at % 8, ' ');
      // The line is read twice, once ended by a line feed and once by the end of the file.
      EXPECT_EQ((lines{want, "next", want}), records_of(line + "\nnext\n" + line))
          << static_cast<int>(ctl) << " at " << at;
    }
  }
}

// A text read in place gives the records, backspaces, rewinds and ends the
// copied text gives, and a file opened after it reads as usual.
TEST(input_records, text_views_read_as_copied_texts) {
  const std::string texts[] = {"",
                               "one\ntwo\n",
                               "no final line feed",
                               "\n\n\n",
                               "a\r\nb\tc\n\x01d\n",
                               std::string(100000, 'x') + "\nshort\n" + std::string(3, '\t')};
  // Notes code and text of 12 reads, more than the texts have records, so the end is met several
  // times. The backspace after the second read and the rewind after the seventh make "one\ntwo\n"
  // give one, two, two again, the end, and later one and two once more.
  auto trace = [](input_unit& u) {
    std::vector<std::string> seen;
    std::string_view rec;
    for (int step = 0; step < 12; ++step) {
      const int rc = u.next_record(rec);
      // The record's text is noted only on success; what rec holds after a failed read is not
      // compared.
      seen.push_back(std::to_string(rc) + ":" + (rc == 0 ? std::string(rec) : ""));
      if (step == 1) u.backspace();
      if (step == 6) u.rewind();
    }
    return seen;
  };
  for (const std::string& text : texts) {
    input_unit copied(21), viewed(21);
    copied.open_text(text);
    viewed.open_view(text);
    EXPECT_EQ(trace(copied), trace(viewed)) << text.substr(0, 20);
    viewed.open(scratch_file("after\n"));
    std::string_view rec;
    ASSERT_EQ(0, viewed.next_record(rec));
    EXPECT_EQ("after", rec);
  }
}

TEST(positioning, backspace_after_read_gives_same_record) {
  // Records of varying length, so that some straddle the ends of read blocks,
  // and some with a tab and a CR, which are read again cleaned.
  std::string content;
  lines want;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 50 to 249 before the number is added.
    std::string line(static_cast<std::size_t>(50 + (i * 37) % 200), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    if (i % 5 == 0) line += "\tx\r";
    content += line + "\n";
    std::string clean;
    // The expected text uses tab_size(), so the test holds under whatever TABSIZE is set.
    clean_record(line, tab_size(), clean);
    want.push_back(clean);
  }
  input_unit u(21);
  u.open(scratch_file(content));
  std::string_view rec;
  for (const auto& w : want) {
    ASSERT_EQ(0, u.next_record(rec));
    ASSERT_EQ(w, rec);
    // The second read must also leave the unit behind the record, or the next round would meet the
    // same one again.
    u.backspace();
    ASSERT_EQ(0, u.next_record(rec));
    ASSERT_EQ(w, rec);
  }
  EXPECT_EQ(err_eof, u.next_record(rec));
}

TEST(positioning, backspace_at_first_record_does_nothing) {
  input_unit u(21);
  u.open(scratch_file("a\nb\n"));
  u.backspace();
  EXPECT_EQ((lines{"a", "b"}), records_of(u));
}

TEST(positioning, backspace_after_end_of_file_meets_end_again) {
  for (const char* content : {"a\nb\n", "a\nb", ""}) {
    input_unit u(21);
    u.open(scratch_file(content));
    // Only the position matters here: the unit has now met its end.
    records_of(u);
    // Once the end has been met, a backspace goes back over the end and not over the last record,
    // so the next read meets the end again. Two backspaces in a row do not reach the last record
    // either.
    u.backspace();
    std::string_view rec;
    EXPECT_EQ(err_eof, u.next_record(rec)) << content;
    u.backspace();
    u.backspace();
    EXPECT_EQ(err_eof, u.next_record(rec)) << content;
  }
}

TEST(positioning, backspace_last_line_without_line_feed) {
  input_unit u(21);
  u.open(scratch_file("a\nlast"));
  std::string_view rec;
  ASSERT_EQ(0, u.next_record(rec));
  ASSERT_EQ(0, u.next_record(rec));
  // The last line has been read but the end not yet met, so this backspace does go back to the
  // line.
  u.backspace();
  ASSERT_EQ(0, u.next_record(rec));
  EXPECT_EQ("last", rec);
  EXPECT_EQ(err_eof, u.next_record(rec));
}

TEST(positioning, rewind_after_end_of_file) {
  input_unit u(21);
  u.open(scratch_file("a\n"));
  records_of(u);
  u.rewind();
  EXPECT_EQ((lines{"a"}), records_of(u));
}

TEST(units, open_failures) {
  input_unit u(21);
  // A missing file and a directory: opening either must raise the report of the OPEN, as open has
  // no return code to test.
  for (const std::string& path : {scratch_dir() + "/no such file", scratch_dir()}) {
    try {
      u.open(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const run_end& e) {
      EXPECT_TRUE(e.fatal);
      EXPECT_EQ(255, e.status);
      EXPECT_EQ(stmt_kind::open, e.stmt);
      EXPECT_EQ(21, e.unit);
      EXPECT_TRUE(e.code == ENOENT || e.code == EISDIR) << e.code;
    }
  }
  // A failed open leaves the unit closed, and a read from a closed unit returns EBADF instead of
  // raising a report.
  EXPECT_FALSE(u.is_open());
  std::string_view rec;
  EXPECT_EQ(EBADF, u.next_record(rec));
}

TEST(units, close_with_delete) {
  std::string path = scratch_file("x\n");
  input_unit u(21);
  u.open(path);
  u.close(true);
  EXPECT_FALSE(u.is_open());
  EXPECT_NE(0, access(path.c_str(), F_OK));
  u.close(true);  // closing a closed unit does nothing
}

TEST(output_records, file_records) {
  std::string path = scratch_path("out");
  output_unit u(69);
  u.create(path);
  // The CR is dropped on output too.
  u.record() = "a\rb";
  u.end_record();
  u.record() = " prompt: ";
  // false leaves the line open: no line feed is written, and the next record goes on in the same
  // line.
  u.end_record(false);
  u.record() += "answer";
  u.end_record();
  u.record() = "open at close";
  u.end_record(false);
  // Text still in the record at close is written as it is, without a line feed.
  u.record() += "!";
  u.close();
  EXPECT_EQ("ab\n prompt: answer\nopen at close!", file_text(path));
}

TEST(output_records, create_replaces_and_many_records_reach_the_file) {
  std::string path = scratch_file(std::string(100000, 'o'));
  output_unit u(70);
  u.create(path);
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    u.record() = std::to_string(i);
    // The expected text is taken before end_record, while record() is sure to hold it.
    want += u.record() + "\n";
    u.end_record();
    u.end_statement();
  }
  u.record() = std::string(100000, 'L');  // longer than a block
  want += u.record() + "\n";
  u.end_record();
  u.close();
  EXPECT_EQ(want, file_text(path));
}

// What has reached a pipe so far, without waiting for more.
std::string drained(int fd) {
  // The read end must be non-blocking: an empty pipe then makes read return -1 and ends the loop.
  // A blocking read would wait for ever, since the test itself holds the write end open.
  std::string got;
  char buf[256];
  ssize_t k;
  while ((k = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(k));
  return got;
}

// A prompt must be visible before the read that follows it; a regular file
// is written only when its block is full or it is closed.
TEST(output_records, when_statements_reach_their_file) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(0, fcntl(p[0], F_SETFL, O_NONBLOCK));
  const value three[] = {3};
  {
    output_unit fifo(69);
    // The path opens the write end of the pipe, so create gets a file that is not a regular one.
    fifo.create("/dev/fd/" + std::to_string(p[1]));
    listwrite(fifo, three);
    EXPECT_EQ("   3\n", drained(p[0]));
    fifo.record() = " prompt ==> ";
    fifo.end_record(false);
    // The end of the statement sends even an open line without a line feed.
    fifo.end_statement();
    EXPECT_EQ(" prompt ==> ", drained(p[0]));
    fifo.close();
  }
  {
    // Text still waiting in stdout would otherwise come out later, into the pipe, and mix with the
    // unit's output.
    std::fflush(stdout);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    dup2(p[1], 1);
    output_unit console(console_unit);
    listwrite(console, three);
    // The result is checked only after descriptor 1 is restored, so that a failure message goes to
    // the real output and not into the pipe.
    std::string got = drained(p[0]);
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ("   3\n", got);
  }
  ::close(p[0]);
  ::close(p[1]);

  std::string path = scratch_path("block");
  output_unit file(70);
  file.create(path);
  listwrite(file, three);
  // The statement has ended, but its few bytes do not fill a block, so the file is still empty.
  EXPECT_EQ("", file_text(path));
  file.close();
  EXPECT_EQ("   3\n", file_text(path));
}

// A whole record written at once lands as the same record built and ended
// would, in memory and in a file, after records ended either way.
TEST(output_records, whole_records_as_records_ended) {
  const std::vector<std::string> texts = {" 12.3;-4.5", "", std::string(70000, 'w'), " x"};
  // Writes the texts in one of the two ways, with a record built in record() after each, so both
  // ways are also tested in turn within one unit. No end_statement follows "built", so a whole
  // record has to land behind text that may still be waiting.
  auto write = [&](output_unit& u, bool whole) {
    for (const std::string& t : texts) {
      if (whole) {
        u.write_whole_record(t);
      } else {
        u.record() = t;
        u.end_record();
        u.end_statement();
      }
      u.record() = "built";
      u.end_record();
    }
    u.close();
  };
  std::string in_memory[2];
  std::string in_file[2];
  for (int whole = 0; whole < 2; ++whole) {
    output_unit m(69);
    // The unit writes into this string, which has to outlive it.
    m.create_text(in_memory[whole]);
    write(m, whole != 0);
    const std::string path = scratch_path("whole" + std::to_string(whole));
    output_unit f(69);
    f.create(path);
    write(f, whole != 0);
    in_file[whole] = file_text(path);
  }
  EXPECT_EQ(in_memory[0], in_memory[1]);
  EXPECT_EQ(in_file[0], in_file[1]);
  EXPECT_EQ(in_memory[0], in_file[0]);
  // The comparisons above would pass if both ways were wrong alike; this one pins the text. The
  // first 24 characters are 11 + 6 for the first text and "built", then 1 + 6 for the empty text
  // and "built".
  EXPECT_EQ(" 12.3;-4.5\nbuilt\n\nbuilt\n", in_memory[1].substr(0, 24));
}

TEST(output_records, text_buffer_sink) {
  std::string buf(6, '#');
  record_sink s(std::span<char>(buf.data(), buf.size()));
  EXPECT_EQ(6u, s.limit());
  EXPECT_EQ(internal_unit, s.unit_number());
  // The buffer is one record of 6 characters: "abcdefgh" is cut to "abcdef", and the second record
  // leaves no trace.
  s.record() = "abcdefgh";
  s.end_record();
  s.record() = "second";
  s.finish(false);
  EXPECT_EQ("abcdef", buf);
  // Short text is filled up with blanks, so none of the old '#' may remain.
  std::string short_buf(6, '#');
  record_sink t(std::span<char>(short_buf.data(), short_buf.size()));
  t.record() = "ab";
  t.finish(false);
  EXPECT_EQ("ab    ", short_buf);
}

// End of file takes the end exit if the statement has one, otherwise the error exit. Other nonzero
// codes take only the error exit. A code that finds no exit is raised as a fatal run_end.
TEST(outcomes, settle_table) {
  struct {
    int code;
    exits ex;
    outcome want;  // ignored when fatal
    bool fatal;
  } cases[] = {
      {0, exits::none, outcome::ok, false},
      {0, exits::both, outcome::ok, false},
      {err_eof, exits::end, outcome::end, false},
      {err_eof, exits::error, outcome::error, false},
      {err_eof, exits::both, outcome::end, false},
      {err_eof, exits::none, outcome::ok, true},
      {err_numeric, exits::end, outcome::ok, true},
      {err_numeric, exits::error, outcome::error, false},
      {err_numeric, exits::both, outcome::error, false},
      {err_numeric, exits::none, outcome::ok, true},
      {EIO, exits::error, outcome::error, false},
      {EIO, exits::end, outcome::ok, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " exits " << static_cast<int>(c.ex));
    try {
      EXPECT_EQ(c.want, settle(c.code, c.ex, stmt_kind::read, 21));
      // Reached only when settle returned, so a fatal row that did not throw fails here.
      EXPECT_FALSE(c.fatal);
    } catch (const run_end& e) {
      EXPECT_TRUE(c.fatal);
      EXPECT_TRUE(e.fatal);
      EXPECT_EQ(255, e.status);
      EXPECT_EQ(c.code, e.code);
      EXPECT_EQ(stmt_kind::read, e.stmt);
      EXPECT_EQ(21, e.unit);
    }
  }
}

TEST(outcomes, stop_is_not_fatal) {
  try {
    stop(0);
  } catch (const run_end& e) {
    EXPECT_FALSE(e.fatal);
    EXPECT_EQ(0, e.status);
  }
}

// The report as ioreport raises it and write_report writes it.
std::string report_of(int code, stmt_kind stmt, int unit) {
  run_end e;
  try {
    ioreport(code, stmt, unit);
  } catch (const run_end& raised) {
    // Copied out of the handler, because the checks and write_report need it after the try block.
    e = raised;
  }
  EXPECT_TRUE(e.fatal);
  EXPECT_EQ(255, e.status);
  std::string path = scratch_path("report");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  write_report(e, fd);
  ::close(fd);
  return file_text(path);
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0, e;
  while ((e = s.find('\n', b)) != std::string::npos) {
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  // b stands behind the last line feed found, so it equals the size only when no text follows that
  // line feed.
  EXPECT_EQ(s.size(), b) << "last line without LF";
  return out;
}

TEST(fatal_report, three_lines) {
  auto layer = split_lines(report_of(err_numeric, stmt_kind::read, console_unit));
  ASSERT_EQ(3u, layer.size());
  EXPECT_EQ("? ", layer[0].substr(0, 2));
  EXPECT_NE("? System Error:", layer[0]);
  EXPECT_EQ("? Illegal character in numeric input", layer[1]);
  EXPECT_EQ("? READ(UNIT=*,...", layer[2]);

  auto eof = split_lines(report_of(err_eof, stmt_kind::read, 21));
  ASSERT_EQ(3u, eof.size());
  // Codes of the record layer share one first line, whatever the code; system codes have their
  // own, checked below.
  EXPECT_EQ(layer[0], eof[0]);
  EXPECT_EQ("? Attempt to read past end of file", eof[1]);
  EXPECT_EQ("? READ(UNIT=21,...", eof[2]);

  // An errno value is reported with the system's own message for it.
  auto sys = split_lines(report_of(ENOENT, stmt_kind::open, 21));
  ASSERT_EQ(3u, sys.size());
  EXPECT_EQ("? System Error:", sys[0]);
  EXPECT_EQ(std::string("? ") + std::strerror(ENOENT), sys[1]);
  EXPECT_EQ("? OPEN(UNIT=21,...", sys[2]);

  auto internal = split_lines(report_of(err_reclen, stmt_kind::write, internal_unit));
  ASSERT_EQ(3u, internal.size());
  EXPECT_EQ("? Attempt to write a record longer than specified record length", internal[1]);
  EXPECT_EQ("? WRITE(UNIT=INTERNAL,...", internal[2]);

  struct {
    stmt_kind k;
    const char* name;
  } kinds[] = {
      {stmt_kind::close, "CLOSE"},         {stmt_kind::inquire, "INQUIRE"},
      {stmt_kind::backspace, "BACKSPACE"}, {stmt_kind::rewind, "REWIND"},
      {stmt_kind::endfile, "ENDFILE"},
  };
  for (const auto& k : kinds)
    EXPECT_EQ(std::string("? ") + k.name + "(UNIT=70,...",
              split_lines(report_of(err_eof, k.k, 70)).at(2));
}

// The codes are written as numbers, so a changed constant shows up here and not only in the
// reports users see.
TEST(fatal_report, messages) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {10004, "Buffer allocation failed"},
      {10006, "Error in format string"},
      {10007, "Illegal repeat count"},
      {10008, "Hollerith count exceeds remaining format string"},
      {10009, "Format string missing opening ("},
      {10010, "Format string has unmatched parens"},
      {10011, "Format string has unmatched quotes"},
      {10012, "Non-repeatable format descriptor"},
      {10013, "Attempt to read past end of file"},
      {10014, "Bad file specification"},
      {10015, "Format group table overflow"},
      {10016, "Illegal character in numeric input"},
      {10060, "Attempt to write a record longer than specified record length"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, code_message(c.code)) << c.code;
  EXPECT_EQ(std::strerror(EACCES), code_message(EACCES));
}

// What main does at the end of a run, for the child process below.
[[noreturn]] void end_of_run(units& u, const run_end& e) {
  // Units are closed before the report and before _exit, which runs no destructors: output still
  // waiting in a block would be lost.
  u.close_all();
  if (e.fatal) write_report(e);
  _exit(e.status);
}

TEST(fatal_report_DeathTest, closes_units_then_reports_and_exits255) {
  // The child has to be a plain fork, which shares these paths; one run afresh would make its own
  // scratch directory, and the parent could not read what it wrote.
  std::string out_path = scratch_path("station");
  std::string in_path = scratch_file("");
  std::string want;
  for (int i = 0; i < 500; ++i) want += "   " + std::to_string(i) + "\n";
  EXPECT_EXIT(
      {
        units u;
        try {
          u.u69.create(out_path);
          for (int i = 0; i < 500; ++i) {
            const value v[] = {i};
            listwrite(u.u69, v);
          }
          u.u21.open(in_path);
          // Even with no items the statement reads a record, and the empty file has none; without
          // exits that is fatal.
          listread(u.u21, targets(), exits::none);
          // Tells a read that wrongly returned from the expected status 255.
          _exit(3);
        } catch (const run_end& e) {
          end_of_run(u, e);
        }
      },
      ::testing::ExitedWithCode(255),
      "^\\? [^\n]*\n\\? Attempt to read past end of file\n\\? READ\\(UNIT=21,\\.\\.\\.\n$");
  // All 500 lines must be there, though the run ended in an error with the file still open.
  EXPECT_EQ(want, file_text(out_path));
}

TEST(fatal_report_DeathTest, stop_exits_zero_without_report) {
  std::string out_path = scratch_path("result");
  EXPECT_EXIT(
      {
        units u;
        try {
          u.u70.create(out_path);
          u.u70.record() = "kept";
          u.u70.end_record();
          stop(0);
        } catch (const run_end& e) {
          end_of_run(u, e);
        }
      },
      ::testing::ExitedWithCode(0), "^$");
  // The record was never followed by an explicit close; end_of_run brought it to the file.
  EXPECT_EQ("kept\n", file_text(out_path));
}

}  // namespace
