#include "nc/netcdf.h"

#include <cstring>

#include "common/errors.h"

namespace tgrid::nc {

file file::open(const std::filesystem::path& path) {
  int id = -1;
  int status = nc_open(path.c_str(), NC_NOWRITE, &id);
  if (status != NC_NOERR)
    throw input_error(path.string() + ": cannot open as NetCDF: " + nc_strerror(status));
  return file(id, path);
}

file file::create(const std::filesystem::path& path, int mode) {
  int id = -1;
  int status = nc_create(path.c_str(), mode | NC_CLOBBER, &id);
  if (status != NC_NOERR)
    throw input_error(path.string() + ": cannot create: " + nc_strerror(status));
  return file(id, path);
}

file::file(file&& other) noexcept : id_(other.id_), path_(std::move(other.path_)) {
  other.id_ = -1;
}

file::~file() {
  if (id_ >= 0) nc_close(id_);
}

void file::close() {
  if (id_ < 0) return;
  int status = nc_close(id_);
  id_ = -1;
  check(status, "closing");
}

void file::check(int status, const std::string& what) const {
  if (status != NC_NOERR)
    throw input_error(path_.string() + ": " + what + ": " + nc_strerror(status));
}

std::string file::object(int var) const {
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
  if (dims.size() != 1 || dims[0] != dim) return std::nullopt;
  return var;
}

std::optional<std::string> file::text_attribute(int var, const std::string& name) const {
  nc_type type = NC_NAT;
  std::size_t len = 0;
  if (nc_inq_att(id_, var, name.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  const std::string what = "reading attribute '" + name + "' of " + object(var);
  if (type == NC_CHAR) {
    std::string s(len, '\0');
    if (len > 0) check(nc_get_att_text(id_, var, name.c_str(), s.data()), what);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (type == NC_STRING) {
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
  if (type == NC_CHAR || type == NC_STRING || len == 0) return std::nullopt;
  std::vector<double> v(len);
  check(nc_get_att_double(id_, var, name.c_str(), v.data()),
        "reading attribute '" + name + "' of " + object(var));
  return v;
}

std::vector<std::size_t> file::chunking(int var) const {
  int format = 0;
  check(nc_inq_format(id_, &format), "reading the format");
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
  std::size_t n = 1;
  for (int d : variable_dims(var)) n *= dim_length(d);
  std::vector<double> v(n);
  if (n > 0) check(nc_get_var_double(id_, var, v.data()), "reading " + object(var));
  return v;
}

void file::read(int var, const std::vector<std::size_t>& start,
                const std::vector<std::size_t>& count, double* out) const {
  check(nc_get_vara_double(id_, var, start.data(), count.data(), out), "reading " + object(var));
}

std::vector<std::string> file::read_strings(int var) const {
  auto dims = variable_dims(var);
  nc_type type = variable_type(var);
  std::vector<std::string> out;
  if (type == NC_STRING && dims.size() == 1) {
    std::size_t n = dim_length(dims[0]);
    std::vector<char*> s(n, nullptr);
    if (n > 0) check(nc_get_var_string(id_, var, s.data()), "reading " + object(var));
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(s[i] ? s[i] : "");
    if (n > 0) nc_free_string(n, s.data());
  } else if (type == NC_CHAR && dims.size() == 2) {
    std::size_t n = dim_length(dims[0]), len = dim_length(dims[1]);
    std::vector<char> buf(n * len);
    if (!buf.empty()) check(nc_get_var_text(id_, var, buf.data()), "reading " + object(var));
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(buf.data() + i * len, len);
  } else {
    throw input_error(path_.string() + ": " + object(var) + " is not a variable of strings");
  }
  for (auto& s : out) {
    auto end = s.find('\0');
    if (end != std::string::npos) s.resize(end);
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return out;
}

int file::define_dim(const std::string& name, std::size_t length) {
  int dim = -1;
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
  check(nc_put_att_text(id_, var, name.c_str(), text.size(), text.data()),
        "writing attribute '" + name + "'");
}

void file::put_attribute(int var, const std::string& name, nc_type type,
                         const std::vector<double>& values) {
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
    std::vector<const char*> p;
    for (const auto& s : values) p.push_back(s.c_str());
    if (!p.empty()) check(nc_put_var_string(id_, var, p.data()), "writing " + object(var));
    return;
  }
  std::size_t len = dim_length(dims.at(1));
  std::vector<char> buf(values.size() * len, '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    std::memcpy(buf.data() + i * len, values[i].data(), std::min(len, values[i].size()));
  if (!buf.empty()) check(nc_put_var_text(id_, var, buf.data()), "writing " + object(var));
}

}  // namespace tgrid::nc
