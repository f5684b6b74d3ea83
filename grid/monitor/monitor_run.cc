/*
 * Carries a run that saves its fits, computes from stored ones or appends months, between the
 * engine's bands and the output files. The options and the months already in the outputs decide
 * the mode: append_years settles whether the run appends, and open then builds either whole-file
 * writers or appenders and fills the job's callbacks. Computed bands are packed on whichever
 * thread finished them, then written and counted in row order by band_done. Nothing is committed
 * until commit, which must come after the last band.
 */
#include "monitor/monitor_run.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/errors.h"
#include "common/text.h"
#include "engine/band.h"
#include "export/chunk_writer.h"
#include "fit_params.h"
#include "monitor/append.h"

namespace tgrid::monitor {

namespace fs = std::filesystem;

std::vector<option_spec> monitor_option_specs() {
  return {opt("save-fit", "FIT.nc",
              "keep the fit in FIT.nc: the parameters per cell, calendar\n"
              "month and interval, the heat index per cell"),
          opt("fit", "FIT.nc",
              "compute from FIT.nc without fitting: a month's value is the\n"
              "same whatever the period; grid, intervals, calendar must match"),
          flag("append",
               "with --fit: add the months after the outputs' last one,\n"
               "the months they hold untouched")};
}

// --append demands --fit, and --fit excludes --save-fit, so an appending run has a reader and
// makes no fits. open relies on this when it uses the reader without testing it.
monitor_options read_monitor_options(const parsed_args& a) {
  monitor_options o;
  if (auto v = a.get("save-fit")) o.save_fit = fs::path(*v);
  if (auto v = a.get("fit")) o.fit = fs::path(*v);
  o.append = a.has("append");
  if (o.append && !o.fit) throw usage_error("--append needs --fit FIT.nc");
  if (o.fit && o.save_fit) throw usage_error("--fit and --save-fit exclude each other");
  return o;
}

std::string monitor_command_text(const monitor_options& o) {
  std::string s;
  if (o.save_fit) s += " --save-fit " + shell_word(o.save_fit->string());
  if (o.fit) s += " --fit " + shell_word(o.fit->string());
  if (o.append) s += " --append";
  return s;
}

struct monitor_run::impl {
  monitor_options opt;
  std::vector<int> intervals;
  std::vector<fs::path> outputs;
  std::unique_ptr<fit_reader> reader;
  bool appending = false;
  // Months are numbered as year * 12 plus the month from 0, so January 2021 is 24252. `offset` is
  // where the first new month lies in each cell's computed series of `months` values.
  long first_new = 0;
  std::size_t new_count = 0, offset = 0, months = 0;
  std::vector<std::unique_ptr<exporter::spei_writer>> writers;
  task_pool* pool = nullptr;
  std::unique_ptr<journal_group> group;  // outlives the appenders: they roll back first
  std::vector<std::unique_ptr<spei_appender>> appenders;
  std::unique_ptr<fit_writer> fits;
  monitor_job job;
  std::vector<flag_counts> counts;
  // Buffers for the new months, reused from band to band and needing no lock because only
  // band_done touches them.
  std::vector<float> values;
  std::vector<std::uint8_t> flags;

  // Each band's rows of every interval, packed with their flags counted,
  // from when the band is computed until it is written.
  struct packed_band {
    std::vector<exporter::packed_row> rows;
    std::vector<flag_counts> counts;
  };
  // Guards `packed` alone, which the computing threads fill while band_done empties it.
  std::mutex packed_mutex;
  std::map<std::size_t, packed_band> packed;  // by the band's first row

