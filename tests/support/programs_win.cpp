// On Windows the tests start no background programs: the service's stop
// and user controls come from the service control manager there.
#include "support/programs.h"

void MakeExecutable(const std::string&) {}

int StartBackground(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&) {
    return -1;
}

int StopBackground(int, StopHow, int) { return -1; }

void SendStop(int) {}

void SendUserControl(int) {}
