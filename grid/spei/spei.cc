/*
 * Computes SPEI for every cell from NetCDF input and writes one NetCDF file per interval. spei_run
 * turns the command line into spei_options and hands them to spei_netcdf, which does the work and
 * returns a spei_result for the summary on stderr. spei_netcdf reads the inputs, lets the monitor
 * decide whether they must be read again with other years, then opens the outputs, computes all
 * cells and commits. The prepared inputs, the worker pool and the monitor are shared by these
 * steps, so the order of their declarations and calls matters. Nothing is committed until the
 * computation has ended with at least one cell written.
 */
#include "spei/spei.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "commands.h"
#include "common/errors.h"
#include "common/geometry.h"
#include "common/text.h"
#include "engine/grid_compute.h"
#include "engine/pool.h"
#include "export/writer.h"
#include "import/import.h"
#include "monitor/append.h"

namespace tgrid {

namespace {

using import::source;

std::string joined(const std::vector<fs::path>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : ", ") + f.string();
  return s;
}

}  // namespace

// The order of intervals is kept, so element i of the result belongs to intervals[i]. With
// intervals 3 and 6, an OUT of a.nc is a folder named a.nc holding two files.
std::vector<fs::path> spei_output_files(const fs::path& out, const std::vector<int>& intervals) {
  std::error_code ec;
  // An existing folder whose name ends in .nc is still used as a folder. The error_code form keeps
  // a path that does not exist yet from throwing.
  if (intervals.size() == 1 && out.extension() == ".nc" && !fs::is_directory(out, ec))
    return {out};
  std::vector<fs::path> files;
  for (int k : intervals) files.push_back(out / ("spei" + interval_tag(k) + ".nc"));
  return files;
}

