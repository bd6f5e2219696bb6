/*
 * Supplies the si_code that SIGFPE carries for integer division by zero.
 */
#include "support/fault_codes.h"

#include <csignal>

int IntegerDivisionFaultCode() { return FPE_INTDIV; }
