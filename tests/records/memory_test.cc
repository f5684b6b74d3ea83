// Memory that runs out inside a statement ends the run with the fatal report
// of that statement (code 10004), on every path: free-form and formatted,
// input and output, and for the whole program. Each case runs in a child
// process under a limit on its address space.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "records/format.h"
#include "records/listio.h"
#include "support/address_space.h"
#include "support/scratch.h"

namespace {

// Runs `statement` in a child under the limit; the exit status tells: 0 for
// the fatal report of `stmt` on `unit` with code 10004, 1 when the statement
// returned, 2 for another report, 3 when the limit could not be set.
int in_child(const std::function<void()>& prepare, const std::function<void()>& statement,
             stmt_kind stmt, int unit) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prepare();
    if (!limit_address_space(32u << 20)) _exit(3);
    try {
      statement();
    } catch (const run_end& e) {
      _exit(e.fatal && e.code == err_alloc && e.stmt == stmt && e.unit == unit ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A signal (std::terminate's abort among them) is no report at all.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A record that never ends: /dev/zero holds no line feed.
TEST(memory, a_record_too_long_for_memory_is_the_fatal_report_of_the_read) {
#ifdef TARNOVEX_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  input_unit u(21);
  auto open = [&] { u.open("/dev/zero"); };
  float x = 0;
  std::int32_t i = 0;
  text_field t(8);
  const target items[] = {x, i, t};
  EXPECT_EQ(0, in_child(open, [&] { listread(u, targets(items), exits::none); },
                        stmt_kind::read, 21))
      << "free-form";
  const format f = compile("(f6.1,i4,a)");
  EXPECT_EQ(0, in_child(open, [&] { fmtread(u, f, targets(items), exits::none); },
                        stmt_kind::read, 21))
      << "formatted";
  std::string_view rec;
  EXPECT_EQ(0, in_child(open,
                        [&] {
                          if (u.next_record(rec) == err_alloc) ioreport(err_alloc, stmt_kind::read, 21);
                        },
                        stmt_kind::read, 21))
      << "a record fetched alone";
#endif
}

TEST(memory, a_record_too_long_for_memory_is_the_fatal_report_of_the_write) {
#ifdef TARNOVEX_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  const std::string path = scratch_path("big");
  output_unit u(69);
  std::string big;
  // The text is there before the limit; its record is not.
  auto prepare = [&] {
    big.assign(64u << 20, 'x');
    u.create(path);
  };
  EXPECT_EQ(0, in_child(prepare,
                        [&] {
                          const value item(big);
                          listwrite(u, values(&item, 1));
                        },
                        stmt_kind::write, 69))
      << "free-form";
  const format f = compile("(a)");
  EXPECT_EQ(0, in_child(prepare,
                        [&] {
                          const value item(big);
                          fmtwrite(u, f, values(&item, 1));
                        },
                        stmt_kind::write, 69))
      << "formatted";
#endif
}

// The program itself: console input that never ends a line.
TEST(memory, the_program_ends_with_the_fatal_report_and_status_255) {
#ifdef TARNOVEX_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  const std::string err_path = scratch_path("stderr");
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = ::open("/dev/zero", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    const rlimit lim{512u << 20, 512u << 20};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(121);
    execl(TARNOVEX_BIN, "tarnovex", static_cast<char*>(nullptr));
    _exit(122);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(255, WEXITSTATUS(status));
  EXPECT_EQ("? Tarnovex run-time I/O error\n? Buffer allocation failed\n? READ(UNIT=*,...\n",
            file_text(err_path));
#endif
}

}  // namespace