  void band_computed(const engine::band& b);
  void band_done(const engine::band& b);
};

// Each interval's rows of the band counted and packed on the pool, on the
// thread that computed the band's last cell; band_done gives them to the
// writers in order.
void monitor_run::impl::band_computed(const engine::band& b) {
  // An append writes only the tail of each series, which band_done cuts out itself, so nothing is
  // packed.
  if (appending) return;
  // The values of an interval lie cell after cell, each with all its months. For 2 rows of 3 cells
  // and 24 months there are 144 values, giving 6 cells, 72 values per row and 3 cells per row.
  const std::size_t cells = b.values.empty() || months == 0 ? 0 : b.values[0].size() / months;
  const std::size_t rows = b.rows, n = intervals.size() * rows;
  const std::size_t per_row = rows ? cells / rows * months : 0, inner = rows ? cells / rows : 0;
  packed_band p;
  p.rows.resize(n);
  p.counts.assign(n, flag_counts{});
  // Task k covers one interval and one row: with 4 rows, k = 6 is interval 1, row 2. Each task
  // writes only its own slots of p.rows and p.counts, so the tasks can run at once without a lock.
  const auto one = [&](std::size_t k) {
    const std::size_t s = k / rows, r = k % rows;
    const std::uint8_t* f = b.flags[s].data() + r * per_row;
    for (std::size_t i = 0; i < per_row; ++i) ++p.counts[k][f[i]];
    p.rows[k] = exporter::pack_row(b.values[s].data() + r * per_row, f, inner, months);
  };
  if (pool) pool->run_all(n, one);
  else for (std::size_t k = 0; k < n; ++k) one(k);
  // Locked only to hand the result over, so that bands can be packed at the same time.
  std::lock_guard<std::mutex> lock(packed_mutex);
  packed[b.row0] = std::move(p);
}

monitor_run::monitor_run(const monitor_options& opt, const std::vector<int>& intervals,
                         const std::vector<fs::path>& outputs)
    : p_(std::make_unique<impl>()) {
  p_->opt = opt;
  p_->intervals = intervals;
  p_->outputs = outputs;
  p_->counts.assign(intervals.size(), flag_counts{});
  if (opt.fit) p_->reader = std::make_unique<fit_reader>(*opt.fit);
}

monitor_run::~monitor_run() = default;

void monitor_run::check(const geometry& geo, const std::string& input_name,
                        std::optional<std::pair<int, int>>& reference) {
  if (!p_->reader) return;
  p_->reader->check_matches(geo, input_name, p_->intervals);
  const fit_info& info = p_->reader->info();
  if (reference) {
    // Compared as text, in the form 1981:2010. A fit on the whole record holds an empty text, so
    // any period asked for is refused with it.
    const std::string asked = std::to_string(reference->first) + ":" + std::to_string(reference->second);
    if (asked != info.reference)
      throw input_error(p_->reader->path().string() + ": --reference " + asked +
                        " is not the fit's calibration period, " +
                        (info.reference.empty() ? "the whole record " +
                                                      std::to_string(info.first_year) + ":" +
                                                      std::to_string(info.last_year)
                                                : info.reference));
  }
  // Nothing is fitted: the fit's calibration period holds whatever the inputs' years.
  reference.reset();
}

// Returns the years to compute for an append, or nothing when the run writes its outputs whole. On
// success it also sets `appending` and `first_new`, so it has to run before open. Recovery comes
// first because a half-finished append would show the wrong last month.
std::optional<std::pair<int, int>> monitor_run::append_years(int first_year, long input_first,
                                                             long input_last) {
  if (!p_->opt.append) return std::nullopt;
  // An append that did not finish is undone before anything else.
  for (const auto& f : p_->outputs)
    if (const std::string note = recover_journal(f); !note.empty())
      std::cerr << "tarnovex-grid spei: " << note << "\n";
  std::vector<const fs::path*> present, absent;
  for (const auto& f : p_->outputs) (fs::exists(f) ? present : absent).push_back(&f);
  if (present.empty()) return std::nullopt;  // nothing yet: every output written whole
  if (!absent.empty())
    throw input_error(absent.front()->string() + ": does not exist while " +
                      present.front()->string() + " does: --append adds to every output at once");
  long last = 0;
  for (std::size_t s = 0; s < p_->outputs.size(); ++s) {
    const output_months held = read_output_months(p_->outputs[s]);
    if (s > 0 && held.last() != last)
      throw input_error(p_->outputs[s].string() + ": ends with " + month_label(held.last()) +
                        ", " + p_->outputs[0].string() + " with " + month_label(last) +
                        ": append to outputs that end together");
    last = held.last();
  }
  // Inputs ending in June 2021 have input_last 24257, and 24258 / 12 - 1 gives 2020; ending in
  // December 2021 they give 2021.
  const int last_year = static_cast<int>((input_last + 1) / 12) - 1;  // the last whole one
  const std::string what = p_->outputs[0].string() + ": ";
  if (input_last < last)
    throw input_error(what + "ends with " + month_label(last) + ", the inputs end before it, with " +
                      month_label(input_last) + ": nothing to append");
  if (input_last == last)
    throw input_error(what + "already holds every month of the inputs (they end with " +
                      month_label(input_last) + ", it with " + month_label(last) +
                      "): nothing to append");
  if (input_first > last + 1)
    throw input_error(what + "ends with " + month_label(last) + ", the inputs begin with " +
                      month_label(input_first) + ": " + month_label(last + 1) + " to " +
                      month_label(input_first - 1) + " would be a gap");
  // The widest interval reaches furthest back: a value needs its own month and the widest - 1
  // before it. With outputs ending in December 2020 and interval 12, the first new value needs
  // February 2020 onwards.
  const int widest = *std::max_element(p_->intervals.begin(), p_->intervals.end());
  const long needed = last + 1 - (widest - 1);
  if (input_first > needed)
    throw input_error("the inputs begin with " + month_label(input_first) + ": interval " +
                      std::to_string(widest) + " needs the " + std::to_string(widest - 1) +
                      " months before " + month_label(last + 1) + " to append it, from " +
                      month_label(needed) + " on");
  p_->appending = true;
  p_->first_new = last + 1;
  // Nothing is fitted: the years of the windows are enough, and one whole year
  // completes the new months' year.
  const int from = std::min(static_cast<int>(needed / 12), last_year);
  // The start is held to the last whole year so that the range is not reversed. Outputs ending in
  // May 2021, inputs in August 2021 and interval 1 need June 2021, but the last whole year is
  // 2020, so 2020 is returned for both ends.
  return std::pair<int, int>{std::max(from, first_year), last_year};
}

bool monitor_run::appending() const { return p_->appending; }

// With a stored fit, the output describes the fit's periods and methods rather than this run's
// inputs. The path is made absolute so that it does not depend on the working directory.
void monitor_run::complete_spec(exporter::output_spec& spec) const {
  spec.flags = true;
  if (!p_->reader) return;
  const fit_info& info = p_->reader->info();
  spec.reference = info.reference;
  spec.heat_index_period = std::to_string(info.first_year) + ":" + std::to_string(info.last_year);
  spec.fit_file = fs::absolute(p_->reader->path()).string();
  spec.pet_method = info.pet_method;
  spec.distribution = info.distribution;
  spec.fitting = info.fitting;
  // The calibration period of a fit on the whole record is that record.
  if (spec.reference.empty()) spec.reference = spec.heat_index_period;
}

void monitor_run::open(const geometry& geo, const std::vector<exporter::output_spec>& specs,
                       int first_year, std::size_t months, const std::string& history,
                       task_pool* pool) {
  impl& p = *p_;
  p.months = months;
  p.pool = pool;
  if (p.appending) {
    // With January 2021 as the first new month, first_year 2020 and 18 months computed, offset is
    // 12 and new_count 6. The subtraction is unsigned, so the computed period must reach past the
    // offset.
    p.offset = static_cast<std::size_t>(p.first_new - first_year * 12L);
    p.new_count = months - p.offset;
    // Several outputs commit together, or not at all.
    append_options how;
    how.pool = pool;
    // The group has to exist before the appenders, since each is given its path for its own
    // journal.
    if (p.outputs.size() > 1) {
      p.group = std::make_unique<journal_group>(p.outputs);
      how.journal.group = p.group->path();
    }
    for (std::size_t s = 0; s < p.outputs.size(); ++s)
      p.appenders.push_back(std::make_unique<spei_appender>(p.outputs[s], geo, p.intervals[s],
                                                            p.first_new, p.new_count, how));
    // A month's value needs its calendar month's fit only: the months before
    // the new ones are computed but not written.
    std::array<bool, 12> wanted{};
    // Twelve new months already cover the whole calendar, so the loop stops there. November to
    // January sets entries 10, 11 and 0.
    for (std::size_t k = 0; k < std::min<std::size_t>(p.new_count, 12); ++k)
      wanted[static_cast<std::size_t>((p.first_new + static_cast<long>(k)) % 12)] = true;
    p.reader->only_months(wanted);
    // Those months' fits are few: read at once, decompressed on every core.
    p.reader->hold_whole(p.intervals, pool, std::size_t(256) << 20);
  } else {
    // Writers are kept in the order of the outputs and intervals, which lets band_done index them
    // by interval.
    for (std::size_t s = 0; s < p.outputs.size(); ++s) {
      p.writers.push_back(std::make_unique<exporter::spei_writer>(p.outputs[s], specs[s]));
      p.writers.back()->set_pool(pool);
    }
  }
  if (p.opt.save_fit) {
    fit_info info;
    info.geo = geo;
    info.intervals = p.intervals;
    info.reference = specs.empty() ? "" : specs[0].reference;
    info.first_year = first_year;
    // 840 months from 1950 are 70 years, so the last year is 2019.
    info.last_year = first_year + static_cast<int>(months / 12) - 1;
    p.fits = std::make_unique<fit_writer>(*p.opt.save_fit, info, history);
  }
  // The job borrows the reader, and its callbacks capture this object, so both must stay alive and
  // in place until the engine has finished. A null reader means that the cells are fitted.
  p.job.stored = p.reader.get();
  p.job.keep_fits = p.fits != nullptr;
  p.job.band_computed = [this](const engine::band& b) { p_->band_computed(b); };
  p.job.band_done = [this](const engine::band& b) { p_->band_done(b); };
}

monitor_job& monitor_run::job() { return p_->job; }

void monitor_run::impl::band_done(const engine::band& b) {
  const std::size_t cells = b.values.empty() || months == 0 ? 0 : b.values[0].size() / months;
  // The band's values are taken: its stored fits are read no more.
  if (reader) reader->release_band(b.row0);
  if (!appending) {
    packed_band p;
    {
      std::lock_guard<std::mutex> lock(packed_mutex);
      // The rows are moved out and the entry erased, so a packed band takes memory only until it
      // is written.
      auto at = packed.find(b.row0);
      if (at == packed.end()) throw std::logic_error("a band written before it was packed");
      p = std::move(at->second);
      packed.erase(at);
    }
    // Undoes the numbering used in packing: the quotient is the interval and the remainder the
    // row. Totals are added here, on the one writing thread, not in the packing tasks.
    for (std::size_t k = 0; k < p.rows.size(); ++k) {
      const std::size_t s = k / b.rows;
      for (std::size_t x = 0; x < p.counts[k].size(); ++x) counts[s][x] += p.counts[k][x];
      writers[s]->put_row(b.row0 + k % b.rows, std::move(p.rows[k]));
    }
    if (fits) fits->put_rows(b.row0, b.rows, b.fits.data());
    return;
  }
  // Keeps only the new months, packed closely cell by cell. With 18 months, offset 12 and 6 new
  // ones, cell 2 is copied from position 48 to position 12. Only these months enter the counts.
  for (std::size_t s = 0; s < intervals.size(); ++s) {
    const std::uint8_t* f = b.flags[s].data();
    values.resize(cells * new_count);
    flags.resize(cells * new_count);
    for (std::size_t c = 0; c < cells; ++c) {
      std::memcpy(&values[c * new_count], &b.values[s][c * months + offset], new_count * sizeof(float));
      std::memcpy(&flags[c * new_count], &f[c * months + offset], new_count);
    }
    for (std::uint8_t x : flags) ++counts[s][x];
    appenders[s]->put_rows(b.row0, b.rows, values.data(), flags.data());
  }
  if (fits) fits->put_rows(b.row0, b.rows, b.fits.data());
}

// Every writer is closed before the first is committed, so a failed close leaves none of them in
// place. Likewise all appenders are closed before the group file goes, since its removal commits
// them together; their own commits then only tidy up. A single appended output has no group and is
// committed by its own call. The fits come last, after the outputs.
void monitor_run::commit(const std::string& history) {
  for (auto& w : p_->writers) w->close();
  for (auto& w : p_->writers) w->commit();
  for (auto& a : p_->appenders) a->close(history);
  if (p_->group) p_->group->commit();
  for (auto& a : p_->appenders) a->commit("");
  if (p_->fits) p_->fits->commit();
}

const std::vector<flag_counts>& monitor_run::counts() const { return p_->counts; }

// Flag codes start at 1, so names[i - 1] goes with c[i] and the order of the names must follow the
// codes. Slot 0 is not reported.
std::string monitor_run::counts_text(const flag_counts& c) {
  static const char* names[spei::flag_count] = {
      "fitted", "clamped at -3.09", "clamped at +3.09", "first months of the interval",
      "too few values to fit", "fit not possible", "missing input"};
  std::string s;
  for (int i = 1; i <= spei::flag_count; ++i)
    s += (i > 1 ? ", " : "") + std::string(names[i - 1]) + " " + std::to_string(c[i]);
  return s;
}

// Meaningful only after open, which sets new_count. A first new month of 24252 and 3 months end at
// 24254, January to March 2021.
std::string monitor_run::appended_text() const {
  if (!p_->appending) return "";
  const long last = p_->first_new + static_cast<long>(p_->new_count) - 1;
  if (p_->new_count == 1) return month_label(last) + " (1 month)";
  return month_label(p_->first_new) + " to " + month_label(last) + " (" +
         std::to_string(p_->new_count) + " months)";
}

}  // namespace tgrid::monitor
