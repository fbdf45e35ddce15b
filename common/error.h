#pragma once

// Writes msg and a line feed to standard error, flushes the standard streams and ends the
// process with exit status 1 without running static destructors, from any thread.
[[noreturn]] void Error(const char* msg);

// Ends the process with exit status 1 after flushing the standard streams; for the
// modules whose messages carry a file name in front.
[[noreturn]] void ExitFailure();
