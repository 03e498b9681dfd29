/*
 * Hands the arguments to shimMain and exits with its status.
 */
#include "shim.h"

int main(int argc, char** argv) { return nbshim::shimMain(argc, argv); }
