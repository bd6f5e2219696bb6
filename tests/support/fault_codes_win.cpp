/*
 * Casts the unsigned exception code to int, where 0xC0000094 becomes negative.
 */
#include "support/fault_codes.h"

#include "support/win_api.h"

int IntegerDivisionFaultCode() { return static_cast<int>(EXCEPTION_INT_DIVIDE_BY_ZERO); }
