// Worker threads for the simulation, with results identical to one thread.
//
// Every worker draws from its own copy of the uniform source, jumped ahead
// to the stream position where its piece of work starts in the serial
// order: at level III each unmasked pixel takes exactly 5 x samples values,
// and a land unit with the inverse-beta slope generator exactly 6 x its
// samples, so those positions are known before the work starts. Outputs,
// log lines (bar the milliseconds), the first error reported and the
// source's position after the work are those of a serial run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pixel_model.h"
#include "monitor/run_driver.h"

namespace talven {

//! Level III on worker threads. Bands are handed over in row order as they
//! are read and cut into chunks of equal unmasked pixels (so of equal draws);
//! the workers take the chunks in stream order, each jumping its own copy of
//! the source to the chunk's stream position, and go on to the next band
//! without waiting for the others: a band that costs more in one part than
//! in another, or a core shared with reading and writing, leaves no worker
//! idle. psi of every cell is the serial run's value.
class PixelWorkers {
 public:
  //! threads workers drawing from source, whose stream position is
  //! position: the first band's first value. chunk, when not 0, sets the
  //! unmasked pixels per chunk instead of chunk_pixels(samples).
  PixelWorkers(std::int32_t samples, std::int32_t threads, const UniformSource& source,
               std::uint64_t position, std::uint64_t chunk = 0);
  ~PixelWorkers();
  PixelWorkers(const PixelWorkers&) = delete;
  PixelWorkers& operator=(const PixelWorkers&) = delete;

  //! Queues the next band; in and psi (one value per cell), and wetness in
  //! a hydrology run, stay valid until wait_oldest() has returned for it.
  void submit(const BandInputs& in, double* psi, double* wetness = nullptr);
  //! The next band submitted starts at this stream position instead of
  //! where the last one ended (a piece of rows further on).
  void jump_to(std::uint64_t position);

  //! Waits until the oldest band not yet waited for is simulated, reporting
  //! progress (rows of the map, counted from rows_before) and polling
  //! cancellation about every 50 ms on the calling thread. The first failing
  //! pixel in row order is thrown, as a serial run would report it.
  void wait_oldest(const RunCallbacks& callbacks, std::int64_t rows_before,
                   std::int64_t total_rows);

  //! Unmasked pixels per chunk for these samples: about the same draws per
  //! chunk whatever the samples, and a whole number of the generator's
  //! 624-value blocks, so that the workers' jumps repeat a few distances.
  static std::uint64_t chunk_pixels(std::int32_t samples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

//! Levels I and II with the inverse-beta generator: units 1..count of the
//! table simulated over worker threads, each unit's results and log line
//! handed over in unit order (report is called with the unit, its measured
//! milliseconds, on the calling thread). A failing unit is reported as an
//! Error after the lines of the units before it, as in a serial run.
void simulate_land_units_parallel(LandUnitTable& table, Level level, std::int32_t threads,
                                  UniformSource& source, const RunCallbacks& callbacks,
                                  const std::function<void(std::int32_t unit, std::int64_t ms)>& report,
                                  const std::string& table_path);

//! The same for units first..last only, source at the stream position where
//! unit first starts; leaves it after unit last.
void simulate_land_units_parallel(LandUnitTable& table, Level level, std::int32_t threads,
                                  UniformSource& source, const RunCallbacks& callbacks,
                                  const std::function<void(std::int32_t unit, std::int64_t ms)>& report,
                                  const std::string& table_path, std::int32_t first,
                                  std::int32_t last);

//! Uniform values one land unit takes with the inverse-beta generator.
inline constexpr std::uint64_t inverse_beta_unit_draws = 6u * 100000u;

}  // namespace talven
