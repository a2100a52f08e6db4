/*
 * Hands the command line to control_main, whose result becomes the exit status.
 */
#include "control/control.h"

int main(int argc, char **argv) { return control_main(argc, argv); }
