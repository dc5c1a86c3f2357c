#pragma once

// Ends the process at once with exitCode, after flushing the C streams:
// no static destructors, no exit handlers, no waiting on other threads.
[[noreturn]] void EndProcessNow(int exitCode);
