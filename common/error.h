#pragma once

// Writes msg and a line feed to standard error, flushes the standard streams and ends the
// process with exit status 1 without running static destructors, from any thread.
[[noreturn]] void Error(const char* msg);

// Ends the process with exit status 1 after flushing the standard streams; for the
// modules whose messages carry a file name in front.
[[noreturn]] void ExitFailure();

// Called by every reporter before it writes its message: the first thread to report a fault
// goes on to write it and end the process, and any other that meets one meanwhile waits
// for that end without a word, so that a run that fails says one line.
void ClaimFailure();
