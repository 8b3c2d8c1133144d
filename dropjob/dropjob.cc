// dropjob: deletes batch jobs, or aborts running ones, by job identifier.
#include "run.h"

int main(int argc, char** argv) { return dropjob::Main(argc, argv); }
