/*
 * Hands the arguments to run_driver, whose result becomes the exit code.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return run_driver(argc, argv); }
