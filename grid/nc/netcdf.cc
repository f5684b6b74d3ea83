/*
 * Wraps netCDF-C files in an object that owns the open id, and turns failing library calls into
 * input_error carrying the path and the action. Opening first walks a classic header by hand, to
 * refuse impossible sizes before the library sees them and to find files cut short. Strings are
 * read in a child process, so that a crash in the library does not end the program. A new file is
 * written in order: dimensions, variables and attributes, then end_define, then the values.
 */
#include "nc/netcdf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "common/errors.h"

namespace tgrid::nc {

namespace {

// The header of a classic, 64-bit offset or CDF5 file, read just far enough
// to know where each variable's data begins.
class classic_header {
 public:
  classic_header(const std::filesystem::path& path, std::uint64_t size)
      : in_(path, std::ios::binary), size_(size) {}

  // What in the header cannot be: a list or text longer than the whole file
  // (netCDF-C would allocate it before noticing). Empty when nothing is wrong.
  const std::string& damage() const { return damage_; }

  // The byte just past the last data the header declares, or 0 when the
  // header cannot be followed (netCDF-C has read it, so that is not ours to
  // judge) or the record count is "streaming". `records` is set to the
  // record count.
  std::uint64_t data_end(std::uint64_t& records) {
    char magic[4];
    // The stream is read strictly forwards from here, so each field has to be consumed in order
    // even if its value is not needed, and data_end works once per object. A NetCDF-4 file has
    // another signature and returns 0.
    if (!in_.read(magic, 4) || std::memcmp(magic, "CDF", 3) != 0) return 0;
    version_ = magic[3];
    if (version_ != 1 && version_ != 2 && version_ != 5) return 0;
    records = count();
    // In CDF5 the count is 64 bits wide and this value is an ordinary number of records.
    if (version_ != 5 && records == 0xFFFFFFFFu) return 0;
    std::vector<std::uint64_t> dims;
    if (std::uint64_t n = list(0x0A)) {
      // A dimension takes at least 8 bytes, a name length and a size, so a file of 800 bytes can
      // hold no more than 100. This bounds the loop and the growth of dims.
      if (!fits(n, 8, "dimensions")) return 0;
      for (std::uint64_t i = 0; i < n && ok_; ++i) {
        skip_name();
        dims.push_back(count());
      }
    }
    skip_attributes();
    std::uint64_t end = 0, record_size = 0, record_vars = 0, record_begin = 0;
    bool known = true;  // every variable's dimensions exist
    struct record_var { std::uint64_t begin, bytes; };
    std::vector<record_var> recs;
    if (std::uint64_t n = list(0x0B)) {
      if (!fits(n, 8, "variables")) return 0;
      for (std::uint64_t i = 0; i < n && ok_; ++i) {
        skip_name();
        std::uint64_t nd = count();
        if (!fits(nd, 4, "dimensions of a variable")) return 0;
        bool is_record = false;
        std::uint64_t elements = 1;
        for (std::uint64_t k = 0; k < nd && ok_; ++k) {
          std::uint64_t d = count();
          // netCDF-C reads on and refuses the id later: so do the checks here.
          if (d >= dims.size()) known = false;
          else if (k == 0 && dims[d] == 0) is_record = true;
          else elements = multiply(elements, dims[d]);
        }
        skip_attributes();
        std::uint64_t size = type_size(static_cast<int>(word()));
        count();  // vsize, which saturates for large variables: computed instead
        std::uint64_t begin = version_ == 1 ? word() : wide();
        if (!ok_ || size == 0) return 0;
        std::uint64_t bytes = multiply(elements, size);
        if (is_record) {
          recs.push_back({begin, bytes});
          // Each variable's share of a record is padded to a multiple of 4 bytes: three shorts
          // take 6 bytes and occupy 8.
          record_size += (bytes + 3) / 4 * 4;
          ++record_vars;
          record_begin = record_vars == 1 ? begin : std::min(record_begin, begin);
        } else {
          end = std::max(end, add(begin, bytes));
        }
      }
    }
    if (!ok_ || !known) return 0;
    // A single record variable is stored without padding between records.
    if (record_vars == 1) record_size = recs[0].bytes;
    // The last record starts records - 1 whole records after the first. With begin 200, 3 records
    // of 8 bytes and 6 bytes of data, the end is 200 + 16 + 6 = 222; padding after the last value
    // is not demanded of the file.
    if (records > 0)
      for (const auto& r : recs)
        end = std::max(end, add(add(r.begin, multiply(records - 1, record_size)), r.bytes));
    return end;
  }

