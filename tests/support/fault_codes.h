// What a fault guard reports as FaultInfo::code differs by system: the
// signal's si_code on POSIX, the exception code on Windows.
#pragma once

// The code of an integer division by zero.
int IntegerDivisionFaultCode();
