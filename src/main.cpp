// brellumproc: the mail-filtering service.
#include "service/service_wrapper.h"

int main(int argc, char** argv) { return RunCommandLine(argc, argv); }