 private:
  std::uint64_t word() {
    unsigned char b[4];
    if (!in_.read(reinterpret_cast<char*>(b), 4)) {
      ok_ = false;
      return 0;
    }
    return (std::uint64_t(b[0]) << 24) | (std::uint64_t(b[1]) << 16) | (std::uint64_t(b[2]) << 8) | b[3];
  }
  std::uint64_t wide() {
    // The high half is read in its own statement because the operands of | have no fixed order of
    // evaluation, and the halves could be swapped.
    std::uint64_t hi = word();
    return (hi << 32) | word();
  }
  std::uint64_t count() { return version_ == 5 ? wide() : word(); }
  // The element count of a list with this tag; 0 for an absent one.
  std::uint64_t list(std::uint64_t tag) {
    std::uint64_t t = word();
    std::uint64_t n = count();
    // netCDF-C takes an empty list whatever its tag.
    if (t != tag && n != 0) ok_ = false;
    // Once ok_ is false it stays false, and returning 0 keeps the callers' loops from running on
    // counts that were not really read.
    return ok_ ? n : 0;
  }
  // Whether n entries of at least `each` bytes can be in the file.
  bool fits(std::uint64_t n, std::uint64_t each, const char* what) {
    if (!ok_) return false;
    // Divides the size instead of multiplying n, since n comes from the file and the product could
    // overflow.
    if (n <= size_ / each) return true;
    damage_ = "its header declares " + std::to_string(n) + " " + what + ", more than " +
              std::to_string(size_) + " bytes can hold";
    ok_ = false;
    return false;
  }
  void skip(std::uint64_t bytes) {
    if (!fits(bytes, 1, "bytes of a name or an attribute")) return;
    // Names and attribute values are padded to 4 bytes, so a name of 5 bytes moves the stream by
    // 8.
    in_.seekg(static_cast<std::streamoff>((bytes + 3) / 4 * 4), std::ios::cur);
    if (!in_) ok_ = false;
  }
  void skip_name() { skip(count()); }
  void skip_attributes() {
    std::uint64_t n = list(0x0C);
    // An attribute has at least a name length, a type and a value count, 4 bytes each.
    if (!fits(n, 12, "attributes")) return;
    for (std::uint64_t i = 0; i < n && ok_; ++i) {
      skip_name();
      std::uint64_t size = type_size(static_cast<int>(word()));
      std::uint64_t values = count();
      if (size == 0) ok_ = false;
      skip(multiply(values, size));
    }
  }
  static std::uint64_t type_size(int type) {
    switch (type) {
      case NC_BYTE: case NC_CHAR: case NC_UBYTE: return 1;
      case NC_SHORT: case NC_USHORT: return 2;
      case NC_INT: case NC_UINT: case NC_FLOAT: return 4;
      case NC_DOUBLE: case NC_INT64: case NC_UINT64: return 8;
      default: return 0;
    }
  }
  // Saturates at the largest value instead of wrapping round, so that an absurd size still
  // compares as larger than the file; byte_count prints that value as "more than 2^64".
  static std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
      return std::numeric_limits<std::uint64_t>::max();
    return a * b;
  }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
  }

  std::ifstream in_;
  std::uint64_t size_;
  std::string damage_;
  int version_ = 1;
  bool ok_ = true;
};

