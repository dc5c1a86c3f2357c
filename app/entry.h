#pragma once

// The program: becomes the one tray instance, or hands its command line to
// the running one and returns 0 (acknowledged) or 1 (not delivered in time).
int HelperMain(int argc, char **argv);
