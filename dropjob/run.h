// dropjob's work: start-up (locale, texts), the command line, and each job deleted or aborted in
// command-line order with its line.
#pragma once

namespace dropjob {

// The whole program; returns the exit status (some paths end the process directly with status 1
// when a text is missing).
int Main(int argc, char** argv);

}  // namespace dropjob
