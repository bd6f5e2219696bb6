// brellumproc: the mail-filtering service (the poller is wired in next).
#include <cstdio>

int main() {
    std::fputs("brellumproc: not wired yet\n", stderr);
    return 1;
}