std::string byte_count(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? std::string("more than 2^64")
                                                        : std::to_string(n);
}

}  // namespace

file file::open(const std::filesystem::path& path) {
  // A classic-format header is followed here first: netCDF-C allocates what
  // it declares before it finds the file too short for it.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::uint64_t records = 0, end = 0;
  // When the size cannot be read the header walk is skipped, `end` stays 0 and the check for a
  // short file below cannot trigger.
  if (!ec) {
    classic_header header(path, size);
    end = header.data_end(records);
    if (!header.damage().empty())
      throw input_error(path.string() + ": cannot open as NetCDF: the file is damaged: " +
                        header.damage());
  }
  int id = -1;
  int status = nc_open(path.c_str(), NC_NOWRITE, &id);
  if (status != NC_NOERR)
    throw input_error(path.string() + ": cannot open as NetCDF: " + nc_strerror(status));
  // Ownership of the id passes to f before anything can throw, so a failure in the checks below
  // still closes the file.
  file f(id, path);
  int format = 0;
  f.check(nc_inq_format(id, &format), "reading the format");
  if (format == NC_FORMAT_CLASSIC || format == NC_FORMAT_64BIT_OFFSET ||
      format == NC_FORMAT_CDF5) {
    // An `end` of 0 means unknown and passes. Bytes beyond the declared data are accepted as well.
    if (end > size) {
      std::string what = path.string() + ": the file is cut short: it has " +
                         std::to_string(size) + " bytes, and its header declares data up to byte " +
                         byte_count(end);
      if (records > 0) what += " (" + std::to_string(records) + " records along its unlimited dimension)";
      throw input_error(what);
    }
  }
  return f;
}

file file::create(const std::filesystem::path& path, int mode) {
  int id = -1;
  // NC_CLOBBER replaces a file already at this path.
  int status = nc_create(path.c_str(), mode | NC_CLOBBER, &id);
  if (status != NC_NOERR)
    throw input_error(path.string() + ": cannot create: " + nc_strerror(status));
  return file(id, path);
}

file::file(file&& other) noexcept : id_(other.id_), path_(std::move(other.path_)) {
  // Without this both objects would close the same id.
  other.id_ = -1;
}

file::~file() {
  // A failure to close goes unreported here, as a destructor must not throw. Call close() on
  // written files to learn whether the last data reached the disk.
  if (id_ >= 0) nc_close(id_);
}

void file::close() {
  if (id_ < 0) return;
  int status = nc_close(id_);
  // Cleared before the check, so that if it throws the destructor does not close the id a second
  // time. A further close() does nothing.
  id_ = -1;
  check(status, "closing");
}

void file::check(int status, const std::string& what) const {
  if (status != NC_NOERR)
    throw input_error(path_.string() + ": " + what + ": " + nc_strerror(status));
}

std::string file::object(int var) const {
  // Callers build this text as an argument of check, so it is computed even when the call
  // succeeds, and an invalid variable id throws from variable_name.
  return var == NC_GLOBAL ? std::string("global attributes") : "variable '" + variable_name(var) + "'";
}

std::vector<int> file::variables() const {
  int n = 0;
  check(nc_inq_nvars(id_, &n), "listing variables");
  std::vector<int> ids(static_cast<std::size_t>(n));
  if (n > 0) check(nc_inq_varids(id_, &n, ids.data()), "listing variables");
  return ids;
}

std::optional<int> file::find_variable(const std::string& name) const {
  int var = -1;
  if (nc_inq_varid(id_, name.c_str(), &var) != NC_NOERR) return std::nullopt;
  return var;
}

std::string file::variable_name(int var) const {
  char name[NC_MAX_NAME + 1];
  // The message must not use object(), which calls this method and would recurse without end.
  check(nc_inq_varname(id_, var, name), "reading a variable's name");
  return name;
}

nc_type file::variable_type(int var) const {
  nc_type t = NC_NAT;
  check(nc_inq_vartype(id_, var, &t), "reading the type of " + object(var));
  return t;
}

