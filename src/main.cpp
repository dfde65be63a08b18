/*
 * Passes the command line to cli::Run and exits with its status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return meshkeep::cli::Run(argc, argv); }