namespace {

// Both ends are inclusive. With inputs for 1961-1990, 1961:1990 passes and 1950:1980 is refused
// because 1950 lies before 1961.
void check_reference_within(const spei_options& opt, const spei_result& r) {
  if (opt.reference &&
      (opt.reference->first < r.first_year || opt.reference->second > r.last_year))
    throw input_error("the reference period " + std::to_string(opt.reference->first) + ":" +
                      std::to_string(opt.reference->second) + " lies outside the inputs' years " +
                      std::to_string(r.first_year) + ":" + std::to_string(r.last_year));
}

// A folder made here goes again when the run fails, after the
// outputs' temporary files (the monitor's).
struct folder_guard {
  // Stays empty when the folder was there before the run, so that the destructor leaves such a
  // folder alone.
  fs::path made;
  bool keep = false;
  ~folder_guard() {
    std::error_code ec;
    // fs::remove deletes a folder only when it is empty, so anything left in it keeps it in place.
    // The error is dropped because a destructor must not throw during unwinding.
    if (!made.empty() && !keep) fs::remove(made, ec);
  }
};

// The output folder, where the outputs go into one.
void make_output_folder(const spei_options& opt, const std::vector<fs::path>& outputs,
                        folder_guard& folder) {
  if (outputs.size() == 1 && outputs[0].parent_path() != opt.output) return;
  std::error_code ec;
  // Recorded before the folder is created, so the guard also covers a failure of
  // create_directories itself.
  if (!fs::exists(opt.output, ec)) folder.made = opt.output;
  fs::create_directories(opt.output, ec);
  if (ec) throw input_error(opt.output.string() + ": cannot create: " + ec.message());
}

// One output file's description for each interval.
std::vector<exporter::output_spec> output_specs(const spei_options& opt, const import::prepared_inputs& in,
                                                const geometry& geo, const spei_result& r,
                                                const monitor::monitor_run& mon) {
  // Element s describes intervals[s], the same order as the list of output files.
  std::vector<exporter::output_spec> specs;
  for (std::size_t s = 0; s < opt.intervals.size(); ++s) {
    exporter::output_spec spec;
    spec.geo = geo;
    spec.first_year = r.first_year;
    spec.years = r.last_year - r.first_year + 1;
    spec.interval = opt.intervals[s];
    if (opt.reference)
      spec.reference = std::to_string(opt.reference->first) + ":" +
                       std::to_string(opt.reference->second);
    spec.classic = opt.classic;
    if (!opt.command.empty()) spec.attributes.emplace_back("history", utc_now() + ": " + opt.command);
    // The pointer comparison tells which variable this pass handles: the temperature is recorded
    // as tas, the other as pr.
    for (const source* v : {&import::temperature(in), &import::precipitation(in)})
      exporter::add_input_attributes(spec, v == &import::temperature(in) ? "tas" : "pr",
                                     fs::absolute(v->file.path()).string(), v->var_name,
                                     v->units_text, v->units_given);
    // Comes after the other fields are set, so that the monitor gets a filled description to
    // complete.
    mon.complete_spec(spec);
    specs.push_back(std::move(spec));
  }
  return specs;
}

// hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
unsigned threads_for(const spei_options& opt) {
  return opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
}

// The thread count comes from threads_for, as the pool's did, so the two agree.
engine::grid_settings settings_for(const spei_options& opt, const engine::grid_job& job,
                                   engine::worker_pool& pool) {
  engine::grid_settings settings;
  settings.jobs = threads_for(opt);
  settings.pool = &pool;
  settings.memory_budget = opt.memory_budget;
  // The bands leave each writer its allowance out of 4 GiB, never below
  // 256 MiB: 48 files leave them 256 MiB.
  const std::size_t files = job.scales.size(), total = std::size_t(4) << 30;
  const std::size_t writers = files * exporter::spei_writer::memory_per_file;
  // The test total > writers keeps the unsigned subtraction from wrapping round. At the 80 MiB a
  // file named in the help, 25 files leave 2096 MiB and the default budget of 2048 MiB stands,
  // while 26 files leave 2016 MiB and lower it.
  settings.memory_budget = std::min(settings.memory_budget,
                                    std::max(std::size_t(256) << 20, total > writers ? total - writers : 0));
  return settings;
}

// What the first reading told: an append reads only the years its new months
// need; outputs written whole hold whole years, as many as import takes.
void reread_inputs(spei_options& opt, const import::import_options& whole_years,
                   monitor::monitor_run& mon, std::unique_ptr<import::prepared_inputs>& in,
                   spei_result& r) {
  // Months are counted as year * 12 + month, with January as 0. With first_year 2000 and 3 months
  // filled before the data, input_first is 24003, April 2000. With 300 months in all, input_last
  // is 24299, December 2024.
  const long input_first = r.first_year * 12L + static_cast<long>(import::months_filled_before(*in));
  const long input_last = r.first_year * 12L + static_cast<long>(import::months(*in)) - 1;
  if (auto years = mon.append_years(r.first_year, input_first, input_last)) {
    // Only the years change here. The allowances for part years that spei_netcdf set for the
    // append stay in force for the second reading.
    opt.input.years = years;
    in = import::prepare_inputs(opt.input);
    r.first_year = import::first_year(*in);
  } else if (opt.input.fewest_years != whole_years.fewest_years) {
    // The first reading was relaxed for an append, but the monitor wants no narrower range. The
    // caller's own options are put back, and since they may take fewer years, both ends are read
    // again.
    opt.input = whole_years;
    in = import::prepare_inputs(opt.input);
    r.first_year = import::first_year(*in);
    r.last_year = import::last_year(*in);
  }
}

}  // namespace

