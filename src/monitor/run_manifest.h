// The record of a run that is enough to repeat it: program version, command,
// settings and the digest of every input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talven {

//! SHA-256 of a file's bytes as 64 lower-case hex digits, and its size.
//! A file that cannot be read is an Error (file_io) naming it.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
FileDigest digest_file(const std::string& path);

struct ManifestInput {
  std::string role;  //!< "lus", "table", "ddn", "slope", "area", "hydrology"
  std::string path;
  FileDigest digest;
  std::string format;  //!< how a raster was read: "AAIGrid", GDAL's driver; "" for text
  std::string crs;     //!< the name of its reference system; "" when none
};

struct RunManifest {
  std::string command;            //!< the full command line, shell-quoted
  std::string working_directory;  //!< where it ran, for relative paths
  std::uint32_t seed = 0;
  std::int32_t level = 0;
  std::int32_t generator = 0;
  std::int32_t samples = 0;  //!< per pixel (level III) or per unit
  std::int32_t threads = 1;
  std::int32_t processes = 0;   //!< MPI processes; 0 for a run of one process
  std::string output_format;    //!< "asc" or "gtiff"; "" to leave out
  std::string recharge;         //!< a hydrology run's recharge, mm per day; "" to leave out
  //! The no-data code of the outputs (see output_nodata_code); unset to leave out.
  std::optional<std::int32_t> output_nodata;
  std::vector<ManifestInput> inputs;
  std::string start_time;  //!< UTC, ISO 8601
  std::string end_time;
};

//! The manifest text: "key: value" lines, one input per line.
std::string format_run_manifest(const RunManifest& manifest);

//! The record of a prepare command: the same program, command, directory,
//! input and time lines as a run's, with its own options in between.
struct PrepareManifest {
  std::string command;
  std::string working_directory;
  std::vector<std::pair<std::string, std::string>> options;  //!< name, value
  std::vector<ManifestInput> inputs;
  std::vector<std::string> outputs;  //!< file names in the output directory
  std::string start_time;
  std::string end_time;
};

std::string format_prepare_manifest(const PrepareManifest& manifest);

//! Joins arguments into one shell command line, quoting where needed; a
//! word holding a control character (a line end) is written in the $'...'
//! form with escapes, so that the line stays one line.
std::string shell_command_line(const std::vector<std::string>& words);

//! The current time, UTC, as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_timestamp();

}  // namespace talven
