#include "control/control.h"
int control_main(int, char **) { return 0; }
