/*
 * Passes the command line to run_arrayconv and returns its status.
 */
#include "convert/arrayconv.h"

int main(int argc, char** argv) { return run_arrayconv(argc, argv); }
