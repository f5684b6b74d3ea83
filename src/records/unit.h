#pragma once
// Units, records and statement outcomes.
//
// Three kinds of unit: the console (standard input and output), text files
// opened under a unit number, and text buffers (a fixed-length field written
// as one record). Every statement reports ok, end or error according to the
// exits it declares; a condition without a matching exit ends the run with
// the fatal report.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Error codes of the record layer.
enum : int {
  err_alloc = 10004,
  err_format = 10006,
  err_repeat = 10007,
  err_hollerith = 10008,
  err_open_paren = 10009,
  err_parens = 10010,
  err_quotes = 10011,
  err_nonrepeatable = 10012,
  err_eof = 10013,
  err_filespec = 10014,
  err_groups = 10015,
  err_numeric = 10016,
  err_reclen = 10060,
  // The range of the layer's codes; outside it, a system error number.
  err_layer_first = 10000,
  err_layer_last = 10076,
};

// Message of a record-layer code (10000 to 10076), or the system's text for
// an operating-system error number.
std::string code_message(int code);

enum class stmt_kind { read, write, open, close, inquire, backspace, rewind, endfile };

// Unit numbers as the fatal report shows them.
constexpr int console_unit = -1;   // UNIT=*
constexpr int internal_unit = -2;  // UNIT=INTERNAL (a text buffer)

enum class outcome { ok, end, error };

// The exits an input statement declares.
enum class exits { none, end, error, both };

// Ends the run: thrown by stop and by the fatal report, caught by main, which
// closes every unit and exits with the status.
struct run_end {
  int status = 0;
  bool fatal = false;  // the fatal report: code, statement and unit follow
  int code = 0;
  stmt_kind stmt = stmt_kind::read;
  int unit = console_unit;
};

// Ends the run with the given status (0 for every end the program decides
// itself, 1 where it ends on an error it found itself).
[[noreturn]] void stop(int status = 0);

// The fatal report: does not return.
[[noreturn]] void ioreport(int code, stmt_kind stmt, int unit);

// Writes the three lines of the fatal report to the file descriptor.
void write_report(const run_end& e, int fd = 2);

// The outcome of an input statement whose transfer ended with `code`
// (0 for success, err_eof for end of file, anything else a failure), given
// its exits. Calls ioreport where the statement has no matching exit.
outcome settle(int code, exits ex, stmt_kind stmt, int unit);

// Tab size for input records: TABSIZE from the environment, read once; 8
// when unset or not a decimal number of 0 or more; 0 keeps tabs.
int tab_size();

// Expands the tabs of a raw record and removes every CR. Exposed for tests.
void clean_record(std::string_view raw, int tabsize, std::string& out);

class input_unit {
 public:
  explicit input_unit(int number);  // console_unit reads standard input
  ~input_unit();
  input_unit(const input_unit&) = delete;
  input_unit& operator=(const input_unit&) = delete;

  int number() const { return number_; }
  bool is_open() const { return fd_ >= 0; }

  // Opens an existing file for reading; a failure is the fatal report of an
  // OPEN statement with the system's error number.
  void open(const std::string& path);
  // Opens a text held in memory as if it were a file of that content.
  void open_text(std::string_view text);
  // The same without a copy: the text must stay alive and unchanged until
  // the unit is closed or opened again.
  void open_view(std::string_view text);
  // Closes, optionally deleting the file. Closing a closed unit does nothing.
  void close(bool delete_file = false);

  // Fetches the next record: returns 0 and sets rec (valid until the next
  // call on this unit), err_eof at end of file (and sets the end-of-file
  // flag), err_alloc for a record too long for memory, or a system error
  // number.
  int next_record(std::string_view& rec);

  void backspace();
  void rewind();

  // Records taken since the file was opened or rewound (a backspace gives
  // the last one back): the line a statement has reached.
  std::uint64_t records_taken() const { return taken_; }

 private:
  int fetch(std::string_view& rec);  // next_record, memory failures aside
  int fill();  // reads more data; returns bytes read, 0 at end, -errno
  void start_memory(std::string_view text);  // reading text, once closed
  // The raw record from beg_ up to stop_at, the next one from next on; kept
  // as the record read last, for backspace.
  std::string_view take(std::size_t stop_at, std::size_t next);

