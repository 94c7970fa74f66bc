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
#include <string>
#include <vector>

#include "engine/pixel_model.h"
#include "monitor/run_driver.h"

namespace talven {

//! A piece of a band for one worker: cells begin..end-1, and the uniform
//! values the band's pixels before it take (its offset in the stream).
struct BandChunk {
  std::size_t begin;
  std::size_t end;
  std::uint64_t offset;
};

//! The band's cells split into one chunk of about equal unmasked pixels per
//! thread (fewer when the band has fewer pixels).
std::vector<BandChunk> band_chunks(const BandInputs& in, std::int32_t samples,
                                   std::int32_t threads);

//! Prepares the jumps simulate_band_parallel will make for this band, whose
//! first value is at stream position band_position: meant for a thread that
//! would otherwise wait, while the band before is simulated.
void prepare_band_jumps(const BandInputs& in, std::int32_t samples, std::int32_t threads,
                        std::uint64_t band_position);

//! Level III: the band's cells split into one chunk of equal unmasked
//! pixels per thread, each simulated on a copy of source jumped to the
//! chunk's stream offset; psi gets one value per cell of the band. Leaves
//! source where the serial loop would. Progress (rows of the map, counted
//! from rows_before) and cancellation are polled about every 50 ms on the
//! calling thread.
void simulate_band_parallel(const BandInputs& in, std::int32_t samples, std::int32_t threads,
                            UniformSource& source, double* psi, const RunCallbacks& callbacks,
                            std::int64_t rows_before, std::int64_t total_rows);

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
