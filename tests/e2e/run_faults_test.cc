// Whole runs under faults from outside: a full disk, calculators that fail,
// a second run in the same folder, files and links that are not the run's,
// intervals the calculator command cannot carry, cells of other years, a
// file-size limit and a console nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "e2e/harness.h"
#include "e2e/run_support.h"
#include "e2e/transcript.h"

namespace t = transcript;

namespace {

// One missing month as it stands in a result row: -9.99999 with six decimals, right-aligned in the
// ten columns of f10.6.
const std::string m = " -9.999990";

// The expected header line of a cell in the result table, padded with blanks to 81 characters
// before the line feed. The text in front of the padding must not be longer than that, since the
// subtraction is unsigned.
std::string header_line(const std::string& lon, const std::string& lat, const std::string& k) {
  std::string h = "    " + lon + "     " + lat + "   SPEI  " + k + " mo.  RFMT=(i4,12f10.6)";
  return h + blanks(81 - h.size()) + "\n";
}

// A text shorter than n comes back whole, so the comparison fails and shows it, where substr would
// throw.
std::string tail_of(const std::string& text, std::size_t n) {
  return text.size() < n ? text : text.substr(text.size() - n);
}

// A tmpfs mounted over a fresh directory for the life of the object.
class small_disk {
 public:
  // Mounting needs privileges the test may not have. A failure is therefore kept as text in why_
  // and not thrown, and the caller can skip the test with the reason.
  explicit small_disk(const std::string& size) : dir_(temp_dir()) {
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  // The disk is a local of its test, so it is unmounted before the root directory is removed at
  // exit. MNT_DETACH lets this succeed even while something still has a file open on it.
  ~small_disk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

  // Bytes that can still be written.
  long long free_bytes() const {
    struct statvfs st;
    if (::statvfs(dir_.c_str(), &st) != 0) return 0;
    // Counts the blocks open to ordinary users, in units of the fragment size.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

// Takes all but `leave` bytes of the free space of the disk.
bool fill_disk(const small_disk& disk, long long leave) {
  // Writes a file of whole 4096-byte blocks until the wanted amount is gone. If the disk already
  // has less than leave bytes free, the result is false, as it is after a short write; a disk with
  // exactly leave bytes free needs no filler.
  long long take = disk.free_bytes() - leave;
  if (take <= 0) return take == 0;
  int fd = ::open((disk.dir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string zeros(4096, '\0');
  for (; take > 0; take -= static_cast<long long>(zeros.size()))
    if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) break;
  ::close(fd);
  return take <= 0;
}

}  // namespace

// Room is measured so that the station file and the calculator's output fit, but the copy of the
// output breaks off about halfway. The run must then stop with the copy error and write nothing
// for the cell.
TEST(run_faults, a_copy_cut_short_by_a_full_disk_ends_the_run_before_the_cell) {
  small_disk disk("1m");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs to fill (" << disk.why() << "); this test needs root";
  const std::string dir = disk.dir();
  // 125 years of 12 months match the 1500 output lines below and stay under the limit of 150 rows
  // for a cell.
  std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0", 125)}};
  write_file(dir + "/tmp.txt", grid_text(cells));
  write_file(dir + "/pre.txt", grid_text(cells));
  // The third argument is the name of the output file the run expects from the calculator.
  write_file(dir + "/spei", "#!/bin/sh\ncp src.out \"$3\"\n");
  // 1500 monthly lines of 64 characters, as a calculator with more columns
  // writes them.
  std::vector<std::string> lines(1500, "0.500000" + std::string(55, ' ') + "x");
  const std::string output = output_text("1901 01", lines);
  write_file(dir + "/src.out", output);
  // Room for the station file (1500 lines of 31 characters and a line feed)
  // and the output, and for half of the output's copy.
  const long long page = 4096;
  // A tmpfs gives out whole pages, so sizes are rounded up: 4097 bytes take 8192. The station
  // file's 48064 bytes become 12 pages, or 49152 bytes.
  auto pages = [&](long long bytes) { return (bytes + page - 1) / page * page; };
  const long long station = 32 * 1500 + 64;
  const long long out = static_cast<long long>(output.size());
  // Filled last, so that the grids, the script and src.out already have their place and the free
  // room serves the run alone.
  ASSERT_TRUE(fill_disk(disk, pages(station) + pages(out) + pages(out / 2)));

  run_result r = run_tarnovex(dir, answers("3"));
  EXPECT_EQ(1, r.status) << r.out << r.err;
  const std::string end =
      "\n ** Error file tovk.out____1 was not copied whole into tmp.spei\n"
      " Program Terminating\n";
  EXPECT_EQ(end, tail_of(r.out, end.size()));
  EXPECT_EQ(std::string::npos, r.out.find("Normal Termination"));
  // The cell has no line in the result table.
  EXPECT_EQ("", read_file(dir + "/SPEIgrid__3.TSF"));
}

TEST(run_faults, a_copy_short_of_its_last_lines_ends_the_run_before_the_cell) {
  // A copy command that stops early and says nothing, found first on PATH.
  std::string tools = temp_dir();
  // The loop leaves the last argument in f, taken to be the file to copy, and head passes on its
  // first five lines. The script ends with status 0, so the status gives no sign of the loss.
  write_file(tools + "/awk", "#!/bin/sh\nfor a; do f=$a; done\nhead -n 5 \"$f\"\n");
  ::chmod((tools + "/awk").c_str(), 0755);
  std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0", 2)}};
  std::string dir = run_dir(cells, cells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 01", year_of("0.5", 2)));
  const char* path = std::getenv("PATH");
  // The harness puts its stubs in front of this PATH, but there is no awk among them, so the false
  // awk is found before the real one.
  run_result r =
      run_tarnovex(dir, answers("3"), {"PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  const std::string end =
      "\n ** Error file tovk.out____1 was not copied whole into tmp.spei\n"
      " Program Terminating\n";
  EXPECT_EQ(end, tail_of(r.out, end.size()));
  EXPECT_EQ("", read_file(dir + "/SPEIgrid__3.TSF"));
  // The five lines are the four of the heading and the first value. The cut copy stays in the
  // folder after the stop.
  EXPECT_EQ("SPEI output\nof a fake calculator\n1901 01\nvalues:\n0.5\n",
            read_file(dir + "/tmp.spei"));
}

// Four ways for a calculator run to go wrong: with an output file the status decides, even if the
// file is complete; without one the run reports it as not found, and adds the status if that was
// not 0.
TEST(run_faults, a_failed_calculator_run_is_not_taken_as_a_result) {
  struct row {
    std::string name, spei, console_tail;
  };
  // Shared by the last two cases. With exit 0 it must be the very end of the output, so an added
  // status line would fail that case.
  const std::string notfound =
      "\n ** Warning file tovk.out____1 not found\n"
      " This probably means the spei executable program\n"
      " is not in this directory. Find it and put it\n"
      " here and try again. Program Terminating\n";
  const std::string full = output_text("1901 01", year_of("0.5"));
  // The first script kills itself with SIGSEGV, signal 11, which is reported as 128 + 11 = 139.
  const row rows[] = {
      {"killed after a partial output",
       "#!/bin/sh\nprintf 'SPEI\\nx\\n1901 01\\nv\\n0.5\\n0.2' > \"$3\"\nkill -SEGV $$\n",
       "\n ** Error file tovk.out____1 was left by a calculator run that ended with status 139\n"
       " Program Terminating\n"},
      {"exit 3 after a complete output",
       "#!/bin/sh\ncat > \"$3\" <<'EOF'\n" + full + "EOF\nexit 3\n",
       "\n ** Error file tovk.out____1 was left by a calculator run that ended with status 3\n"
       " Program Terminating\n"},
      {"exit 1 without an output", "#!/bin/sh\nexit 1\n",
       notfound + " The calculator run for it ended with status 1\n"},
      {"exit 0 without an output", "#!/bin/sh\nexit 0\n", notfound},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
    std::string dir = run_dir(cells, cells);
    write_file(dir + "/spei", w.spei);
    run_result r = run_tarnovex(dir, answers("3"));
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(w.console_tail, tail_of(r.out, w.console_tail.size()));
    EXPECT_EQ("", read_file(dir + "/SPEIgrid__3.TSF"));
  }
}

#ifdef SPEI_BIN
// The latitude 95.5 lies beyond the pole, so the calculator turns the cell down and leaves no
// output. The added status line sets this apart from a calculator that is not there.
TEST(run_faults, our_calculator_refusing_a_cell_is_not_taken_for_an_absent_one) {
  std::vector<grid_cell> cells = {{"1.5", "95.5", 1901, year_of("1.0", 3)}};
  std::string dir = run_dir(cells, cells);
  write_file(dir + "/spei", read_file(SPEI_BIN));
  run_result r = run_tarnovex(dir, answers("3"));
  EXPECT_EQ(1, r.status) << r.out << r.err;
  const std::string end =
      " here and try again. Program Terminating\n"
      " The calculator run for it ended with status 1\n";
  EXPECT_EQ(end, tail_of(r.out, end.size()));
  // The calculator's own message, which names the station file, must reach standard error.
  EXPECT_NE(std::string::npos, r.err.find("tovk.in____1")) << r.err;
}
#endif

// The first run is held inside its calculator while a second one starts in the same folder. The
// files hold, started and go pass the signals: the script removes hold, creates started and then
// waits for go.
TEST(run_faults, a_second_run_in_the_folder_stops_before_it_touches_anything) {
  std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
  std::string dir = run_dir(cells, cells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 01", {"0.5"}));
  // The first calculator run waits until the test lets it go; later ones do not.
  write_file(dir + "/hold", "");
  write_file(dir + "/spei",
             "#!/bin/sh\n"
             "if [ -f hold ]; then\n"
             "  rm -f hold; : > started\n"
             "  while [ ! -f go ]; do sleep 0.02; done\n"
             "fi\n"
             "[ -f \"src.$3\" ] && cp \"src.$3\" \"$3\"\n"
             "exit 0\n");
  run_result first;
  std::thread runner([&] { first = run_tarnovex(dir, answers("3")); });
  // Waits at most 6000 times 10 ms, one minute, for the first calculator to start.
  for (int i = 0; i < 6000 && !file_exists(dir + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool started = file_exists(dir + "/started");
  // Listed while the first run stands still, so a difference in the later list can come from the
  // second run alone.
  std::vector<std::string> before = list_dir(dir);

  run_result second = started ? run_tarnovex(dir, answers("6")) : run_result{};
  std::vector<std::string> after = list_dir(dir);
  // Written even if the first run did not start in time, because the calculator might still be
  // waiting for it. The thread must be joined before the assertion can leave the test, since
  // destroying a joinable thread ends the process.
  write_file(dir + "/go", "");
  runner.join();
  ASSERT_TRUE(started) << first.out << first.err;

  EXPECT_EQ(1, second.status) << second.out << second.err;
  // The refusal is the whole output: not even the screen is cleared or the interval asked for.
  EXPECT_EQ(" ** Another run is working in this folder. Program Terminating\n",
            second.out);
  EXPECT_EQ("", second.err);
  EXPECT_EQ(before, after);

  // The first run finishes as if it had been alone. The calculator gave one value, so January
  // holds 0.5 and the other eleven months are missing.
  EXPECT_EQ(0, first.status) << first.out << first.err;
  EXPECT_EQ(header_line("1.50000", "2.50000", "3") + "1901  0.500000" + m + m + m + m + m + m +
                m + m + m + m + m + "\n",
            read_file(dir + "/SPEIgrid__3.TSF"));
  EXPECT_FALSE(file_exists(dir + "/SPEIgrid__6.TSF"));
}

// Two dangers are covered: files whose names merely begin like work files must survive the
// clean-up, and links at work-file names must not be written through.
TEST(run_faults, files_and_links_that_are_not_the_runs_are_left_alone) {
  std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
  std::string dir = run_dir(cells, cells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 01", {"0.5"}));
  // A clean-up by the bare beginnings tovk.in and tovk.out would take these two files along.
  write_file(dir + "/tovk.info.txt", "the user's notes\n");
  write_file(dir + "/tovk.output-notes", "more notes\n");
  // Links left at two work-file names, pointing out of the folder.
  std::string elsewhere = temp_dir();
  write_file(elsewhere + "/station", "not a station file\n");
  write_file(elsewhere + "/copy", "not a copy\n");
  // Opening either link for writing would overwrite the file in the other directory, so the run
  // has to replace the link with a file of its own.
  ASSERT_EQ(0, ::symlink((elsewhere + "/station").c_str(), (dir + "/tovk.in____1").c_str()));
  ASSERT_EQ(0, ::symlink((elsewhere + "/copy").c_str(), (dir + "/tmp.spei").c_str()));

  run_result r = run_tarnovex(dir, answers("3"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("the user's notes\n", read_file(dir + "/tovk.info.txt"));
  EXPECT_EQ("more notes\n", read_file(dir + "/tovk.output-notes"));
  EXPECT_EQ("not a station file\n", read_file(elsewhere + "/station"));
  EXPECT_EQ("not a copy\n", read_file(elsewhere + "/copy"));
  // The calculator was given a station file of its own.
  EXPECT_EQ(0u, read_file(dir + "/kept.tovk.in____1").rfind("ppt_tmp\n", 0));
  EXPECT_NE(std::string::npos, read_file(dir + "/SPEIgrid__3.TSF").find("1901  0.500000"));
  for (const char* gone : {"tovk.in____1", "tovk.out____1", "tmp.spei"}) {
    // lstat looks at the name itself, so a link left behind is noticed even if its target is gone.
    struct stat st;
    EXPECT_NE(0, ::lstat((dir + "/" + gone).c_str(), &st)) << gone;
  }
}

// 0 and 100 lie just outside the allowed range on either side.
TEST(run_faults, an_interval_the_command_cannot_carry_is_refused_at_once) {
  for (const char* interval : {"0", "-3", "100"}) {
    SCOPED_TRACE(interval);
    std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
    std::string dir = run_dir(cells, cells);
    std::vector<std::string> before = list_dir(dir);
    run_result r = run_tarnovex(dir, answers(interval));
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // The refusal follows the start-up text directly, without the line that ends a successful
    // start, and before a file name is asked for.
    EXPECT_EQ(t::startup() + "\n ** The interval must be from 1 to 99 months, not " + interval +
                  "\n Program Terminating\n",
              r.out);
    EXPECT_EQ("", r.err);
    // The unchanged list shows that no result table or work file was made.
    EXPECT_EQ(before, list_dir(dir));
  }
}

// A precipitation cell must cover all years of its temperature cell. The first pair fails by
// starting in 1902 and the second by having one row for two years; the third may have a year too
// many.
TEST(run_faults, a_precipitation_cell_of_other_years_is_not_run) {
  // Pairs: a year later; a year shorter; a year longer; the same years.
  std::vector<grid_cell> tcells = {{"1.5", "2.5", 1901, year_of("1.0", 2)},
                                   {"3.5", "4.5", 1901, year_of("1.0", 2)},
                                   {"5.5", "6.5", 1901, year_of("1.0", 2)},
                                   {"7.5", "8.5", 1901, year_of("1.0", 2)}};
  std::vector<grid_cell> pcells = {{"1.5", "2.5", 1902, year_of("5.0", 2)},
                                   {"3.5", "4.5", 1901, year_of("5.0", 1)},
                                   {"5.5", "6.5", 1901, year_of("5.0", 3)},
                                   {"7.5", "8.5", 1901, year_of("5.0", 2)}};
  std::string dir = run_dir(tcells, pcells);
  // Outputs are numbered by calculator run, not by cell. The first two pairs are not run, so
  // number 1 belongs to the third cell and number 2 to the fourth.
  write_file(dir + "/src.tovk.out____1", output_text("1901 01", {"0.5"}));
  write_file(dir + "/src.tovk.out____2", output_text("1901 01", {"0.75"}));
  run_result r = run_tarnovex(dir, answers("3"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\n >>> Precipitation data from 1902 (2 rows) do not cover temperature data "
                       "from 1901 (2 rows) <<<\n" +
                       blanks(20) + "1.50000" + blanks(5) + "2.50000\n"
                       "\n >>> Precipitation data from 1901 (1 rows) do not cover temperature data "
                       "from 1901 (2 rows) <<<\n" +
                       blanks(20) + "3.50000" + blanks(5) + "4.50000\n"))
      << r.out;
  // These cells do have a partner at the same place, so they must not be reported as having none.
  EXPECT_EQ(std::string::npos, r.out.find("No Corresponding"));
  EXPECT_NE(std::string::npos, r.out.find(t::finish(2))) << r.out;
  // The table holds the two cells that were run, in file order, and no lines for the two passed
  // over.
  EXPECT_EQ(header_line("5.50000", "6.50000", "3") + "1901  0.500000" + m + m + m + m + m + m +
                m + m + m + m + m + "\n" + header_line("7.50000", "8.50000", "3") +
                "1901  0.750000" + m + m + m + m + m + m + m + m + m + m + m + "\n",
            read_file(dir + "/SPEIgrid__3.TSF"));
}

// At the limit the system sends SIGXFSZ, which kills a process by default. The expected status 255
// and the report mean that the write must come back with an error instead.
TEST(run_faults, a_file_size_limit_ends_the_run_with_the_report_of_the_write) {
  // Twenty years make 240 station lines of 32 bytes, 7680 in all, against a limit of 2048. Reading
  // is not limited, so the grids do no harm.
  std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0", 20)}};
  std::string dir = run_dir(cells, cells);
  // Four blocks of 512 bytes: the grids can be read, the station file of
  // 240 months cannot be written.
  run_result r =
      run_command({"/bin/sh", "-c", "ulimit -f 4 && exec \"$0\"", TARNOVEX_BIN}, dir, answers("3"));
  // The shell hands itself over with exec, so this is the program's own status.
  EXPECT_EQ(255, r.status) << r.out << r.err;
  EXPECT_EQ("? System Error:\n? File too large\n? WRITE(UNIT=69,...\n", r.err);
}

TEST(run_faults, a_console_nobody_reads_ends_the_run_with_the_report_of_the_write) {
  // 3000 cells without partner: far more console lines than a pipe holds.
  std::vector<grid_cell> tcells;
  // The latitudes run from 0.5 to 2999.5, so the positions differ from each other and none matches
  // the single precipitation cell at -1.5 -2.5.
  for (int c = 0; c < 3000; ++c)
    tcells.push_back({"0.5", std::to_string(c) + ".5", 1901, year_of("1.0")});
  std::vector<grid_cell> pcells = {{"-1.5", "-2.5", 1901, year_of("1.0")}};
  std::string dir = run_dir(tcells, pcells);
  write_file(dir + "/answers.txt", answers("3"));
  // head takes ten bytes and leaves, which breaks the pipe under the program. A pipeline returns
  // the status of its last command, so the program's status is saved in a file; the answers come
  // from a file as well, and standard error stays outside the pipe.
  run_result r = run_command(
      {"/bin/sh", "-c", "(\"$0\" < answers.txt; echo $? > status.txt) | head -c 10", TARNOVEX_BIN},
      dir, "");
  EXPECT_EQ(0, r.status);
  // The ten bytes are the eight of the clear marker with its line feed and the first two of the ls
  // marker.
  EXPECT_EQ("[clear]\n[l", r.out);
  // 255 and not 141, the status after death by SIGPIPE: the harness starts the child with the
  // default action, so the program itself must see to it that the write fails with an error.
  EXPECT_EQ("255\n", read_file(dir + "/status.txt"));
  EXPECT_EQ("? System Error:\n? Broken pipe\n? WRITE(UNIT=*,...\n", r.err);
}