std::vector<int> file::variable_dims(int var) const {
  int n = 0;
  check(nc_inq_varndims(id_, var, &n), "reading the dimensions of " + object(var));
  std::vector<int> dims(static_cast<std::size_t>(n));
  if (n > 0) check(nc_inq_vardimid(id_, var, dims.data()), "reading the dimensions of " + object(var));
  return dims;
}

std::string file::dim_name(int dim) const {
  char name[NC_MAX_NAME + 1];
  check(nc_inq_dimname(id_, dim, name), "reading a dimension's name");
  return name;
}

std::size_t file::dim_length(int dim) const {
  std::size_t n = 0;
  check(nc_inq_dimlen(id_, dim, &n), "reading the length of dimension '" + dim_name(dim) + "'");
  return n;
}

std::optional<int> file::coordinate_variable(int dim) const {
  auto var = find_variable(dim_name(dim));
  if (!var) return std::nullopt;
  auto dims = variable_dims(*var);
  // A variable sharing the dimension's name counts only when it is one-dimensional along that
  // dimension; a two-dimensional `lat` is not its coordinate.
  if (dims.size() != 1 || dims[0] != dim) return std::nullopt;
  return var;
}

std::optional<std::string> file::text_attribute(int var, const std::string& name) const {
  nc_type type = NC_NAT;
  std::size_t len = 0;
  // An absent attribute and one of a numeric type both give nullopt, while an attribute that
  // exists but is empty gives an empty string.
  if (nc_inq_att(id_, var, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  const std::string what = "reading attribute '" + name + "' of " + object(var);
  if (type == NC_CHAR) {
    std::string s(len, '\0');
    if (len > 0) check(nc_get_att_text(id_, var, name.c_str(), s.data()), what);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (type == NC_STRING) {
    // The library allocates each string, and nc_free_string releases them after they are joined
    // with blanks: "a" and "b" become "a b".
    std::vector<char*> strings(len, nullptr);
    check(nc_get_att_string(id_, var, name.c_str(), strings.data()), what);
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
      if (i) s += ' ';
      if (strings[i]) s += strings[i];
    }
    nc_free_string(len, strings.data());
    return s;
  }
  return std::nullopt;
}

std::optional<std::vector<double>> file::number_attribute(int var, const std::string& name) const {
  nc_type type = NC_NAT;
  std::size_t len = 0;
  if (nc_inq_att(id_, var, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  // Numbers stored as text are not parsed: such an attribute counts as absent, like one without
  // values.
  if (type == NC_CHAR || type == NC_STRING || len == 0) return std::nullopt;
  std::vector<double> v(len);
  check(nc_get_att_double(id_, var, name.c_str(), v.data()),
        "reading attribute '" + name + "' of " + object(var));
  return v;
}

std::optional<nc_type> file::attribute_type(int var, const std::string& name) const {
  nc_type type = NC_NAT;
  if (nc_inq_atttype(id_, var, name.c_str(), &type) != NC_NOERR) return std::nullopt;
  return type;
}

std::size_t file::declared_bytes(int var) const {
  std::size_t size = 0;
  check(nc_inq_type(id_, variable_type(var), nullptr, &size), "reading the type of " + object(var));
  for (int d : variable_dims(var)) {
    const std::size_t n = dim_length(d);
    // Tested before multiplying, so a product too large for size_t gives the largest value. The
    // result is the uncompressed size, which may be far above size_on_disk.
    if (n != 0 && size > std::numeric_limits<std::size_t>::max() / n)
      return std::numeric_limits<std::size_t>::max();
    size *= n;
  }
  return size;
}

std::uintmax_t file::size_on_disk() const {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path_, ec);
  return ec ? 0 : n;
}

std::vector<std::size_t> file::chunking(int var) const {
  int format = 0;
  check(nc_inq_format(id_, &format), "reading the format");
  // Classic formats have no chunks. They give an empty result, just as contiguous variables do.
  if (format != NC_FORMAT_NETCDF4 && format != NC_FORMAT_NETCDF4_CLASSIC) return {};
  std::vector<std::size_t> sizes(variable_dims(var).size());
  int storage = NC_CONTIGUOUS;
  check(nc_inq_var_chunking(id_, var, &storage, sizes.data()), "reading the chunks of " + object(var));
  if (storage != NC_CHUNKED) return {};
  return sizes;
}

void file::set_chunk_cache(int var, std::size_t bytes) const {
  check(nc_set_var_chunk_cache(id_, var, bytes, 4133, 0.75f), "setting the chunk cache of " + object(var));
}

std::vector<double> file::read_all(int var) const {
  // A scalar has no dimensions and so yields one value; a dimension of length 0 yields an empty
  // vector.
  std::size_t n = 1;
  for (int d : variable_dims(var)) n *= dim_length(d);
  std::vector<double> v(n);
  if (n > 0) check(nc_get_var_double(id_, var, v.data()), "reading " + object(var));
  return v;
}

void file::read(int var, const std::vector<std::size_t>& start,
                const std::vector<std::size_t>& count, double* out) const {
  // `start` and `count` need one entry per dimension, and `out` must have room for the product of
  // the counts.
  check(nc_get_vara_double(id_, var, start.data(), count.data(), out), "reading " + object(var));
}

std::vector<std::string> file::read_strings(int var) const {
  auto dims = variable_dims(var);
  nc_type type = variable_type(var);
  if (!((type == NC_STRING && dims.size() == 1) || (type == NC_CHAR && dims.size() == 2)))
    throw input_error(path_.string() + ": " + object(var) + " is not a variable of strings");
  const std::string what = path_.string() + ": reading " + object(var);
  int fds[2];
  if (pipe(fds) != 0) throw input_error(what + ": " + std::strerror(errno));
  // Empties the stdio buffers before the fork, so that the child holds no copy of pending output
  // that could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw input_error(what + ": " + std::strerror(e));
  }
  if (pid == 0) {
    // The child reads, sends "0" or "1" (failed) and the text, and leaves at once.
    ::close(fds[0]);
    // After the status digit each string follows as its length, a colon and its bytes: "ab" and ""
    // are sent as "02:ab0:". The length lets a string contain colons or NULs.
    std::string out = "0";
    int status = NC_NOERR;
    // Nothing may leave the child but through _exit.
    try {
      if (type == NC_STRING) {
        std::size_t n = dim_length(dims[0]);
        std::vector<char*> str(n, nullptr);
        if (n > 0) status = nc_get_var_string(id_, var, str.data());
        if (status == NC_NOERR)
          for (std::size_t i = 0; i < n; ++i) {
            std::string t = str[i] ? str[i] : "";
            out += std::to_string(t.size()) + ":" + t;
          }
      } else {
        std::size_t n = dim_length(dims[0]), len = dim_length(dims[1]);
        std::vector<char> buf(n * len);
        if (!buf.empty()) status = nc_get_var_text(id_, var, buf.data());
        if (status == NC_NOERR)
          for (std::size_t i = 0; i < n; ++i)
            out += std::to_string(len) + ":" + std::string(buf.data() + i * len, len);
      }
      // Replaces whatever was gathered, so a failure sends the message alone.
      if (status != NC_NOERR) out = std::string("1") + nc_strerror(status);
    } catch (...) {
      _exit(4);
    }
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      // A pipe may take less than asked, so the loop sends what is left. Exit codes other than 0
      // tell the parent that the text is incomplete.
      ssize_t k = ::write(fds[1], p, left);
      if (k <= 0) _exit(3);
      p += k;
      left -= static_cast<std::size_t>(k);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char chunk[65536];
  for (;;) {
    // End of file comes once every write end is closed, which is why the parent closed its own
    // copy first. The pipe is drained before waitpid because a child blocked on a full pipe would
    // never exit.
    ssize_t k = ::read(fds[0], chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.append(chunk, static_cast<std::size_t>(k));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    throw input_error(what + ": the NetCDF library crashed on it (signal " +
                      std::to_string(WTERMSIG(status)) + "): the file is damaged");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty())
    throw input_error(what + ": the NetCDF library failed on it: the file is damaged");
  if (got[0] == '1') throw input_error(what + ": " + got.substr(1));
  std::vector<std::string> out;
  // Starts after the status digit. In "02:ab0:" the first colon is at 2 and the text at 3, so p
  // moves to 5, finds length 0 and ends at 7.
  for (std::size_t p = 1; p < got.size();) {
    const std::size_t colon = got.find(':', p);
    if (colon == std::string::npos) throw input_error(what + ": the file is damaged");
    const std::size_t len = std::stoul(got.substr(p, colon - p));
    out.push_back(got.substr(colon + 1, len));
    p = colon + 1 + len;
  }
  for (auto& t : out) {
    // Fixed-width character rows arrive with their padding, so each text is cut at its first NUL
    // and then loses trailing blanks.
    auto end = t.find('\0');
    if (end != std::string::npos) t.resize(end);
    while (!t.empty() && t.back() == ' ') t.pop_back();
  }
  return out;
}

int file::define_dim(const std::string& name, std::size_t length) {
  int dim = -1;
  // A length of 0 is NC_UNLIMITED and defines a dimension that grows as records are written.
  check(nc_def_dim(id_, name.c_str(), length, &dim), "defining dimension '" + name + "'");
  return dim;
}

int file::define_variable(const std::string& name, nc_type type, const std::vector<int>& dims) {
  int var = -1;
  check(nc_def_var(id_, name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &var),
        "defining variable '" + name + "'");
  return var;
}

void file::put_attribute(int var, const std::string& name, const std::string& text) {
  // The length is passed explicitly, so no terminating NUL is stored.
  check(nc_put_att_text(id_, var, name.c_str(), text.size(), text.data()),
        "writing attribute '" + name + "'");
}

void file::put_attribute(int var, const std::string& name, nc_type type,
                         const std::vector<double>& values) {
  // The library converts the doubles to `type`, and a value that does not fit raises an error
  // here.
  check(nc_put_att_double(id_, var, name.c_str(), type, values.size(), values.data()),
        "writing attribute '" + name + "'");
}

void file::end_define() { check(nc_enddef(id_), "ending the definitions"); }

void file::write(int var, const std::vector<std::size_t>& start,
                 const std::vector<std::size_t>& count, const double* values) {
  check(nc_put_vara_double(id_, var, start.data(), count.data(), values), "writing " + object(var));
}

void file::write(int var, const std::vector<std::size_t>& start,
                 const std::vector<std::size_t>& count, const float* values) {
  check(nc_put_vara_float(id_, var, start.data(), count.data(), values), "writing " + object(var));
}

void file::write_strings(int var, const std::vector<std::string>& values) {
  auto dims = variable_dims(var);
  if (variable_type(var) == NC_STRING) {
    // These pointers borrow from `values`, which must stay unchanged until the call returns.
    std::vector<const char*> p;
    for (const auto& s : values) p.push_back(s.c_str());
    if (!p.empty()) check(nc_put_var_string(id_, var, p.data()), "writing " + object(var));
    return;
  }
  // Both branches write the whole variable, so `values` needs one entry for each position of the
  // first dimension. In a character variable of width 4, "abcdef" is cut to "abcd" and "ab" is
  // filled with NULs, which read_strings removes again.
  std::size_t len = dim_length(dims.at(1));
  std::vector<char> buf(values.size() * len, '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    std::memcpy(buf.data() + i * len, values[i].data(), std::min(len, values[i].size()));
  if (!buf.empty()) check(nc_put_var_text(id_, var, buf.data()), "writing " + object(var));
}

}  // namespace tgrid::nc