  int number_;
  int fd_ = -1;
  std::string path_;
  std::vector<char> buf_;
  const char* data_ = nullptr;  // the data read: buf_'s, or an opened view
  std::size_t beg_ = 0;   // start of the unread data
  std::size_t end_ = 0;   // end of the data in buf_
  std::size_t prev_ = 0;  // start of the record read last
  bool has_prev_ = false;
  // The record read last, kept so that reading it again after backspace
  // needs no second scan: its length, the offset of the next record, and
  // whether it was taken as it stands (else it is in rec_).
  std::size_t prev_len_ = 0;
  std::size_t prev_next_ = 0;
  bool prev_raw_ = false;
  bool replay_ = false;
  bool at_eof_ = false;   // the end-of-file flag
  bool data_end_ = false; // no more data from the descriptor
  std::string rec_;       // cleaned record (tabs expanded, CR removed)
  std::uint64_t taken_ = 0;
};

class output_unit {
 public:
  explicit output_unit(int number);  // console_unit writes standard output
  ~output_unit();
  output_unit(const output_unit&) = delete;
  output_unit& operator=(const output_unit&) = delete;

  int number() const { return number_; }
  bool is_open() const { return fd_ >= 0; }

  // Creates or replaces a file for writing; a failure is the fatal report of
  // an OPEN statement.
  void create(const std::string& path);
  // Writes into `text` (emptied first) instead of a file, until closed.
  void create_text(std::string& text);
  // Writes out what is buffered and closes the file (the console is only
  // flushed). Failures are the fatal report of a CLOSE statement.
  void close();
  // Close on the way out of the run: never reports.
  void close_quietly();

  // The record being built. After a statement that ended with "$" it holds
  // the open record, which the next statement on this unit continues.
  std::string& record() { return rec_; }

  // Ends the current record: writes it with its LF. With newline false the
  // record stays open ("$"): what it holds is written, without LF. Every
  // failure, memory running out included, is the fatal report of a WRITE.
  void end_record(bool newline = true);

  // End of a statement: the console and files that are not regular files
  // are written out now.
  void end_statement();

  // One whole statement of one record: what filling record() with `text`,
  // end_record() and end_statement() write, for a text without a CR.
  void write_whole_record(std::string_view text);
  // The text a unit writing into memory has written, while no record is
  // open: whole records without CR, each with its LF, may be appended to it
  // directly. Null for a file.
  std::string* memory_text() { return text_ && fd_ >= 0 && rec_.empty() ? text_ : nullptr; }

 private:
  void write_record(bool newline);  // end_record, memory failures aside
  void put(const char* p, std::size_t n);
  void flush();

  int number_;
  int fd_ = -1;
  std::string* text_ = nullptr;  // the memory written into, when not a file
  bool regular_ = false;
  std::string rec_;
  std::size_t shown_ = 0;  // characters of rec_ already written (open record)
  std::vector<char> out_;
};

// Where the records of one output statement go: an output unit, or a text
// buffer that keeps only the first record, blank-filled to its length.
class record_sink {
 public:
  explicit record_sink(output_unit& u) : unit_(&u) {}
  explicit record_sink(std::span<char> buf);

  std::string& record() { return unit_ ? unit_->record() : rec_; }
  // Record length limit: the buffer length, or none.
  std::size_t limit() const { return unit_ ? std::string::npos : buf_.size(); }
  int unit_number() const { return unit_ ? unit_->number() : internal_unit; }
  bool is_buffer() const { return unit_ == nullptr; }

  // Ends the current record; a text buffer keeps the first and drops the rest.
  void end_record();
  // Ends the statement; keep_open leaves the record open ("$").
  void finish(bool keep_open);

 private:
  output_unit* unit_ = nullptr;
  std::span<char> buf_;
  std::string rec_;
  bool filled_ = false;
};

// The descriptor a unit holds while it reads or writes memory.
constexpr int memory_fd = 1 << 30;

// The units of the run.
struct units {
  input_unit con_in{console_unit};
  output_unit con_out{console_unit};
  input_unit u21{21};
  output_unit u69{69};
  output_unit u70{70};

  // Closes every unit without reporting (every record written so far stays).
  void close_all();
};