spei_result spei_netcdf(const spei_options& options, const std::function<void(double)>& progress) {
  // A copy, because the input options are changed below according to what the first reading shows.
  spei_options opt = options;
  // The cells' threads, which the writers' compressing shares; made first, it
  // goes last, after the writers have ended their work on it.
  engine::worker_pool pool(threads_for(opt));
  // Only an append may end inside a year: its new months come from the stored fit.
  const import::import_options whole_years = opt.input;
  if (opt.monitor.append && opt.monitor.fit) {
    // --years asks for whole years.
    opt.input.months_after_last_year = !opt.input.years;
    opt.input.months_before_first_year = !opt.input.years;
    // One year is enough here since nothing is fitted on these inputs. whole_years still holds the
    // caller's limit, and reread_inputs compares the two to see whether it must go back.
    opt.input.fewest_years = 1;
  }
  auto in = import::prepare_inputs(opt.input);
  spei_result r;
  r.first_year = import::first_year(*in);
  r.last_year = import::last_year(*in);
  // Declared before mon and so destroyed after it: the folder can be removed only once the
  // monitor's temporary files have left it.
  folder_guard folder;
  r.outputs = spei_output_files(opt.output, opt.intervals);
  monitor::monitor_run mon(opt.monitor, opt.intervals, r.outputs);
  // Done before the output folder is made, so a refusal here leaves nothing on disk to take back.
  mon.check(import::geometry_of(import::temperature(*in)), joined(opt.input.tas), opt.reference);
  reread_inputs(opt, whole_years, mon, in, r);
  check_reference_within(opt, r);

  // Built only after reread_inputs, which may have replaced *in; months and first_year must
  // describe the same reading.
  engine::grid_job job;
  job.scales = opt.intervals;
  if (opt.reference) job.reference = {opt.reference->first, opt.reference->second};
  job.first_year = r.first_year;
  job.months = import::months(*in);
  job.inner = import::inner_length(*in);
  // The job points into mon, which therefore has to outlive compute_grid.
  job.monitor = &mon.job();

  make_output_folder(opt, r.outputs, folder);
  const geometry geo = import::geometry_of(import::temperature(*in));
  const std::vector<exporter::output_spec> specs = output_specs(opt, *in, geo, r, mon);
  const std::string history = opt.command.empty() ? "" : utc_now() + ": " + opt.command;
  mon.open(geo, specs, r.first_year, job.months, history, &pool);

  // The bands' reading converts and checks their cells on the same threads.
  import::use_pool(*in, &pool);
  r.cells = engine::compute_grid(
      *in, job, settings_for(opt, job, pool),
      // The monitor writes each band, values and flags together.
      [](std::size_t, std::size_t, std::size_t, const float*) {},
      progress);
  // Thrown before the commit, so a run without a usable cell ends like any other failure and the
  // guard takes back a folder it made.
  if (r.cells.written == 0)
    throw input_error(joined(opt.input.tas) + ", " + joined(opt.input.pr) +
                      ": no cell has both variables in every month of " +
                      std::to_string(r.first_year) + "-" + std::to_string(r.last_year) +
                      "; cells left out: " + import::left_out_text(r.cells));
  mon.commit(history);
  // Set only after the commit has returned; if that throws, the guard still tries to remove the
  // new folder.
  folder.keep = true;
  r.months_after = static_cast<int>(import::months_after_last_year(*in));
  r.flags = mon.counts();
  r.appended = mon.appended_text();
  return r;
}

