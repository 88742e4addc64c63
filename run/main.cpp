/*
 * Hands the arguments to korvatenrun and returns its result as exit status.
 */
#include "run/run.h"

int main(int argc, char** argv) { return korvatenrun(argc, argv); }
