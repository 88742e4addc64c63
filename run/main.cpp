#include "run/korvaten.h"

int main(int argc, char** argv) { return korvatenrun(argc, argv); }
