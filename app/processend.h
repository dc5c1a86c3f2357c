#pragma once

// Ends the process at once with exitCode, after flushing the C streams and
// (Linux) closing every descriptor but the standard ones: no static
// destructors, no exit handlers, no waiting on other threads.
[[noreturn]] void EndProcessNow(int exitCode);
