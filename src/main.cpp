// brellumproc: the mail-filtering service.
#include <cstdio>
#include <cstring>

#include "service/poller.h"
#include "text/text.h"

int main(int argc, char** argv) {
    PollerOptions options;
    if (argc > 1 && EqualsNoCase(argv[1], "-once")) {
        options.once = true;
        return RunPoller(options) == 0 ? 0 : 1;
    }
    return RunPoller(options) == 0 ? 0 : 1;
}
