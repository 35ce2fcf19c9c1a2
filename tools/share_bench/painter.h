#pragma once
// The benchmark's own X client, run as a child process (`quenlo-share-bench --painter`) so its
// drawing never counts as the benchmark process's CPU time. It covers the whole screen with one
// window: a grey top band holding the time code, and below it a page of text-like blocks.
//
// Commands, one per line on standard input:
//   moving   the code is repainted every 4 ms and the page below scrolls 4 pixels per 33 ms
//   still    nothing is drawn any more (the screen keeps its last picture)
//   quit
// It writes "ready" once the window is mapped and painted, and "ok <command>" after each command.
namespace quenlo::sharebench {

// The painter's main: draws on $DISPLAY until "quit" or the end of standard input; 0 on a clean end.
int runPainter();

} // namespace quenlo::sharebench
