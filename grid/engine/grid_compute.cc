#include "engine/grid_compute.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>

#include "common/errors.h"
#include "engine/pool.h"

namespace tgrid::engine {

namespace {

// Few enough that the bands written are soon filled again: memory used
// afresh costs a page fault for every page of it. Two at least, one being
// computed while the next is read, even where two exceed the budget: a band
// of one row of a global grid at 48 intervals is 200 MB.
constexpr std::size_t min_in_flight = 2, max_in_flight = 8;

// The bands on their way: filled by the reader, computed by the pool,
// written in order by the thread that reads (netCDF is not thread-safe).
class band_pipeline : public import::cell_sink {
 public:
  band_pipeline(const grid_job& job, std::size_t outer, std::size_t band_rows,
                std::size_t in_flight, worker_pool& pool,
                const band_output& output)
      : job_(job), outer_(outer), band_rows_(band_rows), in_flight_(in_flight), pool_(pool),
        output_(output) {}
  band_pipeline(const band_pipeline&) = delete;
  band_pipeline& operator=(const band_pipeline&) = delete;
  // A band's failure ends the run early: the pool's tasks of the bands still
  // on their way must be done before this object goes.
  ~band_pipeline() override {
    for (auto& f : flight_)
      if (f.done.valid()) f.done.wait();
  }

  void cell(const import::cell_record& rec) override {
    while (!current_ || rec.outer >= current_->row0 + current_->rows) next_band();
    current_->add(job_, rec);
  }

  // Every band after the last cell, then everything written.
  void finish() {
    while (!current_ || current_->row0 + current_->rows < outer_) next_band();
    dispatch();
    while (!flight_.empty()) write_oldest();
  }

 private:
  void next_band() {
    std::size_t row0 = 0;
    if (current_) {
      row0 = current_->row0 + current_->rows;
      dispatch();
    }
    // Bands already computed go to the writers now, so that compressing them
    // overlaps the reading and computing of the bands after them.
    while (!flight_.empty() && (flight_.size() >= in_flight_ ||
                                flight_.front().done.wait_for(std::chrono::seconds(0)) ==
                                    std::future_status::ready))
      write_oldest();
    // Bands written are filled again: their memory is not faulted in anew.
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      current_ = std::make_shared<band>();
    }
    current_->start(job_, row0, std::min(band_rows_, outer_ - row0));
  }

  void dispatch() {
    std::shared_ptr<band> b = std::move(current_);
    const std::size_t n = b->cells.size();
    // Runs of cells small enough that a band keeps every thread busy.
    const std::size_t per_task = std::clamp<std::size_t>(n / (2 * pool_.size()), 1, 64);
    const std::size_t tasks = (n + per_task - 1) / per_task;
    b->chunks_left = tasks;
    auto done = std::make_shared<std::promise<void>>();
    flight_.push_back({b, done->get_future()});
    if (tasks == 0) {
      computed(*b);
      done->set_value();
    }
    std::vector<std::function<void(cell_workspace&)>> work;
    work.reserve(tasks);
    for (std::size_t t = 0; t < tasks; ++t) {
      // The band is held by flight_ until its tasks are done, so that once
      // written it is filled again at once.
      work.emplace_back([this, b = b.get(), done, t, n, per_task](cell_workspace& w) {
        compute_cells(job_, *b, t * per_task, std::min(n, (t + 1) * per_task), w);
        if (--b->chunks_left != 0) return;
        computed(*b);
        done->set_value();
      });
    }
    pool_.submit_all(std::move(work));
  }

  // A band whose every cell is computed, on the thread of its last.
  void computed(band& b) {
    if (!job_.monitor || !job_.monitor->band_computed || !b.error.empty()) return;
    try {
      job_.monitor->band_computed(b);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(b.error_mutex);
      b.error = e.what();
    }
  }

  void write_oldest() {
    auto [b, done] = std::move(flight_.front());
    flight_.pop_front();
    done.wait();
    if (!b->error.empty()) throw input_error(b->error);
    for (std::size_t s = 0; s < b->values.size(); ++s)
      output_(s, b->row0, b->rows, b->values[s].data());
    if (job_.monitor && job_.monitor->band_done) job_.monitor->band_done(*b);
    spare_.push_back(std::move(b));
  }

  struct in_flight_band {
    std::shared_ptr<band> b;
    std::future<void> done;
  };
  const grid_job& job_;
  std::size_t outer_, band_rows_, in_flight_;
  worker_pool& pool_;
  const band_output& output_;
  std::shared_ptr<band> current_;
  std::deque<in_flight_band> flight_;
  std::vector<std::shared_ptr<band>> spare_;
};

}  // namespace

std::size_t band_rows(const grid_job& job, std::size_t outer, std::size_t memory_budget,
                      unsigned threads) {
  // A sixteenth of the budget at most, and at least eight bands: the first
  // cells are computed while the rest are read. Past 64 cells a thread the
  // band is large enough to keep every thread busy.
  const std::size_t enough = std::size_t{64} * std::max(1u, threads);
  std::size_t rows = 1;
  while (rows * 2 <= outer && 16 * band::bytes(job, rows * 2) <= memory_budget &&
         rows * job.inner < enough && rows * 2 * 8 <= outer)
    rows *= 2;
  return rows;
}

std::size_t bands_in_flight(const grid_job& job, std::size_t rows, std::size_t memory_budget) {
  return std::clamp<std::size_t>(memory_budget / std::max<std::size_t>(1, band::bytes(job, rows)),
                                 min_in_flight, max_in_flight);
}

import::scan_summary compute_grid(import::prepared_inputs& in, const grid_job& job,
                                  const grid_settings& settings, const band_output& output,
                                  const std::function<void(double)>& progress) {
  const std::size_t outer = import::outer_length(in);
  std::unique_ptr<worker_pool> own;
  if (!settings.pool) own = std::make_unique<worker_pool>(settings.jobs);
  worker_pool& pool = settings.pool ? *settings.pool : *own;
  const std::size_t rows = band_rows(job, outer, settings.memory_budget, pool.size());
  band_pipeline pipeline(job, outer, rows, bands_in_flight(job, rows, settings.memory_budget),
                         pool, output);
  import::scan_summary sum = import::scan_cells(in, pipeline, progress);
  if (sum.written > 0) pipeline.finish();
  return sum;
}

}  // namespace tgrid::engine
