// The process's one request to stop: set by SIGINT, SIGTERM or SIGHUP (or
// by a caller that cancels), read by every long loop of every command.
#pragma once

namespace talven {

//! Makes SIGINT, SIGTERM and SIGHUP ask the process to stop: the first sets
//! the request (nothing else happens in the handler); a second one of the
//! same kind ends the process at once by its default action.
void stop_on_signals();

//! Asks the process to stop, as a signal does. Safe in a signal handler.
void request_stop(int signal = 0) noexcept;

//! True once a stop was asked for.
bool stop_requested() noexcept;

//! The signal that asked for the stop, 0 when none did (or none yet).
int stop_signal() noexcept;

//! Throws Error (cancelled) once a stop was asked for. Long loops call it at
//! least every second: reading, checking, hashing, filling, routing,
//! simulating, writing.
void throw_if_stopped();

//! Forgets a request to stop (tests only: a process that was asked to stop
//! does not go on to other work).
void clear_stop_request() noexcept;

}  // namespace talven