namespace {

// Checks the arguments, rebuilds the command text for the files' history, runs the computation and
// prints the summary. Errors are left to the caller as exceptions.
int spei_run(const parsed_args& a) {
  if (!a.positional.empty()) throw usage_error("unexpected argument '" + a.positional[0] + "'");
  auto out = a.get("output"), k = a.get("interval");
  std::string words;
  spei_options opt;
  opt.input = input_options_from(a, words);
  if (!k) throw usage_error("--interval K[,K2,...] is needed");
  if (!out) throw usage_error("-o OUT is needed");
  if (auto r = a.get("reference")) opt.reference = parse_year_range("reference", *r);
  // The range starts at 1, so jobs is 0 only when the option is missing, which threads_for reads
  // as every core.
  if (auto j = a.get("jobs")) opt.jobs = static_cast<unsigned>(parse_long("jobs", *j, 1, 4096));
  opt.intervals = parse_intervals(*k);
  opt.output = *out;
  opt.classic = a.has("classic");
  opt.monitor = monitor::read_monitor_options(a);
  // Put together from the parsed options and not from the raw command line. words holds the input
  // options' part, filled by input_options_from above; --jobs is not included.
  opt.command = "tarnovex-grid spei" + words + " --interval " + shell_word(*k) + " -o " +
                shell_word(*out);
  if (auto v = a.get("reference")) opt.command += " --reference " + shell_word(*v);
  if (opt.classic) opt.command += " --classic";
  opt.command += monitor::monitor_command_text(opt.monitor);

  // The writers' rows are packed on every thread and freed on others: few
  // heaps share them, where one heap per thread would each keep its peak.
  ::mallopt(M_ARENA_MAX, 4);
  const bool bar = ::isatty(2) != 0;
  // Starts at -1 so that 0% is drawn too.
  int last_pct = -1;
  // Draws only when the whole percentage changes: 0.251 and 0.259 both give 25 and print once.
  // Nothing is drawn when stderr is not a terminal.
  auto show = [&](double f) {
    const int pct = static_cast<int>(100 * f);
    if (!bar || pct == last_pct) return;
    last_pct = pct;
    std::fprintf(stderr, "\rspei: %3d%%", pct);
    std::fflush(stderr);
  };
  spei_result r;
  try {
    r = spei_netcdf(opt, show);
  } catch (...) {
    // Clears the progress line so that the error message does not run into it. last_pct is still
    // -1 if nothing was drawn.
    if (bar && last_pct >= 0) std::fprintf(stderr, "\r\033[K");
    throw;
  }
  if (bar) std::fprintf(stderr, "\r\033[K");
  std::string period = std::to_string(r.first_year) + "-" + std::to_string(r.last_year);
  // The months after last_year start in January of the next year. With last_year 2023 and
  // months_after 2, the labels are for 24288 and 24289, January and February 2024; a single month
  // gets no "to" part.
  if (r.months_after > 0)
    period += " and " + monitor::month_label((r.last_year + 1) * 12L) +
              (r.months_after > 1 ? " to " + monitor::month_label((r.last_year + 1) * 12L + r.months_after - 1) : "");
  std::cerr << "tarnovex-grid spei: " << r.cells.written << " cells, " << period << ", interval" << (opt.intervals.size() == 1 ? " " : "s ") << *k
            << ": ";
  for (std::size_t i = 0; i < r.outputs.size(); ++i)
    std::cerr << (i ? ", " : "") << r.outputs[i].string();
  std::cerr << "\n  cells left out: " << import::left_out_text(r.cells) << "\n";
  if (!r.appended.empty()) std::cerr << "  appended " << r.appended << "\n";
  // flags and outputs share the order of the intervals, so index i names the right file.
  for (std::size_t i = 0; i < r.flags.size(); ++i)
    std::cerr << "  values of " << r.outputs[i].filename().string() << ": "
              << monitor::monitor_run::counts_text(r.flags[i]) << "\n";
  return 0;
}

const char* spei_help =
    "Computes the SPEI of every cell straight from NetCDF, without a work directory:\n"
    "the inputs are read as import reads them (the same options, the same cells left\n"
    "out for the same reasons), every interval is computed in one pass over the cells\n"
    "(PET and water balance once per cell) on every core, and each interval is written\n"
    "as export writes it. The values are those of import, run and export, bit for bit:\n"
    "the cells go through the same code in process.\n"
    "OUT is a folder that receives speiKK.nc per interval; with one interval it may\n"
    "name the file (FILE.nc). Outputs appear only complete.\n"
    "Memory stays bounded: bands of cells of at most 2 GiB together, 80 MiB less for\n"
    "each output file (256 MiB at least, or two bands of one row), whose writer holds\n"
    "one row of its chunks.\n";

}  // namespace

command spei_command() {
  return {"spei",
          "NetCDF in, SPEI NetCDF out, every interval in one pass on every core",
          "tarnovex-grid spei --tas T.nc --pr P.nc --interval K[,K2,...] -o OUT [OPTIONS]",
          spei_help,
          [] {
            auto specs = input_option_specs();
            // The interval and output options go in after the first four input options, so
            // input_option_specs must return at least four entries.
            specs.insert(specs.begin() + 4,
                         {opt("interval", "K[,K2,...]",
                              "SPEI intervals in months, 1 to 99, e.g. 1,3,6,12,24"),
                          opt("output", 'o', "OUT",
                              "folder of speiKK.nc, or with one interval a FILE.nc")});
            specs.insert(specs.end(),
                         {opt("reference", "FIRST:LAST",
                              "fit each calendar month on those whole years only"),
                          opt("jobs", 'j', "N", "threads computing cells (default: every core)"),
                          flag("classic", "classic NetCDF, for tools that cannot read NetCDF-4")});
            for (const auto& m : monitor::monitor_option_specs()) specs.push_back(m);
            return specs;
          }(),
          spei_run};
}

}  // namespace tgrid
