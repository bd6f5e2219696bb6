// Whole-line reading for the mail server's files (private to mailserver/).
#pragma once

#include <cstddef>

#include "text/line_reader.h"

struct EnvelopeLine {
    std::size_t length = 0;  // characters kept, without the line end
    bool cut = false;        // the line was longer than the limit
    bool nul = false;        // the line held a NUL byte (the text stops there)
};

// Reads one line to its end, however long, and keeps at most `limit`
// characters of it in out (which holds limit + 1), without its line end and
// cut at a NUL byte. A long line never spills into the next read. Returns
// false at the end of the file.
bool ReadWholeLine(LineReader& reader, char* out, std::size_t limit, EnvelopeLine& info);
